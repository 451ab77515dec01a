#pragma once

// The settings of the tree moves of one search, and the branch-length bounds every tree
// keeps. Plain values: the search fills them from the run settings at its start and at the
// start of every replicate.
struct TreeSettings {
  // Every branch length stays at or above minBrlen; mutations and optimisation keep it at or
  // below maxBrlen; a branch for which none is given gets defaultBrlen (also the probability
  // of scaling the whole tree in a branch-length mutation).
  static constexpr double minBrlen = 1e-8;
  static constexpr double maxBrlen = 10.0;
  static constexpr double defaultBrlen = 0.05;
  // A branch this short holds no substitution on any real alignment: it is at the floor, and
  // the tree resolves nothing there.
  static constexpr double floorLikeBrlen = 1e-6;

  double meanBrlenMuts = 0.0;
  double gammaShapeBrlen = 0.0;  // an integer setting, used as a double
  double uniqueSwapBias = 1.0;
  double distanceSwapBias = 1.0;
};
