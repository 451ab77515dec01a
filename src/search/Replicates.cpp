/*
 * Repeats a tree search under different seeds and keeps the best outcome. RunReplicates cycles
 * through Search, FinishReplicate, MoreReplicates and StartReplicate; EndReplicates then puts the
 * kept best back into the population and reports. WorkReplicate and TakeReplicate divide that work
 * between processes, one returning a finished replicate as text and the other entering it into the
 * record. The record in replicates and the individual in keptBest must agree: whatever adds a
 * leading result also replaces keptBest. The checkpoint methods carry both through a restart.
 */
#include "search/Replicates.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "base/ErrorException.h"
#include "base/Files.h"
#include "base/MessageLog.h"
#include "data/HKYData.h"
#include "likelihood/CondLikePool.h"
#include "model/Model.h"
#include "model/ModelOutput.h"
#include "search/Checkpoint.h"
#include "search/Population.h"
#include "search/ResultFiles.h"
#include "search/RunSettings.h"
#include "tree/SwapList.h"
#include "tree/Tree.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

namespace {

// Digits that bring every double back unchanged through text.
constexpr int kExactDigits = 17;

// The finalizer of SplitMix64: every input bit reaches every output bit, so neighbouring
// replicate numbers and neighbouring run seeds give unrelated streams.
uint64_t Mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// The run seed fills the upper 32 bits of the key and the replicate the lower 32, so different
// pairs never share a key: seed 5 with replicate 2 gives 5 * 2^32 + 2 = 21474836482. The remainder
// lies in 0..kLargestSeed - 1, and the added 1 keeps 0 out.
int32_t ReplicateSeed(int32_t runSeed, int replicate) {
  if (replicate <= 1) return runSeed;
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(runSeed)) << 32) |
                       static_cast<uint32_t>(replicate);
  // 2^64 is no multiple of the range, but the bias of the remainder is below 1e-10.
  return static_cast<int32_t>(Mix64(key) % static_cast<uint64_t>(RandomSource::kLargestSeed)) + 1;
}

// Replicate 1 is mixed too, unlike in ReplicateSeed. A positive int leaves bit 31 clear, so
// setting it loses nothing: replicate 1 becomes 0x80000001.
int32_t BootstrapSeed(int32_t runSeed, int replicate) {
  // The top bit of the replicate half keeps these keys apart from ReplicateSeed's.
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(runSeed)) << 32) |
                       (static_cast<uint32_t>(replicate) | 0x80000000u);
  return static_cast<int32_t>(Mix64(key) % static_cast<uint64_t>(RandomSource::kLargestSeed)) + 1;
}

// With 3 replicates in 90 seconds the mean is 30: at 90 elapsed seconds a budget of 120 is just
// met, at 95 the sum of 125 is over it.
bool AnotherReplicateFits(int elapsedSeconds, long replicateSeconds, int done, int budgetSeconds) {
  const double mean = static_cast<double>(replicateSeconds) / done;
  return elapsedSeconds + mean <= budgetSeconds;
}

bool ReplicateRecord::Add(ReplicateResult result) {
  results.push_back(std::move(result));
  const size_t latest = results.size() - 1;
  // A first result leads whatever its score; the strict comparison keeps the earlier replicate in
  // place on a tie.
  if (latest == 0 || results[latest].lnL > results[best].lnL) {
    best = latest;
    return true;
  }
  return false;
}

void ReplicateRecord::Clear() {
  results.clear();
  best = 0;
}

// Walks both lists in step like a merge: equal heads are shared, otherwise the smaller one has no
// partner and is passed. A shared split is counted in both sizes, hence the factor 2: lists of 5
// and 5 with 3 in common give 10 - 6 = 4.
int ReplicateRecord::RobinsonFoulds(
    const std::vector<Bipartition>& a, const std::vector<Bipartition>& b) {
  size_t i = 0, j = 0;
  int shared = 0;
  while (i < a.size() && j < b.size()) {
    const int order = Bipartition::Compare(a[i], b[j]);
    if (order == 0) {
      ++shared;
      ++i;
      ++j;
    } else if (order < 0) {
      ++i;
    } else {
      ++j;
    }
  }
  return static_cast<int>(a.size() + b.size()) - 2 * shared;
}

// Measured against the current best, so an old replicate's value can change when a new best
// arrives. LogText therefore has to build all rows again.
int ReplicateRecord::DistanceToBest(size_t position) const {
  return RobinsonFoulds(results[position].splits, results[best].splits);
}

std::string ReplicateRecord::SummaryLine() const {
  // The best replicate is at distance 0 from itself, so a record with results counts at least 1.
  int found = 0;
  for (size_t k = 0; k < results.size(); ++k)
    if (DistanceToBest(k) == 0) ++found;
  return std::to_string(found) + " of " + std::to_string(results.size()) +
         (results.size() == 1 ? " replicate" : " replicates") + " found the best topology";
}

std::string ReplicateRecord::LogText() const {
  std::string text = "replicate\tseed\tlnL\tRF_to_best\tgenerations\tseconds\n";
  char row[160];
  for (size_t k = 0; k < results.size(); ++k) {
    const ReplicateResult& r = results[k];
    std::snprintf(row, sizeof row, "%d\t%d\t%.6f\t%d\t%d\t%d\n", r.number, r.seed, r.lnL,
        DistanceToBest(k), r.generations, r.seconds);
    text += row;
  }
  return text;
}

std::string ReplicateRecord::TreesText(const DataMatrix& data) const {
  std::string text;
  for (const ReplicateResult& r : results) text += PhylipTreeText(r.tree, data) + "\n";
  return text;
}

long ReplicateRecord::TotalSeconds() const {
  long total = 0;
  for (const ReplicateResult& r : results) total += r.seconds;
  return total;
}

// Only the numbers pass through the fixed buffer: four ints of up to 11 characters, a double of up
// to 24 and five tabs make 73. The tree may be far longer and is appended as a string.
std::string ReplicateRecord::CheckpointLine(const ReplicateResult& r) {
  char head[160];
  std::snprintf(head, sizeof head, "%d\t%d\t%.*g\t%d\t%d\t", r.number, r.seed, kExactDigits, r.lnL,
      r.generations, r.seconds);
  return head + r.tree;
}

// Takes the fields left to right and writes to r only after the checks have passed, so a rejected
// line leaves it unchanged. Of the tree only the opening "(" is checked; the callers learn the
// rest when they build a Tree from it.
bool ReplicateRecord::ParseCheckpointLine(const std::string& line, ReplicateResult& r) {
  const char* at = line.c_str();
  auto field = [&at](long low, long high, long& value) {
    char* end = nullptr;
    // strtol does not clear errno on success, so an old ERANGE would reject a good number.
    errno = 0;
    value = std::strtol(at, &end, 10);
    if (end == at || errno == ERANGE || *end != '\t' || value < low || value > high) return false;
    at = end + 1;
    return true;
  };
  long number = 0, seed = 0, generations = 0, seconds = 0;
  if (!field(1, std::numeric_limits<int>::max(), number)) return false;
  if (!field(1, RandomSource::kLargestSeed, seed)) return false;
  char* end = nullptr;
  const double lnL = std::strtod(at, &end);
  // Written as a negation so that NaN, for which the comparison is false, is refused along with
  // positive values.
  if (end == at || *end != '\t' || !(lnL <= 0.0)) return false;
  at = end + 1;
  if (!field(0, std::numeric_limits<int>::max(), generations)) return false;
  if (!field(0, std::numeric_limits<int>::max(), seconds)) return false;
  if (*at != '(') return false;
  r.number = static_cast<int>(number);
  r.seed = static_cast<int32_t>(seed);
  r.lnL = lnL;
  r.generations = static_cast<int>(generations);
  r.seconds = static_cast<int>(seconds);
  r.tree = at;
  r.splits.clear();
  return true;
}

namespace {

std::string ReplicateFileName(
    const Population& population, const RunSettings& settings, const char* fixedSuffix) {
  return OutputFileName(settings.ofprefix, population.RestartSuffix(), fixedSuffix);
}

// The tree's internal-branch splits, standardized and sorted, as the record compares them.
std::vector<Bipartition> SplitsOf(Tree& tree) {
  // Standardizing gives a split the same form in different trees; without it Compare could call
  // equal topologies different. The loop skips the indices up to numTipsTotal, as a tip's split
  // occurs in each tree of these taxa.
  tree.CalcBipartitions();
  tree.StandardizeBipartitions();
  std::vector<Bipartition> splits;
  for (int i = tree.numTipsTotal + 1; i < tree.numNodesTotal; ++i)
    splits.push_back(tree.Node(i)->bipart);
  std::sort(splits.begin(), splits.end(),
      [](const Bipartition& a, const Bipartition& b) { return Bipartition::Compare(a, b) < 0; });
  return splits;
}

}  // namespace

// The first search runs on the state already set up, fresh or restored; StartReplicate serves only
// later ones. A search ended by the user is still recorded before the loop stops, so EndReplicates
// has a result to work with.
void Population::RunReplicates() {
  if (restoredFromCheckpoint)
    MessageLog::Print("continuing search replicate %d (seed %d)", replicateNumber,
        ReplicateSeed(runSeed, replicateNumber));
  else
    MessageLog::Print("search replicate %d (seed %d)", replicateNumber, runSeed);
  for (;;) {
    Search();
    FinishReplicate();
    if (userTerminated || !MoreReplicates()) break;
    StartReplicate(replicateNumber + 1);
  }

  EndReplicates();
}

void Population::EndReplicates() {
  // The population still holds the last replicate's outcome, so the kept best must go in before
  // the best tree is written.
  InstallKeptBest();
  MessageLog::Print("\nSearch replicates:");
  MessageLog::Print("\t%-10s%-12s%-15s%-12s%-12s%s", "replicate", "seed", "lnL", "RF_to_best",
      "generations", "seconds");
  const auto& results = replicates.Results();
  for (size_t k = 0; k < results.size(); ++k) {
    const ReplicateResult& r = results[k];
    MessageLog::Print("\t%-10d%-12d%-15.4f%-12d%-12d%d", r.number, r.seed, r.lnL,
        replicates.DistanceToBest(k), r.generations, r.seconds);
  }
  MessageLog::Print("%s", replicates.SummaryLine().c_str());
  // The score of the result, printed as a single search prints it, last of all.
  MessageLog::Print(
      "Best tree from replicate %d (seed %d)", replicates.Best().number, replicates.Best().seed);
  MessageLog::Print("Final score = %.4f", replicates.Best().lnL);
  WriteBestTree(resultFiles.BestTreeFileName());
  // Replicate files that could not be written after the last replicate are lost results.
  if (resultFiles.WriteError().empty()) resultFiles.WriteError() = replicateWriteError;
  FinishRun();
}

// Returns the replicate in the layout TakeReplicate takes apart: checkpoint line, model, Newick
// tree. The starting state comes from a shared replicate already under way, else from the fresh
// state of replicate 1, else from StartReplicate.
std::string Population::WorkReplicate(int number, bool fresh) {
  if (sharedReplicates && RestoreSharedReplicate(number)) {
    // continues where the set left it
  } else if (fresh && number == 1) {
    MessageLog::Print("search replicate %d (seed %d)", number, runSeed);
  } else {
    StartReplicate(number);
  }
  Search();
  FinishReplicate();
  std::ostringstream text;
  text.precision(kExactDigits);
  // FinishReplicate has just appended this replicate, so back() is the right entry even if it did
  // not become the best.
  text << ReplicateRecord::CheckpointLine(replicates.Results().back()) << '\n';
  OutputModel(Best().GetModel(), text);
  std::string newick;
  Best().tree->MakeNewick(Best().tree->root, newick, true, true, true);
  text << newick << ";\n";
  return text.str();
}

// Does for a result received as text what FinishReplicate does for one searched here. The part
// after the first newline, model and tree, is used only if this replicate takes the lead.
void Population::TakeReplicate(const std::string& record) {
  const size_t cut = record.find('\n');
  ReplicateResult result;
  if (cut == std::string::npos || !ReplicateRecord::ParseCheckpointLine(record.substr(0, cut), result))
    throw ErrorException("A search replicate's result from another process cannot be read.");
  Tree tree(*data, result.tree, true, false);
  result.splits = SplitsOf(tree);
  const int number = result.number;
  const bool best = replicates.Add(std::move(result));
  const ReplicateResult& added = replicates.Results().back();
  if (best) {
    // The individual comes back through the text a restart reads, whose values it keeps
    // to the last bit.
    const std::string text = "\n" + record.substr(cut + 1);
    if (keptBest == nullptr) {
      keptBest = std::make_unique<Individual>(context.modelSpec);
      keptBestTree = std::make_unique<Tree>(*data);
    }
    ReadKeptBest("a search replicate's result from another process", &text);
    // The lnL from the record line is set on both the individual and its tree, so keptBest agrees
    // with the record's best entry.
    keptBest->score = added.lnL;
    keptBest->tree->lnL = added.lnL;
  }
  replicateNumber = number;
  MessageLog::Print("search replicate %d: lnL %.4f after %d generations and %d seconds%s",
      number, added.lnL, added.generations, added.seconds, best ? " (best so far)" : "");
  WriteReplicateFiles();
  if (sharedReplicates) CommitSharedTake(number);
}

bool Population::ReplicateTimeLeft() const {
  // Exactly kTimeLimitMargin seconds left still count as enough.
  if (settings->stoptime - ElapsedSeconds() >= kTimeLimitMargin) return true;
  MessageLog::Print(
      "time limit of %d seconds reached: no further search replicates", settings->stoptime);
  return false;
}

void Population::StartReplicate(int number) {
  // Set before the checkpoint below is written: ReadReplicateCheckpoint accepts only a file with
  // one finished replicate fewer than the current number, such as 2 finished while in replicate 3.
  // The clock is read here too, so the set-up counts towards the replicate's seconds.
  replicateNumber = number;
  replicateBeganAt = ElapsedSeconds();
  const int32_t seed = ReplicateSeed(runSeed, number);
  MessageLog::Print("\nsearch replicate %d (seed %d)", number, seed);

  // Everything a run starts from, so that this replicate is the search a run with its seed
  // makes: the draws, the schedule, the counters, the swap memory and the rescaling.
  context.moves.random.SetSeed(seed);
  ResetSearchState();
  // The run log goes on with this replicate's rows under a header of its own.
  logs.BeginRunLogSection(seed, "search replicate", number);

  SetStartingConditions();
  WriteTreeLogLine(-1);
  // Finished replicates are in every checkpoint; one at the start keeps a kill before the
  // first interval from repeating the end of the replicate before.
  if (settings->writecheckpoints) WriteCheckpoint();
}

void Population::FinishReplicate() {
  ReplicateResult result;
  result.number = replicateNumber;
  result.seed = ReplicateSeed(runSeed, replicateNumber);
  result.lnL = Best().score;
  result.generations = finishedGenerations;
  result.seconds = ElapsedSeconds() - replicateBeganAt;
  MakeTreeText(Best());
  result.tree = treeText;
  result.splits = SplitsOf(*Best().tree);
  const bool best = replicates.Add(std::move(result));
  // The copy has to be made now, as the next replicate starts the population over.
  if (best) KeepBest(Best());
  MessageLog::Print("search replicate %d: lnL %.4f after %d generations and %d seconds%s",
      replicateNumber, replicates.Results().back().lnL, finishedGenerations,
      replicates.Results().back().seconds, best ? " (best so far)" : "");
  WriteReplicateFiles();
}

// searchtime does not cut searchreps short; it allows further replicates beyond that count while
// they fit. With searchreps 1, searchtime 600 and 150 seconds each, the third ends at 450 and a
// fourth fits, but at 600 no fifth starts. stoptime is tested last and overrules both.
bool Population::MoreReplicates() {
  const int done = static_cast<int>(replicates.Results().size());
  bool wanted = done < settings->searchreps;
  if (!wanted && settings->searchtime > 0) {
    const long seconds = replicates.TotalSeconds();
    wanted = AnotherReplicateFits(ElapsedSeconds(), seconds, done, settings->searchtime);
    if (!wanted)
      MessageLog::Print(
          "search time of %d seconds used (%d replicates, %.1f seconds each on "
          "average)",
          settings->searchtime, done, static_cast<double>(seconds) / done);
  }
  if (wanted && settings->stoptime - ElapsedSeconds() < kTimeLimitMargin) {
    MessageLog::Print(
        "time limit of %d seconds reached: no further search replicates", settings->stoptime);
    return false;
  }
  return wanted;
}

// Overwrites keptBest, creating it on first use. Its tree gives its arrays back to the pool before
// the copy and again after it, so it ties up none between calls.
void Population::KeepBest(const Individual& source) {
  CondLikePool& pool = context.likelihood.pool;
  if (keptBest == nullptr) {
    keptBest = std::make_unique<Individual>(context.modelSpec);
    keptBestTree = std::make_unique<Tree>(*data);
  }
  pool.ReturnAllHolders(*keptBestTree);
  keptBest->CopyFrom(pool, source, keptBestTree.get());
  // Only the topology, lengths, model and score are needed; the arrays serve the search.
  pool.ReturnAllHolders(*keptBestTree);
  keptBest->AttachModel();
}

// The reverse of KeepBest: the kept tree holds no arrays, so the target gets fresh ones after the
// copy. At least one replicate must have finished, or keptBest does not exist.
void Population::InstallKeptBest() {
  CondLikePool& pool = context.likelihood.pool;
  Individual& target = Best();
  pool.ReturnAllHolders(*target.tree);
  target.CopyFrom(pool, *keptBest, target.tree);
  pool.AssignFreshHolders(*target.tree);
  target.AttachModel();
  // The score is the one the replicate ended with; the arrays are rebuilt when needed.
  target.score = keptBest->score;
  target.dirty = false;
}

// Clearing replicateWriteError first lets a later success wipe out an earlier failure, so
// EndReplicates sees only the last attempt. If the log fails, the tree file is not tried.
void Population::WriteReplicateFiles() {
  std::string problem;
  replicateWriteError.clear();
  if (!ReplaceFile(
          ReplicateFileName(*this, *settings, ".replicates.log"), replicates.LogText(), problem) ||
      !ReplaceFile(ReplicateFileName(*this, *settings, ".replicates.tre"),
          replicates.TreesText(*data), problem)) {
    replicateWriteError = problem;
    MessageLog::Print(
        "\nERROR: %s\nThe run goes on; the file is written again after the next "
        "replicate.\n",
        problem.c_str());
  }
}

// The first line "1234 3 950 2 1", tab-separated, means run seed 1234, now in replicate 3, begun
// at 950 seconds, 2 finished, position 1 (the second) best. The best one's model and tree and the
// finished replicates follow; with none finished the first line stands alone.
std::string Population::ReplicateCheckpointText() const {
  std::ostringstream text;
  text << runSeed << '\t' << replicateNumber << '\t' << replicateBeganAt << '\t'
       << replicates.Results().size() << '\t'
       << (replicates.Empty() ? 0 : replicates.BestPosition()) << '\n';
  if (!replicates.Empty()) {
    text.precision(kExactDigits);
    OutputModel(keptBest->GetModel(), text);
    std::string newick;
    keptBestTree->MakeNewick(keptBestTree->root, newick, true, true, true);
    text << newick << ";\n";
    for (const ReplicateResult& r : replicates.Results())
      text << ReplicateRecord::CheckpointLine(r) << '\n';
  }
  return text.str();
}

void Population::ReadReplicateCheckpoint() {
  const std::string name = OutputFileName(settings->ofprefix, "", ".reps.check");
  replicates.Clear();
  if (!FileExists(name)) {
    // From a run without replicates: it was in its first, seeded as the settings say.
    runSeed = settings->randseed >= 1 ? settings->randseed : context.moves.random.InitialSeed();
    replicateNumber = 1;
    replicateBeganAt = 0;
    return;
  }
  const auto damaged = [&name](const std::string& what) { return DamagedCheckpoint(name, what); };
  std::vector<long> header;
  const std::vector<std::string> lines = ReadCheckpointLines(name, 5, "five", header);
  const long finished = header[3];
  // The finished replicates must be one fewer than the current number and, if there are any, the
  // best position must lie among them.
  if (header[0] < 1 || header[0] > RandomSource::kLargestSeed || header[1] < 1 ||
      header[1] > std::numeric_limits<int>::max() / 2 || header[2] < 0 ||
      header[2] > std::numeric_limits<int>::max() / 2 || finished != header[1] - 1 ||
      header[4] < 0 || (finished > 0 && header[4] >= finished))
    throw damaged("a number of its first line is out of range");
  // First line, model with tree, then a line per finished replicate: 2 finished give 4 lines.
  const size_t expectedLines = finished > 0 ? static_cast<size_t>(finished) + 2 : 1;
  if (lines.size() != expectedLines)
    throw damaged("it holds " + std::to_string(lines.size()) + " lines where " +
                  std::to_string(expectedLines) + " are expected");
  runSeed = static_cast<int32_t>(header[0]);
  replicateNumber = static_cast<int>(header[1]);
  replicateBeganAt = static_cast<int>(header[2]);
  if (finished == 0) return;

  // Replicate k + 1 stands on lines[k + 2] and must carry that number, so swapped lines are
  // caught.
  for (long k = 0; k < finished; ++k) {
    ReplicateResult result;
    if (!ReplicateRecord::ParseCheckpointLine(lines[static_cast<size_t>(k) + 2], result) ||
        result.number != k + 1)
      throw damaged("the line of replicate " + std::to_string(k + 1) + " cannot be read");
    try {
      Tree tree(*data, result.tree, true, false);
      result.splits = SplitsOf(tree);
    } catch (const ErrorException& error) {
      throw damaged(
          "the tree of replicate " + std::to_string(k + 1) + " cannot be read: " + error.Message());
    }
    replicates.Add(std::move(result));
  }
  // Add has found the leader again from the exact lnL values. A mismatch would mean that the saved
  // model and tree belong to another replicate than Best().
  if (replicates.BestPosition() != static_cast<size_t>(header[4]))
    throw damaged("its best replicate is not the one with the highest lnL");

  if (keptBest == nullptr) {
    keptBest = std::make_unique<Individual>(context.modelSpec);
    keptBestTree = std::make_unique<Tree>(*data);
  }
  keptBest->GetModel().SetDefaultModelParameters(*data);
  try {
    keptBest->ReadStartingConditions(context, keptBestTree, *data, name, 0, true);
  } catch (const ErrorException& error) {
    throw damaged(
        std::string("the best replicate's tree and model cannot be read: ") + error.Message());
  }
  // As in KeepBest, the kept tree holds no arrays; its score comes from the record.
  context.likelihood.pool.ReturnAllHolders(*keptBestTree);
  keptBest->AttachModel();
  keptBest->score = replicates.Best().lnL;
  keptBest->dirty = false;
  keptBest->tree->lnL = keptBest->score;
}
