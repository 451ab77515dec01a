#include "tree/StepwiseAddition.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "base/ErrorException.h"
#include "data/HKYData.h"
#include "tree/Bipartition.h"
#include "tree/Constraint.h"
#include "tree/Tree.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

namespace {

using Code = uint8_t;  // a set of bases: A 1, C 2, G 4, T 8

constexpr Code kAllStates = 15;
// Patterns are padded to whole blocks with a code that never costs a step, so that scoring a
// branch can give up after any block once the branch is already worse than the best.
constexpr int kBlock = 64;

Code CodeOf(unsigned char datum) {
  // A cell never written (255) or an empty set would be no base at all: treat as missing.
  const Code code = datum & kAllStates;
  return code == 0 ? kAllStates : code;
}

// Fitch's set above two subtrees, pattern by pattern: the bases they share, or all bases of
// either where they share none. Returns whether `out` changed, so that updates of the sets
// stop spreading where nothing moved.
bool Combine(const Code* __restrict a, const Code* __restrict b, Code* __restrict out, int n) {
  unsigned changed = 0;
  for (int p = 0; p < n; ++p) {
    const Code both = a[p] & b[p];
    const Code set = both != 0 ? both : static_cast<Code>(a[p] | b[p]);
    changed |= static_cast<unsigned>(set ^ out[p]);
    out[p] = set;
  }
  return changed != 0;
}

// Grows a tree by parsimony stepwise addition with Fitch sets kept for both directions of
// every branch: `down` of a node is the set of its subtree, `up` the set of everything else
// seen from its parent, and `edge` Fitch's set of the two, the set of the branch above the
// node. Adding a tip on that branch costs one step (times the pattern's weight) exactly where
// the tip's code misses edge(x); after each addition only the sets that actually change are
// recomputed, so that nearly all the time goes into scoring the branches.
class StepwiseBuilder {
 public:
  StepwiseBuilder(Tree& built, RandomSource& random, const ConstraintList& constraints);
  int64_t Build();

 private:
  size_t Offset(const TreeNode* node) const {
    return static_cast<size_t>(node->nodeNum) * static_cast<size_t>(stride);
  }
  Code* Down(const TreeNode* node) { return down.data() + Offset(node); }
  Code* Up(const TreeNode* node) { return up.data() + Offset(node); }
  const Code* Down(const TreeNode* node) const { return down.data() + Offset(node); }
  const Code* Up(const TreeNode* node) const { return up.data() + Offset(node); }
  const Code* Edge(const TreeNode* node) const { return edge.data() + Offset(node); }
  void RefreshEdge(const TreeNode* node) {
    Combine(Down(node), Up(node), edge.data() + Offset(node), stride);
  }

  // The three first taxa hang from the root; returns their steps.
  int64_t StartWithRootChildren();
  // The steps that `tip` would add on the branch above `node`; once the count exceeds
  // `bound` it stops and returns some value above `bound`.
  int64_t InsertionCost(const TreeNode* node, const Code* tip, int64_t bound) const;
  // The cheapest branch for `tip` among those the test allows (all without one), a tie drawn
  // at random; sets `steps` to its cost.
  TreeNode* ChooseBranch(const TreeNode* tip, const PlacementTest* test, int64_t& steps);
  // Brings every set up to date after a tip was attached through `connector`.
  void UpdateSets(TreeNode* connector);
  // Recomputes up(node) from its parent's side, and edge(node) when it changed; returns
  // whether it changed.
  bool RecomputeUp(const TreeNode* node);
  // up(node) changed: recompute the up sets below it, as far as they change.
  void SpreadDown(TreeNode* node);

  Tree& tree;
  RandomSource& random;
  const ConstraintList& constraints;
  int stride = 0;  // patterns per set, padded to whole blocks
  std::vector<Code> down, up, edge;
  std::vector<int32_t> weight;
  std::vector<TreeNode*> pending;
  std::vector<TreeNode*> ties;
};

StepwiseBuilder::StepwiseBuilder(
    Tree& built, RandomSource& randomSource, const ConstraintList& constraintList)
    : tree(built), random(randomSource), constraints(constraintList) {
  const HKYData& data = tree.Data();
  const int nTax = data.NTax();
  // A pattern whose codes all share a base costs nothing on any tree, nor does one of weight
  // 0 (a bootstrap replicate); leaving them out changes no choice and no count.
  std::vector<int> kept;
  for (int p = 0; p < data.NChar(); ++p) {
    if (data.Count(p) <= 0) continue;
    Code shared = kAllStates;
    for (int t = 0; t < nTax; ++t) shared &= CodeOf(data.Datum(t, p));
    if (shared == 0) kept.push_back(p);
  }
  // Heavy patterns first: a branch's count then passes the best one sooner.
  std::stable_sort(
      kept.begin(), kept.end(), [&data](int a, int b) { return data.Count(a) > data.Count(b); });
  const int numKept = static_cast<int>(kept.size());
  stride = std::max(kBlock, (numKept + kBlock - 1) / kBlock * kBlock);
  const size_t cells = tree.allNodes.size() * static_cast<size_t>(stride);
  down.assign(cells, kAllStates);
  up.assign(cells, kAllStates);
  edge.assign(cells, kAllStates);
  weight.assign(static_cast<size_t>(stride), 0);
  for (int i = 0; i < numKept; ++i) {
    weight[static_cast<size_t>(i)] = data.Count(kept[static_cast<size_t>(i)]);
    for (int t = 1; t <= nTax; ++t)
      Down(tree.Node(t))[i] = CodeOf(data.Datum(t - 1, kept[static_cast<size_t>(i)]));
  }
  pending.reserve(tree.allNodes.size());
  ties.reserve(tree.allNodes.size());
}

int64_t StepwiseBuilder::Build() {
  const int n = tree.numTipsTotal;
  std::vector<int> remaining(static_cast<size_t>(n));
  for (int t = 1; t <= n; ++t) remaining[static_cast<size_t>(t - 1)] = t;
  const bool constrained = !constraints.Empty();
  Bipartition taxaAdded(n);
  int64_t steps = 0;
  for (int i = 0; i < n; ++i) {
    // The taxon is drawn as for a random tree; a tie between branches draws once more.
    const size_t pick = static_cast<size_t>(random.UniformInt(static_cast<int>(remaining.size())));
    const int taxon = remaining[pick];
    remaining[pick] = remaining.back();
    remaining.pop_back();
    if (constrained) taxaAdded.AddTaxon(taxon);
    if (i < 3) {
      tree.AttachTaxon(taxon, nullptr, 0.0);
      if (i == 2) steps = StartWithRootChildren();
      continue;
    }
    TreeNode* tip = tree.Node(taxon);
    int64_t added = 0;
    TreeNode* branch = nullptr;
    if (constrained) {
      tree.CalcBipartitions();
      tree.StandardizeBipartitions();
      tip->bipart.SetTip(taxon);
      tip->bipart.Standardize();
      const PlacementTest test(constraints, tree, tip, taxaAdded);
      branch = ChooseBranch(tip, &test, added);
    } else {
      branch = ChooseBranch(tip, nullptr, added);
    }
    if (branch == nullptr)
      throw ErrorException(
          "No branch of the partial stepwise-addition tree can take taxon %d (%s) without "
          "breaking a constraint!",
          taxon, tree.Data().TaxonLabel(taxon - 1).c_str());
    steps += added;
    UpdateSets(tree.AttachTaxon(taxon, branch, TreeSettings::defaultBrlen));
  }
  return steps;
}

int64_t StepwiseBuilder::StartWithRootChildren() {
  TreeNode* a = tree.root->left;
  TreeNode* b = a->next;
  TreeNode* c = b->next;
  Combine(Down(b), Down(c), Up(a), stride);
  Combine(Down(a), Down(c), Up(b), stride);
  Combine(Down(a), Down(b), Up(c), stride);
  for (const TreeNode* x : {a, b, c}) RefreshEdge(x);
  // Rooted on the branch above c: one step where a and b share nothing, one more where c
  // misses their set.
  int64_t steps = 0;
  const Code *da = Down(a), *db = Down(b), *dc = Down(c), *uc = Up(c);
  for (int p = 0; p < stride; ++p) {
    if ((da[p] & db[p]) == 0) steps += weight[static_cast<size_t>(p)];
    if ((uc[p] & dc[p]) == 0) steps += weight[static_cast<size_t>(p)];
  }
  return steps;
}

int64_t StepwiseBuilder::InsertionCost(const TreeNode* node, const Code* tip, int64_t bound) const {
  const Code* __restrict e = Edge(node);
  const int32_t* __restrict w = weight.data();
  int64_t cost = 0;
  for (int start = 0; start < stride; start += kBlock) {
    // A block's weights sum to at most the data's number of sites, an int.
    int32_t blockCost = 0;
    for (int p = start; p < start + kBlock; ++p) {
      // Multiplied rather than chosen, which the compiler turns into vector code.
      const int32_t miss = (e[p] & tip[p]) == 0;
      blockCost += miss * w[p];
    }
    cost += blockCost;
    if (cost > bound) break;
  }
  return cost;
}

TreeNode* StepwiseBuilder::ChooseBranch(
    const TreeNode* tip, const PlacementTest* test, int64_t& steps) {
  const Code* codes = Down(tip);
  int64_t best = std::numeric_limits<int64_t>::max();
  ties.clear();
  // Node-number order, so that the list of ties, and the one drawn, follows from the seed.
  for (size_t i = 1; i < tree.allNodes.size(); ++i) {
    TreeNode* node = tree.allNodes[i].get();
    if (!node->attached || (test != nullptr && !test->Allows(node))) continue;
    const int64_t cost = InsertionCost(node, codes, best);
    if (cost > best) continue;
    if (cost < best) {
      best = cost;
      ties.clear();
    }
    ties.push_back(node);
  }
  if (ties.empty()) return nullptr;
  steps = best;
  if (ties.size() == 1) return ties[0];
  return ties[static_cast<size_t>(random.UniformInt(static_cast<int>(ties.size())))];
}

bool StepwiseBuilder::RecomputeUp(const TreeNode* node) {
  const TreeNode* parent = node->anc;
  if (parent == tree.root) {
    // Seen from a child of the root, the rest is the root's two other subtrees.
    const TreeNode* first = nullptr;
    const TreeNode* second = nullptr;
    for (const TreeNode* c = parent->left; c != nullptr; c = c->next) {
      if (c == node) continue;
      if (first == nullptr)
        first = c;
      else
        second = c;
    }
    if (!Combine(Down(first), Down(second), Up(node), stride)) return false;
  } else {
    const TreeNode* sibling = node == parent->left ? parent->right : parent->left;
    if (!Combine(Up(parent), Down(sibling), Up(node), stride)) return false;
  }
  RefreshEdge(node);
  return true;
}

void StepwiseBuilder::SpreadDown(TreeNode* node) {
  pending.clear();
  pending.push_back(node);
  while (!pending.empty()) {
    const TreeNode* x = pending.back();
    pending.pop_back();
    for (TreeNode* c = x->left; c != nullptr; c = c->next)
      if (RecomputeUp(c)) pending.push_back(c);
  }
}

void StepwiseBuilder::UpdateSets(TreeNode* connector) {
  TreeNode* tip = connector->left;
  TreeNode* below = connector->right;
  // The connector's outside is the old outside of the node it displaced.
  std::memcpy(Up(connector), Up(below), static_cast<size_t>(stride));
  Combine(Down(tip), Down(below), Down(connector), stride);
  Combine(Up(connector), Down(below), Up(tip), stride);
  RefreshEdge(connector);
  RefreshEdge(tip);
  if (Combine(Up(connector), Down(tip), Up(below), stride)) {
    RefreshEdge(below);
    SpreadDown(below);
  }
  // Up the path to the root only the down sets change, and only until one stays as it was;
  // every node hanging off that stretch of the path sees a new outside.
  const TreeNode* child = connector;
  TreeNode* node = connector->anc;
  for (;;) {
    if (node == tree.root) {
      for (TreeNode* c = node->left; c != nullptr; c = c->next)
        if (c != child && RecomputeUp(c)) SpreadDown(c);
      return;
    }
    TreeNode* sibling = child == node->left ? node->right : node->left;
    if (RecomputeUp(sibling)) SpreadDown(sibling);
    if (!Combine(Down(node->left), Down(node->right), Down(node), stride)) return;
    RefreshEdge(node);
    child = node;
    node = node->anc;
  }
}

}  // namespace

int64_t BuildStepwiseTree(Tree& tree, RandomSource& random, const ConstraintList& constraints) {
  StepwiseBuilder builder(tree, random, constraints);
  return builder.Build();
}
