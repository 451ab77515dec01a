#pragma once

// The values every tree of a run shares: branch-length bounds, the rescaling threshold of
// the likelihood and the settings of the mutations. One process-wide instance, set by the
// population setup from the run settings; tests call Reset() in SetUp.
class TreeSettings {
 public:
  // Every branch length stays at or above minBrlen; mutations and optimisation keep it at or
  // below maxBrlen; a branch for which none is given gets defaultBrlen (also the probability
  // of scaling the whole tree in a branch-length mutation).
  static constexpr double minBrlen = 1e-8;
  static constexpr double maxBrlen = 10.0;
  static constexpr double defaultBrlen = 0.05;
  static constexpr int kInitialRescaleEvery = 16;

  static TreeSettings& Instance();

  // The settings of the mutations, as a run gives them.
  struct MutationValues {
    double uniqueSwapBias = 1.0;
    double distanceSwapBias = 1.0;
    double meanBrlenMuts = 0.0;
    double gammaShapeBrlen = 0.0;  // an integer setting, used as a double
    double treeRejectionThreshold = 100.0;
  };

  // Back to the values a run starts with, before the settings are applied.
  void Reset();
  // Takes the mutation settings and restores the rescaling threshold.
  void SetMutationValues(const MutationValues& values);
  // One step more frequent rescaling after a failure; returns the new threshold, which may
  // fall below 2 (callers then end the run).
  int LowerRescaleEvery() { return rescaleEvery -= 2; }

  // An array is rescaled once its rescale rank (combination steps since its last rescaling)
  // reaches this; it stays lowered for the rest of the run.
  int rescaleEvery = kInitialRescaleEvery;
  double meanBrlenMuts = 0.0;
  double gammaShapeBrlen = 0.0;  // an integer setting, used as a double
  double treeRejectionThreshold = 100.0;
  double uniqueSwapBias = 1.0;
  double distanceSwapBias = 1.0;

  TreeSettings(const TreeSettings&) = delete;
  TreeSettings& operator=(const TreeSettings&) = delete;

 private:
  TreeSettings() = default;
};
