// The checkpoints of replicates that several processes run at once: each replicate in a set of
// its own, named by its number, and the finished ones in the run's replicate or bootstrap file,
// so that a restart with any number of processes finds every replicate where it was.
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/ErrorException.h"
#include "base/Files.h"
#include "base/MessageLog.h"
#include "data/HKYData.h"
#include "likelihood/CondLikePool.h"
#include "search/Checkpoint.h"
#include "search/MutationSchedule.h"
#include "search/Population.h"
#include "search/Replicates.h"
#include "search/RunSettings.h"
#include "tree/Tree.h"
#include "util/RandomSource.h"

namespace {

constexpr const char* kSearchSet = ".rep";
constexpr const char* kBootstrapSet = ".bootrep";
// The replicate's own part of its set: run seed, replicate number, and the second of the
// run at which the replicate began.
constexpr const char* kHeaderSuffix = ".replicate.check";
// A replicate that finished before an earlier one: its record, kept until its turn.
constexpr const char* kRecordSuffix = ".record.check";
// Seconds of a run far beyond any that one takes: the bound of a saved second.
constexpr long kLargestBeganAt = 1L << 30;
constexpr const char* kSetFiles[] = {
    ".adap.check", ".pop.check", ".swaps.check", kHeaderSuffix, kRecordSuffix};

std::string SetPrefix(const std::string& prefix, bool bootstrap, int number) {
  return prefix + (bootstrap ? kBootstrapSet : kSearchSet) + std::to_string(number);
}

// The numbers of the sets of `prefix` that hold a file ending in `suffix`.
std::vector<int> SetsWith(const std::string& prefix, bool bootstrap, const char* suffix) {
  namespace fs = std::filesystem;
  const fs::path path(prefix);
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string start = path.filename().string() + (bootstrap ? kBootstrapSet : kSearchSet);
  const std::string end = suffix;
  std::vector<int> numbers;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), last; !error && it != last; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= start.size() + end.size() || name.compare(0, start.size(), start) != 0 ||
        name.compare(name.size() - end.size(), end.size(), end) != 0)
      continue;
    const std::string digits = name.substr(start.size(), name.size() - start.size() - end.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    numbers.push_back(std::atoi(digits.c_str()));
  }
  return numbers;
}

}  // namespace

bool SharedCheckpointExists(const std::string& ofprefix) {
  for (const bool bootstrap : {false, true})
    for (const char* suffix : {kHeaderSuffix, kRecordSuffix})
      if (!SetsWith(ofprefix, bootstrap, suffix).empty()) return true;
  return false;
}

std::string Population::SharedSetPrefix(int number) const {
  return SetPrefix(checkpointPrefix, bootstrapReplicate, number);
}

void Population::WriteSharedCheckpoint() {
  const int number = bootstrapReplicate ? bootstrapNumber : replicateNumber;
  CheckpointFiles files(*settings, *data, SharedSetPrefix(number));
  files.AddSchedule(*schedule);
  files.AddPopulation({context.moves.random.CurrentValue(), generation, ElapsedSeconds(),
                          lastTopoImprovement, lastPrecReduction},
      indiv, numIndivs);
  if (settings->uniqueswapbias > 0) files.AddSwaps(context.moves.swaps);
  files.Add(kHeaderSuffix, std::to_string(runSeed) + '\t' + std::to_string(number) + '\t' +
                               std::to_string(bootstrapReplicate ? bootstrapBeganAt
                                                                 : replicateBeganAt) +
                               '\n' + (bootstrapReplicate ? BootstrapSearchText() : ""));
  files.Commit();
}

bool Population::HasSharedSet(int number) const {
  CheckpointFiles::FinishCommit(SharedSetPrefix(number));
  return FileExists(SharedSetPrefix(number) + kHeaderSuffix);
}

bool Population::RestoreSharedReplicate(int number) {
  CheckpointFiles::FinishCommit(SharedSetPrefix(number));
  const CheckpointFiles files(*settings, *data, SharedSetPrefix(number));
  const std::string name = files.Name(kHeaderSuffix);
  if (!FileExists(name)) return false;
  std::vector<long> header;
  const std::vector<std::string> lines = ReadCheckpointLines(name, 3, "three", header);
  const size_t searchLines = bootstrapReplicate ? 3 : 0;  // BootstrapSearchText
  if ((lines.size() != 1 && lines.size() != 1 + searchLines) || header[0] != runSeed ||
      header[1] != number || header[2] < 0 ||
      header[2] > kLargestBeganAt)
    throw DamagedCheckpoint(name, "it is not the checkpoint of replicate " +
                                      std::to_string(number) + " of this run");
  const int32_t seed = bootstrapReplicate ? BootstrapSeed(runSeed, number)
                                          : ReplicateSeed(runSeed, number);
  if (bootstrapReplicate) {
    // The population was saved on the replicate's resampled weights.
    context.moves.random.SetSeed(seed);
    data->ResampleWeights(context.moves.random);
  }
  // What the checkpoint does not hold is as a fresh process has it, and as the replicate
  // began with it: this process may have run other replicates before.
  // The arrays of the trees about to be replaced go back to the pool first, or they would
  // stay taken, with their contents, by trees that no longer exist.
  // The arrays of the trees about to be replaced go back to the pool first, or they would
  // stay taken, with their contents, by trees that no longer exist.
  CondLikePool& pool = context.likelihood.pool;
  for (auto* array : {&indiv, &newIndiv})
    for (auto& individual : *array)
      if (individual->tree != nullptr) pool.ReturnAllHolders(*individual->tree);
  schedule = std::make_unique<MutationSchedule>(*settings);
  ResetMoveSettings();
  bestIndex = 0;
  bestScore = prevBestScore = std::numeric_limits<double>::lowest();
  repeatedStart = true;
  ReadSearchState(files, true);
  // The replicate's seconds go on from those it had run.
  const int began = ElapsedSeconds() - static_cast<int>(header[2]) < 0
                        ? 0
                        : static_cast<int>(header[2]);
  if (bootstrapReplicate) {
    bootstrapNumber = number;
    bootstrapBeganAt = began;
    ReadBootstrapSearchLines(name, lines, 1);
  } else {
    replicateNumber = number;
    replicateBeganAt = began;
    MessageLog::Print("\ncontinuing search replicate %d (seed %d)", number, seed);
  }
  restoredFromCheckpoint = true;
  return true;
}

void Population::KeepSharedRecord(int number, const std::string& record) {
  if (!settings->writecheckpoints) return;
  CheckpointFiles files(*settings, *data, SharedSetPrefix(number));
  files.Add(kRecordSuffix, record);
  files.Commit();
}

void Population::CommitSharedTake(int number) {
  if (!settings->writecheckpoints) return;
  // The checkpoint text names the replicate that comes next: every one before it is finished.
  const std::string set = SharedSetPrefix(number);
  CheckpointFiles files(*settings, *data, checkpointPrefix);
  if (bootstrapReplicate && !bootstrapPhase) {
    // Not in a series of this process's: nothing of the run's own to record.
  } else if (bootstrapPhase) {
    bootstrapNumber = number + 1;
    bootstrapBeganAt = 0;
    files.Add(".boot.check", BootstrapCheckpointText());
    bootstrapNumber = number;
  } else {
    replicateNumber = number + 1;
    replicateBeganAt = 0;
    files.Add(".reps.check", ReplicateCheckpointText());
    replicateNumber = number;
  }
  if (!bootstrapReplicate || bootstrapPhase) {
    files.Commit();
    // A single search's checkpoint of rank 0 (the ML search of a combined run) is over now;
    // a restart would take it for the current replicate's.
    for (const char* suffix : {".adap.check", ".pop.check", ".swaps.check"})
      ::unlink(files.Name(suffix).c_str());
  }
  // Only once the run's file holds the replicate: a kill before leaves the set to continue.
  for (const char* suffix : kSetFiles) ::unlink((set + suffix).c_str());
}

void Population::ReadSharedCheckpoint() {
  MessageLog::Print("Reading the checkpoints of the replicates of the previous run....\n");
  sharedReplicates = true;
  CheckpointFiles::FinishCommit(checkpointPrefix);
  const bool alone = bootstrapReps > 0 && !bootstrapAfterSearch;
  const bool inBootstrap = alone || (bootstrapAfterSearch && ReadBootstrapCheckpoint());
  // A run killed before its first replicate finished has no file of finished ones: its seed
  // is in the replicates' own sets (a clock seed would not come again).
  bool seedFromSets = false;
  if (alone) {
    const std::string name = OutputFileName(settings->ofprefix, "", ".boot.check");
    seedFromSets = !FileExists(name);
    if (seedFromSets) {
      runSeed = settings->randseed >= 1 ? settings->randseed : context.moves.random.InitialSeed();
      bootstrapNumber = 1;
      bootstrapPhase = true;
    } else {
      // Each replicate draws its own weights where it runs.
      ReadBootstrapOnlyCheckpoint(name, false);
    }
    bootstrapResumed = true;
  } else if (!inBootstrap) {
    ReadReplicateCheckpoint();
    seedFromSets = !FileExists(OutputFileName(settings->ofprefix, "", ".reps.check"));
  }
  if (seedFromSets)
    for (const int number : SetsWith(checkpointPrefix, inBootstrap, kHeaderSuffix)) {
      std::vector<long> header;
      const std::string name = SetPrefix(checkpointPrefix, inBootstrap, number) + kHeaderSuffix;
      ReadCheckpointLines(name, 3, "three", header);
      if (header[0] >= 1 && header[0] <= RandomSource::kLargestSeed)
        runSeed = static_cast<int32_t>(header[0]);
      break;
    }
  const int current = inBootstrap ? bootstrapNumber : replicateNumber;

  // The checkpoint of a single process holds its current replicate under the run's own
  // names; it becomes that replicate's set, so that any process can continue it.
  const CheckpointFiles own(*settings, *data, checkpointPrefix);
  const std::string set = SetPrefix(checkpointPrefix, inBootstrap, current);
  bool moved = false;
  for (const char* suffix : {".adap.check", ".pop.check", ".swaps.check"}) {
    if (!FileExists(own.Name(suffix))) continue;
    std::error_code error;
    std::filesystem::rename(own.Name(suffix), set + suffix, error);
    if (error)
      throw ErrorException("The checkpoint file %s cannot be renamed to %s: %s",
          own.Name(suffix).c_str(), (set + suffix).c_str(), error.message().c_str());
    moved = true;
  }
  if (moved || (FileExists(set + ".pop.check") && !FileExists(set + kHeaderSuffix))) {
    CheckpointFiles header(*settings, *data, set);
    header.Add(kHeaderSuffix, std::to_string(runSeed) + '\t' + std::to_string(current) + '\t' +
                                  std::to_string(inBootstrap ? bootstrapBeganAt : replicateBeganAt) +
                                  '\n' + (inBootstrap ? BootstrapSearchText() : ""));
    header.Commit();
  }

  std::map<int, std::string>& kept = sharedKept;
  kept.clear();
  sharedKeptInBootstrap = inBootstrap;
  for (const int number : SetsWith(checkpointPrefix, inBootstrap, kRecordSuffix)) {
    if (number < current) continue;
    const std::string name = SetPrefix(checkpointPrefix, inBootstrap, number) + kRecordSuffix;
    std::string record;
    if (!ReadWholeFile(name, record) || std::atoi(record.c_str()) != number)
      throw DamagedCheckpoint(name, "it is not the record of replicate " + std::to_string(number));
    kept.emplace(number, std::move(record));
  }
}

std::map<int, std::string> Population::TakeSharedKept(bool bootstrap) {
  std::map<int, std::string> kept;
  if (bootstrap == sharedKeptInBootstrap) kept.swap(sharedKept);
  return kept;
}

std::string Population::SharedStateText() const {
  return std::to_string(runSeed) + (bootstrapPhase ? "\t1" : "\t0") +
         (settings->restart ? "\tr\n" : "\tn\n");
}

void Population::UseSharedStateText(const std::string& text) {
  runSeed = static_cast<int32_t>(std::atol(text.c_str()));
  bootstrapPhase = text.find("\t1\t") != std::string::npos;
  if (bootstrapPhase) UseBootstrapSettings();
}
