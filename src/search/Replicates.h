#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tree/Bipartition.h"

class DataMatrix;

// The seed of search replicate `replicate` (from 1) of a run seeded with `runSeed`
// (1..2147483646): the run seed itself for the first replicate, so that one replicate is the
// search of today; for later ones an integer mix of both into 1..2147483646, so that every
// replicate can be repeated alone as a run with that seed.
int32_t ReplicateSeed(int32_t runSeed, int replicate);

// The seed of bootstrap replicate `replicate` (from 1) of a run seeded with `runSeed`: its
// resampled weights and its search draw from it alone, so the replicate can be repeated
// without the others. Unrelated to the search replicates' seeds of the same run.
int32_t BootstrapSeed(int32_t runSeed, int replicate);

// Whether a time budget of `budgetSeconds` (above 0) has room for one more replicate after
// `done` (at least 1) that took `replicateSeconds` together, `elapsedSeconds` into the run:
// the next one is expected to take the mean of those.
bool AnotherReplicateFits(int elapsedSeconds, long replicateSeconds, int done, int budgetSeconds);

// What one finished search replicate left behind.
struct ReplicateResult {
  int number = 0;  // from 1
  int32_t seed = 0;
  double lnL = 0.0;  // after the final optimisation
  int generations = 0;
  int seconds = 0;
  std::string tree;                 // Newick text with numbered taxa and lengths, no ";"
  std::vector<Bipartition> splits;  // the internal branches' splits, standardized, sorted
};

// The finished replicates of one run in the order they ran, and which of them is best: the
// highest final lnL, the earlier replicate on a tie.
class ReplicateRecord {
 public:
  // Takes a result; true when it is the best so far. `splits` must be sorted by
  // Bipartition::Compare.
  bool Add(ReplicateResult result);
  void Clear();

  const std::vector<ReplicateResult>& Results() const { return results; }
  bool Empty() const { return results.empty(); }
  // Valid when not Empty().
  const ReplicateResult& Best() const { return results[best]; }
  size_t BestPosition() const { return best; }

  // Splits in one tree and not in the other (both sorted); 0 for the same topology.
  static int RobinsonFoulds(const std::vector<Bipartition>& a, const std::vector<Bipartition>& b);
  int DistanceToBest(size_t position) const;
  // "3 of 4 replicates found the best topology".
  std::string SummaryLine() const;
  // The replicate log: a header, then per replicate its number, seed, lnL, Robinson-Foulds
  // distance to the best, generations and seconds, tab-separated.
  std::string LogText() const;
  // One tree per line in replicate order: Newick with taxon names and branch lengths.
  std::string TreesText(const DataMatrix& data) const;
  // Whole seconds of all replicates together.
  long TotalSeconds() const;

  // One line per result, for the checkpoint: number, seed, lnL (exact), generations,
  // seconds and the tree, tab-separated. The splits are not written; whoever reads the line
  // back computes them from the tree.
  static std::string CheckpointLine(const ReplicateResult& result);
  // Reads a line written by CheckpointLine into `result` (splits left empty); false when it
  // is not such a line.
  static bool ParseCheckpointLine(const std::string& line, ReplicateResult& result);

 private:
  std::vector<ReplicateResult> results;
  size_t best = 0;
};
