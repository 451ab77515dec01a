/*
 * Holds the one shared settings object, created at the first call of Instance, and overwrites its
 * values either with fixed starting values or with those of a run.
 */
#include "tree/TreeSettings.h"

TreeSettings& TreeSettings::Instance() {
  static TreeSettings instance;
  return instance;
}

void TreeSettings::Reset() {
  rescaleEvery = kInitialRescaleEvery;
  meanBrlenMuts = 0.0;
  gammaShapeBrlen = 0.0;
  treeRejectionThreshold = 100.0;
  uniqueSwapBias = 1.0;
  distanceSwapBias = 1.0;
}

void TreeSettings::SetMutationValues(const MutationValues& values) {
  uniqueSwapBias = values.uniqueSwapBias;
  distanceSwapBias = values.distanceSwapBias;
  meanBrlenMuts = values.meanBrlenMuts;
  gammaShapeBrlen = values.gammaShapeBrlen;
  treeRejectionThreshold = values.treeRejectionThreshold;
  // Not taken from `values`: loading mutation values also puts the rescaling interval back to its
  // start.
  rescaleEvery = kInitialRescaleEvery;
}
