#include "tree/TreeMutations.h"

#include <algorithm>

#include "likelihood/CondLikePool.h"
#include "tree/Tree.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

void ScaleWholeTree(Tree& tree, double factor) {
  if (factor == -1.0)
    factor = RandomSource::Instance().GammaMultiplier(TreeSettings::Instance().gammaShapeBrlen);
  for (int i = 1; i < tree.numNodesTotal; ++i) {
    TreeNode* node = tree.Node(i);
    node->dlen = std::clamp(node->dlen * factor, TreeSettings::minBrlen, TreeSettings::maxBrlen);
  }
  CondLikePool::Instance().MakeAllHoldersStale(tree);
  tree.lnL = -1.0;
}
