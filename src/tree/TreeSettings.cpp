#include "tree/TreeSettings.h"

#include "run/VorbConfig.h"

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

void TreeSettings::SetFromConfig(const VorbConfig& config) {
  uniqueSwapBias = config.uniqueswapbias;
  distanceSwapBias = config.distanceswapbias;
  meanBrlenMuts = config.meanbrlenmuts;
  gammaShapeBrlen = static_cast<double>(config.gammashapebrlen);
  treeRejectionThreshold = config.treerejectionthreshold;
  rescaleEvery = kInitialRescaleEvery;
}
