#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ErrorException;
class HKYData;
class Individual;
class MutationSchedule;
class SwapList;
struct RunSettings;

// The search's counters as the first line of the population file holds them.
struct CheckpointCounters {
  int32_t randomValue = 1;  // the random source's current value
  int generation = 0;
  int elapsedSeconds = 0;
  int lastTopoImprovement = 0;
  int lastPrecReduction = 0;
};

// The checkpoint files of one run: "<ofprefix>.adap.check" (the schedule image), ".pop.check"
// (the counters and every individual's model and tree), ".swaps.check" (the swap list), and
// the replicate (".reps.check") and bootstrap (".boot.check") parts, whose text the search
// makes. Names carry no restart suffix: a restarted run must find, and then extend, the same
// checkpoint. Holds references to the settings and the data, which must outlive it.
class CheckpointFiles {
 public:
  CheckpointFiles(const RunSettings& settings, const HKYData& data);
  // The same files under `prefix` in place of ofprefix: those of a replicate's own set.
  CheckpointFiles(const RunSettings& settings, const HKYData& data, std::string prefix);

  std::string Name(const char* suffix) const;

  // Writing: the files of one checkpoint are added in order, then committed together.
  void AddSchedule(const MutationSchedule& schedule);
  // Individuals 0 to count - 1 of `individuals`, every double in exact digits.
  void AddPopulation(const CheckpointCounters& counters,
      const std::vector<std::unique_ptr<Individual>>& individuals, int count);
  void AddSwaps(const SwapList& swaps);
  void Add(const char* suffix, std::string bytes);
  // The added files replace the old ones as one set (ReplaceFileSet with the commit mark
  // "<ofprefix>.checkpoint.commit"), so that a kill or a failed write leaves the last
  // complete checkpoint, or a committed new one that FinishCommit completes: never files of
  // two checkpoints side by side. A replicate or bootstrap part that was not added is
  // removed with them: left by an earlier run with this prefix, it would pair with these
  // files. A failure is printed; the search goes on.
  void Commit();
  // Completes the checkpoint of "ofprefix" whose commit was stopped between its renames
  // (nothing when none was); raises ErrorException when that cannot be done. Every reader of
  // a checkpoint calls it first.
  static void FinishCommit(const std::string& ofprefix);

  // Reading. Each raises ErrorException naming the file when it is missing, damaged, or does
  // not fit this run's data or settings.
  // Restores the schedule image and checks it against the settings and `numIndivs`.
  void ReadSchedule(MutationSchedule& schedule, int numIndivs) const;
  // Checks the population file (its first line, the data fingerprint, one complete line per
  // individual) and returns its counters; the individuals themselves are read from the file by
  // the starting-conditions reader.
  CheckpointCounters ReadPopulationHeader(int numIndivs) const;
  // The swap list, rebuilt from its file.
  void ReadSwaps(SwapList& swaps) const;

  // The error of a file that was written for another run than this one.
  static ErrorException Mismatched(const std::string& name, const std::string& what);

 private:
  struct Pending {
    std::string name;
    std::string bytes;
  };
  const RunSettings& settings;
  const HKYData& data;
  std::string prefix;
  std::vector<Pending> pending;
};

// The error that ends a restart from the checkpoint file `name`: what is wrong with it.
ErrorException DamagedCheckpoint(const std::string& name, const std::string& what);
// The whole of file `name` into `contents`; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& name, std::string& contents);

// A checkpoint file of replicates read whole: its lines without their ends, and the `count`
// tab-separated whole numbers of its first line in `header` (`countWord` names the count in
// the message). Raises DamagedCheckpoint for a file that cannot be read, whose last line is
// cut short, or whose first line holds anything else.
std::vector<std::string> ReadCheckpointLines(
    const std::string& name, int count, const char* countWord, std::vector<long>& header);

// Whether replicates shared among processes left checkpoint sets or records under `ofprefix`.
bool SharedCheckpointExists(const std::string& ofprefix);
