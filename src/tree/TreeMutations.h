#pragma once

class Tree;

// Multiplies every branch length by `factor` (a factor of -1 draws it: gamma-distributed
// with shape gammaShapeBrlen and mean 1), keeping each within [minBrlen, maxBrlen]. Every
// array of the tree goes stale.
void ScaleWholeTree(Tree& tree, double factor);
