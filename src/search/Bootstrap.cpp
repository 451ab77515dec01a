#include <unistd.h>

#include <algorithm>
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
#include "search/Interrupt.h"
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
}  // namespace

void Population::RunBootstrap() {
  BeginBootstrapAlone();
  InstallInterruptHandler();
  RunBootstrapSeries();
  EndBootstrapAlone();
}

void Population::BeginBootstrapAlone() {
  // A restart from a checkpoint inside replicate bootstrapNumber has its weights drawn and
  // the weights as read saved already, and startTime counts the earlier run's time.
  if (!restoredFromCheckpoint) {
    // Every replicate draws from the weights as read, never from an earlier replicate's.
    data->SaveWeights();
    // One start for all replicates: time limits and reported times cover the whole bootstrap.
    startTime = std::time(nullptr);
    if (!bootstrapResumed) bootstrapNumber = 1;
  }
  bootstrapReplicate = true;
  bootstrapPhase = true;
}

void Population::EndBootstrapAlone() {
  bootstrapPhase = false;
  CloseLogs();
  WriteSupportFiles(nullptr);
}

void Population::RunBootstrapSeries() {
  for (; bootstrapNumber <= bootstrapReps; ++bootstrapNumber) {
    const ReplicateResult result = RunBootstrapReplicate(bootstrapNumber);
    if (userTerminated) {
      MessageLog::Print("abandoning bootstrap rep %d ....terminating", bootstrapNumber);
      break;
    }
    AddBootstrapReplicate(result, bootstrapKeptLine);
    if (bootstrapNumber < bootstrapReps && !BootstrapTimeLeft()) break;
  }
}

bool Population::BootstrapTimeLeft() const {
  // A bootstrap alone has always run every replicate, each stopped by the limit in turn.
  if (!bootstrapAfterSearch || settings->stoptime - ElapsedSeconds() >= kTimeLimitMargin)
    return true;
  MessageLog::Print(
      "time limit of %d seconds reached: no further bootstrap replicates", settings->stoptime);
  return false;
}

std::string Population::BootstrapTreeLine(int replicate) {
  MakeTreeText(Best());
  return ResultFiles::BootstrapTreeLine(replicate, Best().score, Best().GetModel(), treeText);
}

void Population::AddBootstrapReplicate(const ReplicateResult& result, const std::string& line) {
  resultFiles.AddBootstrapLine(result.tree, line);
  if (bootstrapAfterSearch) {
    bootstrapResults.Add(result);
    MessageLog::Print("finished with bootstrap rep %d (lnL %.4f, %d generations, %d seconds)\n",
        result.number, result.lnL, result.generations, result.seconds);
  } else {
    MessageLog::Print("finished with bootstrap rep %d\n", result.number);
  }
}

std::string Population::WorkBootstrap(int number) {
  bootstrapNumber = number;
  if (sharedReplicates) RestoreSharedReplicate(number);
  const ReplicateResult result = RunBootstrapReplicate(number);
  return ReplicateRecord::CheckpointLine(result) + "\n" + bootstrapKeptLine;
}

void Population::TakeBootstrap(const std::string& record) {
  const size_t cut = record.find('\n');
  ReplicateResult result;
  if (cut == std::string::npos ||
      !ReplicateRecord::ParseCheckpointLine(record.substr(0, cut), result) ||
      record.compare(cut + 1, std::string::npos, "  tree bootrep" + std::to_string(result.number) + "= ") < 0)
    throw ErrorException("A bootstrap replicate's result from another process cannot be read.");
  bootstrapNumber = result.number;
  AddBootstrapReplicate(result, record.substr(cut + 1));
  if (sharedReplicates) CommitSharedTake(result.number);
}

void Population::WriteSupportFiles(const std::string* mlTree) {
  resultFiles.WriteSupportFiles(mlTree, settings->supportmeasure);
}

void Population::StartFromKeptBest() {
  CondLikePool& pool = context.likelihood.pool;
  for (auto* array : {&indiv, &newIndiv})
    for (auto& individual : *array)
      if (individual->tree != nullptr) pool.ReturnAllHolders(*individual->tree);
  Individual& first = *indiv[0];
  first.CopyFrom(pool, *keptBest, first.tree != nullptr ? first.tree : TakeSpareTree());
  // One topology for all: the kept individual's record (of another generation, or none when
  // it came from a checkpoint) means nothing here.
  first.topologyIndex = 0;
  pool.AssignFreshHolders(*first.tree);
  first.AttachModel();
  first.dirty = true;
  first.UpdateScore(context.likelihood);
  MessageLog::Print("Initial ln Likelihood: %.4f", first.score);
  first.tree->CalcBipartitions();
  first.tree->StandardizeBipartitions();
  bestScore = prevBestScore = first.score;
  for (int i = 1; i < numIndivs; ++i) {
    Individual& other = *indiv[static_cast<size_t>(i)];
    other.CopyFrom(pool, first, other.tree != nullptr ? other.tree : TakeSpareTree());
    other.AttachModel();
  }
  RebuildTopologyRecords(indiv);
  CalcFitness();
}

ReplicateResult Population::RunBootstrapReplicate(int number) {
  const int32_t seed = BootstrapSeed(runSeed, number);
  // A bootstrap alone has no ML tree to start a cheap first search from: several fresh
  // searches would cost a replicate that many times as much.
  const int searches = bootstrapAfterSearch ? settings->bootstrapsearchreps : 1;
  if (restoredFromCheckpoint) {
    if (bootstrapSearch > 1)
      MessageLog::Print("continuing bootstrap replicate %d, search %d of %d (seed %d)", number,
          bootstrapSearch, searches, ReplicateSeed(seed, bootstrapSearch));
    else
      MessageLog::Print("continuing bootstrap replicate %d (seed %d)", number, seed);
  } else {
    bootstrapSearch = 1;
    bootstrapGenerationsBefore = 0;
    BeginBootstrapSearch(number);
  }
  for (;;) {
    UseBootstrapStopRule();
    Search();
    const bool better = bootstrapSearch == 1 || Best().score > bootstrapKept.lnL;
    if (searches > 1)
      MessageLog::Print("bootstrap replicate %d, search %d of %d: lnL %.4f after %d generations%s",
          number, bootstrapSearch, searches, Best().score, finishedGenerations,
          better && bootstrapSearch > 1 ? " (best so far)" : "");
    if (better) {
      bootstrapKept.number = number;
      bootstrapKept.seed = seed;
      bootstrapKept.lnL = Best().score;
      MakeTreeText(Best());
      bootstrapKept.tree = treeText;
      bootstrapKeptLine = BootstrapTreeLine(number);
    }
    bootstrapGenerationsBefore += finishedGenerations;
    if (userTerminated || bootstrapSearch >= searches) break;
    ++bootstrapSearch;
    BeginBootstrapSearch(number);
  }
  ReplicateResult result = bootstrapKept;
  result.generations = bootstrapGenerationsBefore;
  result.seconds = ElapsedSeconds() - bootstrapBeganAt;
  bootstrapSearch = 1;
  return result;
}

void Population::BeginBootstrapSearch(int number) {
  const int32_t replicateSeed = BootstrapSeed(runSeed, number);
  const int32_t seed =
      bootstrapSearch == 1 ? replicateSeed : ReplicateSeed(replicateSeed, bootstrapSearch);
  if (bootstrapSearch == 1) {
    bootstrapBeganAt = ElapsedSeconds();
    MessageLog::Print("bootstrap replicate %d (seed %d)", number, seed);
    // The weights first, then the search: both from this seed alone, in this order.
    context.moves.random.SetSeed(seed);
    data->ResampleWeights(context.moves.random);
  } else {
    MessageLog::Print("bootstrap replicate %d, search %d of %d (seed %d)", number,
        bootstrapSearch, settings->bootstrapsearchreps, seed);
    context.moves.random.SetSeed(seed);
  }
  ResetSearchState();
  logs.BeginRunLogSection(seed, "bootstrap replicate", number);
  if (StartsFromMl() && bootstrapSearch == 1) {
    // The ML tree is near the optimum of every resampled data set: the coarse precision
    // steps of a search from scratch would only spend generations.
    schedule->precision = schedule->minPrecision;
    StartFromKeptBest();
  } else {
    SetStartingConditions();
  }
  if (Indiv(0).GetModel().ParamsToMutate().empty()) {
    schedule->modelWeight = 0;
    schedule->Recompute();
  }
  // The finished replicates are in every checkpoint; one at the start keeps a kill before
  // the first interval from repeating the replicate or search before.
  if (settings->writecheckpoints) WriteCheckpoint();
}

void Population::UseBootstrapStopRule() {
  if (StartsFromMl() && bootstrapSearch == 1) {
    // A replicate from the ML tree needs only its topology settled: it stops once no
    // topology has gained for bootstrapgenthresh generations, however much the branch
    // lengths and model still gain.
    genThreshForTopoTerm = settings->bootstrapgenthresh;
    scoreThreshForTerm = std::numeric_limits<double>::max();
  } else {
    genThreshForTopoTerm = searchGenThreshForTopoTerm;
    scoreThreshForTerm = searchScoreThreshForTerm;
  }
}

std::string Population::BootstrapSearchText() const {
  if (bootstrapSearch <= 1) return std::string();
  std::string line = bootstrapKeptLine;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return std::to_string(bootstrapSearch) + '\t' + std::to_string(bootstrapGenerationsBefore) +
         '\n' + ReplicateRecord::CheckpointLine(bootstrapKept) + '\n' + line + '\n';
}

void Population::ReadBootstrapSearchLines(
    const std::string& name, const std::vector<std::string>& lines, size_t first) {
  bootstrapSearch = 1;
  bootstrapGenerationsBefore = 0;
  if (lines.size() == first) return;
  const auto damaged = [&name](const std::string& what) { return DamagedCheckpoint(name, what); };
  if (lines.size() != first + 3) throw damaged("its lines of the replicate's searches are not whole");
  char* end = nullptr;
  const char* at = lines[first].c_str();
  const long search = std::strtol(at, &end, 10);
  if (end == at || *end != '\t' || search < 2 || search > settings->bootstrapsearchreps)
    throw damaged("the number of the replicate's search is out of range");
  at = end + 1;
  const long generations = std::strtol(at, &end, 10);
  if (end == at || *end != '\0' || generations < 0 || generations > std::numeric_limits<int>::max())
    throw damaged("the generations of the replicate's searches are out of range");
  ReplicateResult kept;
  if (!ReplicateRecord::ParseCheckpointLine(lines[first + 1], kept) ||
      kept.number != bootstrapNumber)
    throw damaged("the line of the replicate's best search cannot be read");
  try {
    Tree check(*data, kept.tree, true, false);
  } catch (const ErrorException& error) {
    throw damaged(std::string("the tree of the replicate's best search cannot be read: ") + error.Message());
  }
  if (lines[first + 2].rfind("  tree bootrep" + std::to_string(bootstrapNumber) + "= ", 0) != 0)
    throw damaged("the tree file line of the replicate's best search is wrong");
  bootstrapSearch = static_cast<int>(search);
  bootstrapGenerationsBefore = static_cast<int>(generations);
  bootstrapKept = std::move(kept);
  bootstrapKeptLine = lines[first + 2] + "\n";
}

void Population::RunBootstrapAfterSearch() {
  if (!BeginBootstrapAfterSearch()) return;
  RunBootstrapSeries();
  EndBootstrapAfterSearch();
}

bool Population::BeginBootstrapAfterSearch() {
  if (!bootstrapPhase) {
    if (userTerminated) {
      MessageLog::Print("The ML search was stopped: no bootstrap replicates.");
      CloseLogs();
      MessageLog::Print("finished");
      return false;
    }
    KeepBest(Best());
    ReloadKeptBest();
    MakeTreeText(Best());
    mlResult = ReplicateResult{};
    mlResult.number = 1;
    mlResult.seed = runSeed;
    mlResult.lnL = Best().score;
    mlResult.generations = finishedGenerations;
    mlResult.seconds = ElapsedSeconds();
    mlResult.tree = treeText;
    bootstrapNumber = 1;
    bootstrapPhase = true;
  }
  UseBootstrapSettings();
  MessageLog::Print("\nBootstrap: %d replicates, from %s", bootstrapReps,
      StartsFromMl() ? "the ML tree and model" : "fresh starting conditions");
  return true;
}

void Population::UseBootstrapSettings() {
  // From here on checkpoints hold the bootstrap, no longer the search replicates.
  replicateMode = false;
  bootstrapReplicate = true;
}

bool Population::StartsFromMl() const {
  return bootstrapAfterSearch && settings->bootstrapstart == "ml";
}

void Population::BeginBootstrapWorker(const std::string& mlText) {
  if (!bootstrapAfterSearch) {
    BeginBootstrapAlone();
    return;
  }
  UseBootstrapSettings();
  if (!StartsFromMl()) return;
  // The text rank 0's own replicates start from, so that every rank starts from its values.
  const std::string name = OutputFileName(settings->ofprefix, RestartSuffix(), ".mlstart.tmp");
  std::string problem;
  if (!ReplaceFile(name, "\n" + mlText, problem)) throw ErrorException("%s", problem.c_str());
  if (keptBest == nullptr) {
    keptBest = std::make_unique<Individual>(context.modelSpec);
    keptBestTree = std::make_unique<Tree>(*data);
  }
  ReadKeptBest(name);
  ::unlink(name.c_str());
}

std::string Population::BootstrapStartText() const {
  return StartsFromMl() ? KeptBestText() : std::string();
}

void Population::EndBootstrapAfterSearch() {
  bootstrapReplicate = false;
  InstallKeptBest();
  MessageLog::Print("Supports from %d bootstrap replicates on the ML tree (lnL %.4f)",
      static_cast<int>(resultFiles.BootstrapTrees().size()), mlResult.lnL);
  // A restarted run has its own result files: the ML tree's too.
  if (!WriteBestTree(resultFiles.BestTreeFileName()) && resultFiles.WriteError().empty())
    resultFiles.WriteError() = "the best tree could not be written";
  CloseLogs();
  WriteSupportFiles(&mlResult.tree);
  MessageLog::Print("finished");
  if (!resultFiles.WriteError().empty())
    throw ErrorException("%s", resultFiles.WriteError().c_str());
}

std::string Population::KeptBestText() const {
  std::ostringstream text;
  text.precision(kExactDigits);
  OutputModel(keptBest->GetModel(), text);
  std::string newick;
  keptBestTree->MakeNewick(keptBestTree->root, newick, true, true, true);
  text << newick << ";\n";
  return text.str();
}

void Population::ReadKeptBest(const std::string& fileName, const std::string* text) {
  keptBest->GetModel().SetDefaultModelParameters(*data);
  if (text != nullptr)
    keptBest->ReadCheckpointText(context, keptBestTree, *data, *text, fileName, 0);
  else
    keptBest->ReadStartingConditions(context, keptBestTree, *data, fileName, 0, true);
  context.likelihood.pool.ReturnAllHolders(*keptBestTree);
  keptBest->AttachModel();
  keptBest->dirty = false;
}

void Population::ReloadKeptBest() {
  // A restart reads the ML individual back from the checkpoint's text, whose base
  // frequencies and rates come back rescaled in the last bits; every replicate starts from
  // the text's values, so that a restarted run makes the very same replicates.
  const double score = keptBest->score;
  const std::string text = "\n" + KeptBestText();
  ReadKeptBest("the ML tree and model", &text);
  keptBest->score = score;
  keptBest->tree->lnL = score;
}

std::string Population::BootstrapCheckpointText() const {
  std::ostringstream text;
  if (!bootstrapAfterSearch) {
    // The run seed gives back the replicate's seed and so its weights, and the population
    // file the rest.
    const std::vector<std::string>& trees = resultFiles.BootstrapTrees();
    text << runSeed << '\t' << bootstrapNumber << '\t' << trees.size() << '\n';
    for (const std::string& tree : trees) text << tree << '\n';
    for (const std::string& line : resultFiles.BootstrapNexusLines()) text << line;
    return text.str();
  }
  const auto& done = bootstrapResults.Results();
  text << runSeed << '\t' << bootstrapNumber << '\t' << bootstrapBeganAt << '\t' << done.size()
       << '\n';
  text << KeptBestText();
  text << ReplicateRecord::CheckpointLine(mlResult) << '\n';
  for (const ReplicateResult& r : done) text << ReplicateRecord::CheckpointLine(r) << '\n';
  for (const std::string& line : resultFiles.BootstrapNexusLines()) text << line;
  return text.str();
}

namespace {

// The number of tab-separated fields of the file's first line (0 when it cannot be read):
// three in a bootstrap run alone, four after an ML search.
size_t FirstLineFields(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::string line;
  if (!std::getline(in, line)) return 0;
  return 1 + static_cast<size_t>(std::count(line.begin(), line.end(), '\t'));
}

}  // namespace

void Population::ReadBootstrapOnlyCheckpoint(const std::string& name, bool resample) {
  const auto damaged = [&name](const std::string& what) { return DamagedCheckpoint(name, what); };
  if (FirstLineFields(name) == 4)
    throw CheckpointFiles::Mismatched(name, "it was written by a bootstrap run with bootstrapsearch = 1");
  std::vector<long> header;
  const std::vector<std::string> lines = ReadCheckpointLines(name, 3, "three", header);
  const long finished = header[2];
  // Shared replicates record the next one once a replicate is taken: one past the last when
  // all are.
  const long last = sharedReplicates ? bootstrapReps + 1 : bootstrapReps;
  if (header[0] < 1 || header[0] > RandomSource::kLargestSeed || header[1] < 1 ||
      header[1] > last || finished != header[1] - 1)
    throw damaged("a number of its first line is out of range");
  const size_t expected = 1 + 2 * static_cast<size_t>(finished);
  if (lines.size() != expected)
    throw damaged("it holds " + std::to_string(lines.size()) + " lines where " +
                  std::to_string(expected) + " are expected");
  resultFiles.ForgetBootstrapTrees();
  for (long k = 0; k < finished; ++k) {
    const std::string& tree = lines[1 + static_cast<size_t>(k)];
    const std::string what = "replicate " + std::to_string(k + 1);
    try {
      Tree check(*data, tree, true, false);
    } catch (const ErrorException& error) {
      throw damaged("the tree of " + what + " cannot be read: " + error.Message());
    }
    const std::string& nexus = lines[1 + static_cast<size_t>(finished + k)];
    if (nexus.rfind("  tree bootrep" + std::to_string(k + 1) + "= ", 0) != 0)
      throw damaged("the tree file line of " + what + " is wrong");
    resultFiles.RestoreBootstrapTree(tree, nexus + "\n");
  }
  runSeed = static_cast<int32_t>(header[0]);
  bootstrapNumber = static_cast<int>(header[1]);
  data->SaveWeights();
  bootstrapPhase = true;
  if (!resample) return;
  // The replicate's weights, as its start drew them; its search state comes next from the
  // population file, which was written on these weights.
  context.moves.random.SetSeed(BootstrapSeed(runSeed, bootstrapNumber));
  data->ResampleWeights(context.moves.random);
}

bool Population::ReadBootstrapCheckpoint() {
  const std::string name = OutputFileName(settings->ofprefix, "", ".boot.check");
  if (!FileExists(name)) return false;
  if (!bootstrapAfterSearch) {
    ReadBootstrapOnlyCheckpoint(name);
    return true;
  }
  if (FirstLineFields(name) == 3)
    throw CheckpointFiles::Mismatched(name, "it was written by a bootstrap run with bootstrapsearch = 0");
  const auto damaged = [&name](const std::string& what) { return DamagedCheckpoint(name, what); };
  std::vector<long> header;
  const std::vector<std::string> lines = ReadCheckpointLines(name, 4, "four", header);
  const long finished = header[3];
  if (header[0] < 1 || header[0] > RandomSource::kLargestSeed || header[1] < 1 ||
      header[1] > bootstrapReps + 1 || header[2] < 0 ||
      header[2] > std::numeric_limits<int>::max() / 2 || finished != header[1] - 1)
    throw damaged("a number of its first line is out of range");
  const size_t expected = 3 + 2 * static_cast<size_t>(finished);
  // Three more lines after the first search of a replicate (BootstrapSearchText).
  if (lines.size() != expected && lines.size() != expected + 3)
    throw damaged("it holds " + std::to_string(lines.size()) + " lines where " +
                  std::to_string(expected) + " are expected");
  runSeed = static_cast<int32_t>(header[0]);
  bootstrapNumber = static_cast<int>(header[1]);
  bootstrapBeganAt = static_cast<int>(header[2]);

  const auto parse = [&](size_t line, const std::string& what) {
    ReplicateResult result;
    if (!ReplicateRecord::ParseCheckpointLine(lines[line], result))
      throw damaged("the line of " + what + " cannot be read");
    try {
      Tree tree(*data, result.tree, true, false);
    } catch (const ErrorException& error) {
      throw damaged("the tree of " + what + " cannot be read: " + error.Message());
    }
    return result;
  };
  mlResult = parse(2, "the ML search");
  bootstrapResults.Clear();
  resultFiles.ForgetBootstrapTrees();
  for (long k = 0; k < finished; ++k) {
    ReplicateResult result = parse(3 + static_cast<size_t>(k), "replicate " + std::to_string(k + 1));
    if (result.number != k + 1)
      throw damaged("the line of replicate " + std::to_string(k + 1) + " cannot be read");
    const std::string tree = result.tree;
    bootstrapResults.Add(std::move(result));
    const std::string& nexus = lines[3 + static_cast<size_t>(finished + k)];
    if (nexus.rfind("  tree bootrep" + std::to_string(k + 1) + "= ", 0) != 0)
      throw damaged("the tree file line of replicate " + std::to_string(k + 1) + " is wrong");
    resultFiles.RestoreBootstrapTree(tree, nexus + "\n");
  }
  ReadBootstrapSearchLines(name, lines, expected);

  if (keptBest == nullptr) {
    keptBest = std::make_unique<Individual>(context.modelSpec);
    keptBestTree = std::make_unique<Tree>(*data);
  }
  try {
    ReadKeptBest(name);
  } catch (const ErrorException& error) {
    throw damaged(std::string("the ML tree and model cannot be read: ") + error.Message());
  }
  keptBest->score = mlResult.lnL;
  keptBest->tree->lnL = keptBest->score;

  // The replicate's weights, as its start drew them; the search state comes next from the
  // population file, which was written on these weights.
  context.moves.random.SetSeed(BootstrapSeed(runSeed, bootstrapNumber));
  data->ResampleWeights(context.moves.random);
  bootstrapPhase = true;
  replicateMode = false;
  return true;
}
