#include "tree/TreeMutations.h"

#include <algorithm>
#include <cmath>

#include "tree/Bipartition.h"
#include "tree/Constraint.h"
#include "tree/StaleMarker.h"
#include "tree/Tree.h"

namespace {

// `node` without children but `only`.
void MakeOnlyChild(TreeNode* node, TreeNode* only) {
  node->left = only;
  node->right = nullptr;
  only->anc = node;
  only->next = only->prev = nullptr;
}

// Two branches that become one when the node between them leaves; the sum is kept within
// maxBrlen like every other length.
double MergedLength(const TreeNode* a, const TreeNode* b) {
  return std::min(a->dlen + b->dlen, TreeSettings::maxBrlen);
}

constexpr double kMostLikelyNone = 0.999;

// The number of branches a branch-length mutation changes: binomial with N trials of
// probability meanBrlenMuts / N, drawn by inverse transform and redrawn while 0.
int DrawBranchCount(MoveContext& moves, int numBranches) {
  const double p = moves.settings.meanBrlenMuts / numBranches;
  // A mean of at least N changes every draw; a mean of 0 or less can never give a count
  // above 0, and conditioning on one gives the limit of small means, a single branch.
  if (p >= 1.0) return numBranches;
  if (!(p > 0.0)) return 1;
  // A count of 0 this likely would take a thousand redraws on average (for ever once it
  // rounds to 1); given a count above 0 it is then 1 in all but a few draws of ten thousand.
  const double probabilityOfNone = std::pow(1.0 - p, numBranches);
  if (probabilityOfNone > kMostLikelyNone) return 1;
  RandomSource& random = moves.random;
  const double ratio = p / (1.0 - p);
  for (;;) {
    const double u = random.Uniform();
    double probability = probabilityOfNone, cumulative = probability;
    int k = 0;
    // Rounding may leave the total a hair below u: the count then stops at N.
    while (cumulative < u && k < numBranches) {
      probability *= static_cast<double>(numBranches - k) / (k + 1) * ratio;
      ++k;
      cumulative += probability;
    }
    if (k > 0) return k;
  }
}

}  // namespace

void ScaleWholeTree(Tree& tree, double factor, StaleMarker* stale) {
  for (int i = 1; i < tree.numNodesTotal; ++i) {
    TreeNode* node = tree.Node(i);
    node->dlen = std::clamp(node->dlen * factor, TreeSettings::minBrlen, TreeSettings::maxBrlen);
  }
  if (stale != nullptr) stale->MakeAllHoldersStale(tree);
  tree.lnL = -1.0;
}

int BrlenMutate(MoveContext& moves, Tree& tree, StaleMarker* stale) {
  RandomSource& random = moves.random;
  const int numBranches = tree.numNodesTotal - 1;
  const double shape = moves.settings.gammaShapeBrlen;
  if (random.Uniform() < TreeSettings::defaultBrlen) {
    ScaleWholeTree(tree, random.GammaMultiplier(shape), stale);
    return numBranches;
  }
  const int k = DrawBranchCount(moves, numBranches);
  for (int i = 0; i < k; ++i) {
    TreeNode* node = tree.Node(random.UniformInt(numBranches) + 1);
    node->dlen *= random.GammaMultiplier(shape);
    if (stale != nullptr) stale->SweepStaleness(tree, node, nullptr);
    node->dlen = std::clamp(node->dlen, TreeSettings::minBrlen, TreeSettings::maxBrlen);
  }
  tree.lnL = -1.0;
  return k;
}

const std::vector<SwapCandidate>& GatherCandidates(
    MoveContext& moves, Tree& tree, int range, TreeNode* pruned, double freeBelow) {
  MutationScratch& s = moves.scratch;
  std::vector<SwapCandidate>& list = s.candidates;
  list.clear();
  list.reserve(static_cast<size_t>(tree.numNodesTotal));
  s.listed.assign(static_cast<size_t>(tree.numNodesTotal), 0);
  const auto add = [&](const TreeNode* node, int distance, bool inside) {
    if (node == nullptr || node == pruned || s.listed[static_cast<size_t>(node->nodeNum)]) return;
    s.listed[static_cast<size_t>(node->nodeNum)] = 1;
    SwapCandidate c;
    c.target = node->nodeNum;
    c.distance = distance;
    c.insideSubtree = inside;
    list.push_back(c);
  };
  // The branches one step from t's: outside the pruned subtree every branch that meets it;
  // inside only those further from the pruned branch.
  const auto neighbours = [&](const TreeNode* t, int d, bool inside) {
    if (!t->IsTip()) {
      add(t->left, d, inside);
      add(t->LastChild(), d, inside);
    }
    if (inside) {
      add(t->next, d, true);
      return;
    }
    if (t->next != nullptr) {
      add(t->next, d, false);
      add(t->next->next, d, false);
    }
    if (t->prev != nullptr) {
      add(t->prev, d, false);
      add(t->prev->prev, d, false);
    }
    if (t->anc != tree.root) add(t->anc, d, false);
  };
  const auto withinRange = [range](int distance) { return range < 0 || distance < range; };
  TreeNode* root = tree.root;
  // A step off a branch shorter than freeBelow costs nothing (but off those that would give
  // back the same tree): such a branch is no real step between two trees. The list is built
  // layer by layer, each layer of one distance closed over these free steps before the next
  // one is begun, so it stays in order of distance.
  const auto isFree = [&](const SwapCandidate& c) {
    return c.distance > 0 && tree.Node(c.target)->dlen < freeBelow;
  };
  const auto expand = [&](size_t first, bool inside) {
    for (size_t layer = first; layer < list.size();) {
      const int d = list[layer].distance;
      if (freeBelow > 0)
        for (size_t i = layer; i < list.size(); ++i)
          if (isFree(list[i])) neighbours(tree.Node(list[i].target), d, inside);
      const size_t end = list.size();
      if (!withinRange(d)) break;
      for (size_t i = layer; i < end; ++i)
        if (!isFree(list[i])) neighbours(tree.Node(list[i].target), d + 1, inside);
      layer = end;
    }
  };

  // Distance 0: the branches that meet the pruned one, which would give back the same tree.
  TreeNode* parent = pruned->anc;
  for (TreeNode* c = parent->left; c != nullptr; c = c->next) add(c, 0, false);
  add(parent != root ? parent : root->right, 0, false);
  expand(0, false);
  if (range != 1 && !pruned->IsTip()) {
    const size_t first = list.size();
    add(pruned->left, 0, true);
    add(pruned->LastChild(), 0, true);
    expand(first, true);
  }
  list.erase(std::remove_if(
                 list.begin(), list.end(), [](const SwapCandidate& c) { return c.distance == 0; }),
      list.end());

  tree.CalcBipartitions();
  tree.StandardizeBipartitions();
  for (const Constraint& constraint : moves.constraints.Items()) {
    if (list.empty()) break;
    list.erase(std::remove_if(list.begin(), list.end(),
                   [&](const SwapCandidate& c) {
                     return !ConstraintAllowsMove(tree, constraint, pruned, tree.Node(c.target));
                   }),
        list.end());
  }
  return list;
}

size_t ChooseCandidate(MoveContext& moves, Tree& tree, TreeNode* pruned,
    std::vector<SwapCandidate>& candidates, int range) {
  RandomSource& random = moves.random;
  const TreeSettings& settings = moves.settings;
  if ((settings.uniqueSwapBias == 1.0 && settings.distanceSwapBias == 0.0) || range < 0)
    return static_cast<size_t>(random.UniformInt(static_cast<int>(candidates.size())));
  SwapList& swaps = moves.swaps;
  double total = 0;
  for (SwapCandidate& c : candidates) {
    const Bipartition split = Bipartition::MoveSplit(tree.Node(c.target)->bipart, pruned->bipart);
    const SwapRecord* known = swaps.Find(split, pruned->nodeNum, c.target, c.distance);
    c.weight = known != nullptr ? std::pow(settings.uniqueSwapBias, known->count) : 1.0;
    // A distance bias of 0 switches distance weighting off, as it does when the other bias is
    // neutral (0^-k would be infinite).
    if (settings.distanceSwapBias != 0.0)
      c.weight *= std::pow(settings.distanceSwapBias, -(c.distance - 1));
    total += c.weight;
  }
  double cumulative = 0;
  for (SwapCandidate& c : candidates) {
    cumulative += c.weight / total;
    c.cumulative = cumulative;
  }
  const double u = random.Uniform();
  size_t chosen = candidates.size() - 1;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].cumulative > u) {
      chosen = i;
      break;
    }
  const SwapCandidate& c = candidates[chosen];
  swaps.Add(Bipartition::MoveSplit(tree.Node(c.target)->bipart, pruned->bipart), pruned->nodeNum,
      c.target, c.distance);
  return chosen;
}

MovedRegion SPRMove(
    Tree& tree, TreeNode* pruned, const SwapCandidate& candidate, StaleMarker* stale) {
  TreeNode* root = tree.root;
  TreeNode* target = tree.Node(candidate.target);
  TreeNode* connector = pruned->anc;
  TreeNode* other;  // the node whose branch absorbs the connector's
  if (connector != root) {
    other = connector->left == pruned ? connector->LastChild() : connector->left;
    if (stale != nullptr) stale->SweepStaleness(tree, pruned, nullptr);
    tree.ReplaceNode(connector, other);
    other->dlen = MergedLength(other, connector);
  } else {
    // At the root the connector is another root child, which is dissolved so that the root
    // keeps three children.
    connector = nullptr;
    for (TreeNode* c : {root->left, root->left->next, root->right})
      if (connector == nullptr && c != pruned && !c->IsTip()) connector = c;
    if (connector == nullptr) return MovedRegion();
    if (stale != nullptr) {
      stale->SweepStaleness(tree, pruned, nullptr);
      stale->MakeNodeHoldersStale(root);
    }
    Tree::RemoveChild(root, pruned);
    other = connector == root->right ? root->left : root->right;
    other->dlen = MergedLength(other, connector);
    TreeNode* last = connector->right;
    tree.ReplaceNode(connector, connector->left);
    Tree::AddChild(root, last);
  }
  if (stale != nullptr) stale->MakeNodeHoldersStale(connector);
  MakeOnlyChild(connector, pruned);

  tree.ReplaceNode(target, connector);
  target->attached = true;
  Tree::AddChild(connector, target);
  const double length = target->dlen;
  if (length / 2 > TreeSettings::minBrlen) {
    connector->dlen = length / 2;
    target->dlen = length - length / 2;
  } else {
    connector->dlen = target->dlen = TreeSettings::minBrlen;
  }

  if (stale != nullptr) stale->SweepStaleness(tree, connector, pruned);
  return MovedRegion{candidate.distance, connector, candidate.distance >= 2 ? other : nullptr};
}

MovedRegion SubtreeRerootMove(MoveContext& moves, Tree& tree, TreeNode* pruned,
    const SwapCandidate& candidate, StaleMarker* stale) {
  TreeNode* target = tree.Node(candidate.target);
  TreeNode* first = pruned->left;
  TreeNode* last = pruned->right;
  if (stale != nullptr) {
    stale->SweepStaleness(tree, first, nullptr);
    stale->SweepStaleness(tree, last, nullptr);
  }
  // The detached subtree hangs provisionally from its internal top child, which takes the
  // other child (over both branches) as a third child.
  TreeNode* top = first->IsTip() ? last : first;
  TreeNode* end = top == first ? last : first;
  end->dlen = MergedLength(first, last);
  Tree::RemoveChild(pruned, first);
  Tree::RemoveChild(pruned, last);
  Tree::AddChild(top, end);
  if (stale != nullptr) stale->MakeNodeHoldersStale(top);

  // Re-root the detached subtree at the target's parent: every link on the way from there up
  // to the top turns round, and each branch keeps its length, now carried by the former
  // parent.
  TreeNode* newTop = target->anc;
  std::vector<TreeNode*>& path = moves.scratch.path;
  path.clear();
  for (TreeNode* nd = newTop; nd != top; nd = nd->anc) path.push_back(nd);
  TreeNode* upper = top;
  for (size_t i = path.size(); i-- > 0;) {
    TreeNode* lower = path[i];
    Tree::RemoveChild(upper, lower);
    Tree::AddChild(lower, upper);
    upper->dlen = lower->dlen;
    upper = lower;
  }

  const double half = std::max(TreeSettings::minBrlen, target->dlen / 2);
  Tree::RemoveChild(newTop, target);
  Tree::AddChild(pruned, newTop);
  Tree::AddChild(pruned, target);
  newTop->dlen = target->dlen = half;

  if (stale != nullptr)
    for (TreeNode* nd : {target, pruned, top, end}) stale->SweepStaleness(tree, nd, nullptr);
  return MovedRegion{-candidate.distance, pruned, candidate.distance >= 2 ? end : nullptr};
}

MovedRegion TopologyMutate(MoveContext& moves, Tree& tree, int range, StaleMarker* stale) {
  RandomSource& random = moves.random;
  MutationScratch& s = moves.scratch;
  const int numBranches = tree.numNodesTotal - 1;
  s.exhausted.assign(static_cast<size_t>(tree.numNodesTotal), 0);
  int numExhausted = 0;
  for (;;) {
    // A node without targets is drawn again like any other, so that the draws do not depend
    // on what was learnt; once every node is known to have none, no move exists.
    TreeNode* pruned;
    for (;;) {
      if (numExhausted == numBranches) return MovedRegion();
      pruned = tree.Node(random.UniformInt(numBranches) + 1);
      unsigned char& empty = s.exhausted[static_cast<size_t>(pruned->nodeNum)];
      if (empty) continue;
      if (!GatherCandidates(moves, tree, range, pruned).empty()) break;
      empty = 1;
      ++numExhausted;
    }

    const SwapCandidate candidate =
        s.candidates[ChooseCandidate(moves, tree, pruned, s.candidates, range)];
    const MovedRegion moved = candidate.insideSubtree
                                  ? SubtreeRerootMove(moves, tree, pruned, candidate, stale)
                                  : SPRMove(tree, pruned, candidate, stale);
    if (moved.distance == 0) continue;
    tree.CalcBipartitions();
    tree.StandardizeBipartitions();
    return moved;
  }
}
