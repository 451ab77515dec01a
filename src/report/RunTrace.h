#pragma once
#include <chrono>
#include <vector>

// What a run's report draws of the search's course: the best score, the branch-length
// precision and the shares of the mutation types, each point tagged with its search
// replicate (or bootstrap replicate), generation and time. Memory stays bounded on a run of
// millions of generations: once the scores reach kMaxScorePoints, every second one is dropped (each
// replicate's last point kept) and later ones are taken at twice the spacing.
class RunTrace {
 public:
  static constexpr size_t kMaxScorePoints = 20000;

  struct Score {
    int replicate;
    bool bootstrap;
    int generation;
    double seconds;  // since the replicate began
    double lnL;
  };
  struct Precision {
    int replicate;
    bool bootstrap;
    int generation;
    double seconds;
    double precision;
  };
  // Shares of all mutations (topology + model + branchLengths = 1) and, within topology
  // moves, of each kind (nni + randomSpr + limitedSpr = 1).
  struct Shares {
    int replicate;
    int generation;
    double topology, model, branchLengths;
    double nni, randomSpr, limitedSpr;
    bool bootstrap = false;
  };

  // Starts the clock of search replicate `replicate` (from 1); its points count time from here.
  void BeginReplicate(int replicate);
  // The same for the next bootstrap replicate, numbered 1, 2, ... in the order they begin.
  void BeginBootstrapReplicate();
  // The best score after `generation`; stored when it differs from the replicate's last one,
  // or with `always` (the start, the end of the search, after the final optimisation).
  void AddScore(int generation, double lnL, bool always = false);
  void AddPrecision(int generation, double precision);
  void AddShares(int generation, const Shares& shares);
  void Clear();

  const std::vector<Score>& Scores() const { return scores; }
  const std::vector<Precision>& Precisions() const { return precisions; }
  const std::vector<Shares>& ShareSteps() const { return shares; }
  int BootstrapReplicates() const { return bootstrapCount; }

 private:
  double Seconds() const;
  void Thin();

  std::vector<Score> scores;
  std::vector<Precision> precisions;
  std::vector<Shares> shares;
  int replicate = 0;
  bool bootstrap = false;  // the current replicate is a bootstrap replicate
  int bootstrapCount = 0;
  int spacing = 1;  // generations between two stored scores of a replicate
  std::chrono::steady_clock::time_point replicateStart = std::chrono::steady_clock::now();
};
