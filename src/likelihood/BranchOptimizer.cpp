#include "likelihood/BranchOptimizer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/ErrorException.h"
#include "base/FailureCode.h"
#include "data/HKYData.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Evaluation.h"
#include "likelihood/Kernels.h"
#include "likelihood/LikelihoodContext.h"
#include "model/Model.h"
#include "tree/Tree.h"
#include "tree/TreeMutations.h"
#include "tree/TreeSettings.h"

namespace {

// Where users are asked to report what should never happen.
constexpr const char* kContact = "the project's issue tracker";
constexpr int kMaxNewtonSteps = 50;
// Local optimisation reaches this many branches in each direction from a change.
constexpr int kLocalRange = 10;

// Keeps the parent-side array from being reclaimed while the node's own side is computed,
// whatever the memory level; restores the holder's own flag afterwards (also when a failure
// unwinds the computation).
class HolderPin {
 public:
  HolderPin(CondLikePool& pool, int index) : holder(&pool.Holder(index)) {
    wasReserved = holder->tempReserved;
    holder->tempReserved = true;
  }
  ~HolderPin() { holder->tempReserved = wasReserved; }
  HolderPin(const HolderPin&) = delete;
  HolderPin& operator=(const HolderPin&) = delete;

 private:
  CondLikeHolder* holder;
  bool wasReserved = false;
};

bool Marked(const LikelihoodContext& lc, const TreeNode* node) {
  return lc.branch.marks[static_cast<size_t>(node->nodeNum)] != 0;
}
void Mark(LikelihoodContext& lc, const TreeNode* node) {
  lc.branch.marks[static_cast<size_t>(node->nodeNum)] = 1;
}

void ClearMarks(LikelihoodContext& lc, const Tree& tree) {
  std::vector<unsigned char>& marks = lc.branch.marks;
  if (static_cast<int>(marks.size()) < tree.numNodesTotal)
    throw ErrorException(
        "Internal error: branch-length optimisation was set up for %d nodes, the tree has %d.",
        static_cast<int>(marks.size()), tree.numNodesTotal);
  std::fill(marks.begin(), marks.end(), 0);
}

void ClearTempIfTight(LikelihoodContext& lc, Tree& tree) {
  CondLikePool& pool = lc.pool;
  if (pool.MemLevel() > 1) pool.ClearTempReservations(tree);
}

// The exponential factors of the branch's current length in the context's work arrays.
EigenFactors FactorsAt(BranchScratch& c, Model& model, double length) {
  model.CalcEigenExponentials(
      length, c.eigenFactors[0].data(), c.eigenFactors[1].data(), c.eigenFactors[2].data());
  EigenFactors factors;
  factors.e = c.eigenFactors[0].data();
  factors.d1 = c.eigenFactors[1].data();
  factors.d2 = c.eigenFactors[2].data();
  return factors;
}

// The derivatives at the branch's current length from the buffer GetDerivs built for it.
BranchDerivatives BufferedDerivs(LikelihoodContext& lc, Tree& tree, TreeNode* node) {
  BranchScratch& c = lc.branch;
  const BranchDerivs d = BranchBufferDerivs(lc.numPatterns, lc.numRates, c.branchBuffer.data(),
      FactorsAt(c, *tree.mod, node->dlen), lc.data->Counts().data());
  BranchDerivatives result;
  result.d1 = d.d1;
  result.d2 = d.d2;
  return result;
}

// GetDerivs with recovery from the pool's failure codes, so that one branch's iteration
// goes on after values fell out of range or no array could be reclaimed.
BranchDerivatives DerivsWithRecovery(LikelihoodContext& lc, Tree& tree, TreeNode* node,
    double vStart, const NewtonBracket& bracket) {
  CondLikePool& pool = lc.pool;
  bool reclaimFailed = false;
  for (;;) {
    try {
      return GetDerivs(lc, tree, node);
    } catch (const FailureCode& failure) {
      // A reclaim failure first gives back the arrays around this branch. A second one in a
      // row means that those were not enough, and retrying the same way would never end: it
      // is then recovered from like values out of range, from nothing, which ends the run
      // once rescaling cannot be made more frequent.
      if (failure.code == Failure::kNothingToReclaim && !reclaimFailed) {
        reclaimFailed = true;
        pool.SweepStaleness(tree, node, nullptr);
        continue;
      }
      reclaimFailed = false;
      if (RescaleMoreOften(lc, tree) < 2)
        throw ErrorException(
            "Problem with rescaling in branchlength optimization.  Please report this error to "
            "%s.\nDetails: nd=%d init=%f cur=%f prev=%f iter=%d neg=%d",
            kContact, node->nodeNum, vStart, node->dlen, node->dlen, bracket.iteration,
            bracket.negCount);
    }
  }
}

}  // namespace

BranchDerivatives GetDerivs(LikelihoodContext& lc, Tree& tree, TreeNode* node) {
  BranchScratch& c = lc.branch;
  if (lc.data != &tree.Data() || tree.mod == nullptr || tree.mod->NRateCats() != lc.numRates)
    throw ErrorException(
        "Internal error: branch-length optimisation is not set up for this tree and model.");
  Model& model = *tree.mod;

  // The parent side: what lies beyond the branch, seen from the node.
  TreeNode* parent = node->anc;
  CondLikeArray* a;
  int aHolder;
  if (node == parent->left) {
    a = GetClaUpLeft(lc, tree, parent, true);
    aHolder = parent->claIndexUL;
  } else if (node == parent->right) {
    a = GetClaUpRight(lc, tree, parent, true);
    aHolder = parent->claIndexUR;
  } else {  // the root's middle child
    a = GetClaDown(lc, tree, parent, true);
    aHolder = parent->claIndexDown;
  }
  HolderPin pin(lc.pool, aHolder);
  CondLikeArray* b = node->IsTip() ? nullptr : GetClaDown(lc, tree, node, true);

  SiteTerms terms;
  terms.freqs = model.StateFreqs();
  terms.rateWeights = model.RateProbs();
  terms.patternCounts = lc.data->Counts().data();
  terms.lastConstant = lc.data->LastConstant();
  terms.constantMasks = lc.tips.constantStates.data();
  terms.pinv = model.IncludesInvariantSites() ? model.PropInvar() : 0.0;
  BranchDerivs d;
  if (b != nullptr) {
    const double *u, *uInv;
    model.EigenBasis(u, uInv);
    d = BuildBranchBuffer(lc.numPatterns, lc.numRates, a->values.get(), a->underflows.get(),
        b->values.get(), b->underflows.get(), u, uInv, FactorsAt(c, model, node->dlen), terms,
        c.branchBuffer.data());
  } else {
    // A tip's side is a table lookup per pattern, so the direct sums cost less than building
    // a buffer would (which needs a product per pattern and category) unless a branch takes
    // more than about five steps, which few do.
    const TransitionCache& tables = c.derivativeTables;
    const int slot = c.derivativeTables.Find(model, node->dlen, -1);
    d = BranchDerivsTip(lc.numPatterns, lc.numRates, a->values.get(), a->underflows.get(),
        lc.tips.byTaxon[static_cast<size_t>(node->nodeNum)].data(), tables.DerivativeTable(slot, 0),
        tables.DerivativeTable(slot, 1), tables.DerivativeTable(slot, 2), terms);
  }
  BranchDerivatives result;
  result.d1 = d.d1;
  result.d2 = d.d2;
  return result;
}

NewtonBracket::NewtonBracket() : lo(TreeSettings::minBrlen), hi(TreeSettings::maxBrlen) {}

NewtonStep NextBranchLength(
    NewtonBracket& bracket, double v, double d1, double d2, double precision) {
  constexpr double minBrlen = TreeSettings::minBrlen, maxBrlen = TreeSettings::maxBrlen;
  // The gain a quadratic through the current derivatives promises for a step to x.
  const auto quadratic = [&](double x) {
    const double dx = x - v;
    return dx * d1 + 0.5 * dx * dx * d2;
  };
  NewtonStep step;
  step.stop = true;
  const double delta = -d1 / d2;
  double est = delta * d1 + 0.5 * delta * delta * d2;
  if (d1 > 0 && bracket.lo < v) bracket.lo = v;
  if (d1 <= 0 && bracket.hi > v) bracket.hi = v;

  // Derivatives that are not numbers keep the length, so that the step limit reports them.
  double next = v;
  if (d2 < 0) {
    if (est < precision) return step;
    next = v + delta;
    if (next < bracket.lo) {
      ++bracket.negCount;
      if (bracket.lo == minBrlen) {
        est = quadratic(minBrlen);
        if (est < precision) return step;
        next = minBrlen;
        // The first overshoot below the floor is often only the quadratic failing far from
        // the optimum: shorten by a factor first, and go to the floor only if asked again.
        if (bracket.negCount == 1 && v > 0.0001) {
          next = v < 0.005 ? 0.0001 : v < 0.05 ? v * 0.1 : v * 0.25;
          est = quadratic(next);
        }
      } else {
        next = (v + bracket.lo) / 2;
        est = quadratic(next);
        if (est < precision) return step;
      }
    } else if (next > bracket.hi) {
      next = bracket.hi == maxBrlen ? maxBrlen : (v + bracket.hi) / 2;
      est = quadratic(next);
      if (est < precision) return step;
    }
    step.gain = est;
  } else {
    // Not concave here: Newton would step the wrong way, so move by factors towards the side
    // the slope points to, within the bracket.
    if (std::fabs(d1) < 1) return step;
    if (d1 > 0) {
      if (bracket.hi == maxBrlen)
        next = v >= 0.1 ? std::min(2 * v, maxBrlen) : maxBrlen * v;
      else
        next = (bracket.hi + v) / 2;
      if (bracket.iteration > 0 && quadratic(next) < precision) return step;
    } else if (d1 < 0) {
      if (bracket.lo == minBrlen)
        next = v <= 0.0001 ? minBrlen : v <= 0.005 ? 0.0001 : v <= 0.05 ? v * 0.1 : v * 0.25;
      else
        next = (v + bracket.lo) / 2;
      if ((bracket.iteration > 0 || next == minBrlen) && quadratic(next) < precision) return step;
    }
    step.gain = precision;
  }
  step.stop = false;
  step.length = next;
  return step;
}

double OptimizeBranch(LikelihoodContext& lc, Tree& tree, TreeNode* node, double precision) {
  if (lc.poll) lc.poll();
  CondLikePool& pool = lc.pool;
  ++lc.counts.branches;
  const double vStart = node->dlen;
  NewtonBracket bracket;
  double gain = 0;
  for (;;) {
    // The first step on an internal branch builds its buffer; the others need nothing else.
    const BranchDerivatives d = bracket.iteration == 0 || node->IsTip()
                                    ? DerivsWithRecovery(lc, tree, node, vStart, bracket)
                                    : BufferedDerivs(lc, tree, node);
    const NewtonStep step = NextBranchLength(bracket, node->dlen, d.d1, d.d2, precision);
    if (step.stop) break;
    gain += step.gain;
    node->dlen = step.length;
    // Only the arrays that see this branch go stale; the two the next step reads (the parent
    // side and the node's own subtree) do not, so further steps recompute nothing.
    pool.SweepStaleness(tree, node, nullptr);
    ++lc.counts.newtonSteps;
    if (++bracket.iteration > kMaxNewtonSteps)
      throw ErrorException(
          "Problem with branchlength optimization.  Please report this error to %s.\nDetails: "
          "nd=%d init=%f cur=%f prev=%f d1=%f d2=%f neg=%d",
          kContact, node->nodeNum, vStart, node->dlen, node->dlen, d.d1, d.d2, bracket.negCount);
  }
  tree.lnL = -1.0;
  return gain;
}

double OptimizeBranchesDown(LikelihoodContext& lc, Tree& tree, TreeNode* node, int range,
    bool single, bool alwaysDescend, double precision) {
  double gain = 0;
  if (!Marked(lc, node)) {
    Mark(lc, node);
    gain = OptimizeBranch(lc, tree, node, precision);
  }
  double total = gain;
  if (gain >= precision) lc.branch.revisit.push_back(node);
  if (!node->IsTip() && range > 1 && (gain >= precision || alwaysDescend))
    total += OptimizeBranchesDown(lc, tree, node->left, range - 1, false, alwaysDescend, precision);
  if (!single && node->next != nullptr && !Marked(lc, node->next))
    total += OptimizeBranchesDown(lc, tree, node->next, range, false, alwaysDescend, precision);
  ClearTempIfTight(lc, tree);
  return total;
}

double OptimizeAllBranches(LikelihoodContext& lc, Tree& tree, double precision) {
  ClearMarks(lc, tree);
  // Taken before any branch changes; the topology stays as it is anyway.
  TreeNode* const children[] = {tree.root->left, tree.root->left->next, tree.root->right};
  double total = 0;
  for (TreeNode* child : children)
    total += OptimizeBranchesDown(lc, tree, child, tree.numNodesTotal, true, true, precision);
  return total;
}

double OptimizeBranchesUp(LikelihoodContext& lc, Tree& tree, TreeNode* node, TreeNode* from,
    TreeNode* stopNode, int range, double precision) {
  double gain = 0;
  if (!Marked(lc, node)) {
    Mark(lc, node);
    gain = OptimizeBranch(lc, tree, node, precision);
  }
  double total = gain;
  if (node == stopNode) return total;
  if (gain >= precision) lc.branch.revisit.push_back(node);

  TreeNode* other = node->left == from ? node->LastChild() : node->left;
  if (range >= 2 && !Marked(lc, other))
    total += OptimizeBranchesDown(lc, tree, other, range, other == node->left, false, precision);

  TreeNode* parent = node->anc;
  if (parent != tree.root) {
    if (range > 1 && gain >= precision && !Marked(lc, parent))
      total += OptimizeBranchesUp(lc, tree, parent, node, stopNode, range - 1, precision);
  } else if (range > 1 && gain >= precision) {
    TreeNode* const beside[] = {node->next != nullptr ? node->next : parent->left,
        node->prev != nullptr ? node->prev : parent->right};
    for (TreeNode* sibling : beside)
      if (!Marked(lc, sibling))
        total += OptimizeBranchesDown(lc, tree, sibling, range - 1, true, false, precision);
  }
  ClearTempIfTight(lc, tree);
  return total;
}

void OptimizeBranchesAroundMove(LikelihoodContext& lc, Tree& tree, TreeNode* connector,
    TreeNode* cutNode, double precision, double bestScore) {
  std::vector<TreeNode*>& revisit = lc.branch.revisit;
  revisit.clear();
  ClearMarks(lc, tree);
  TreeNode* root = tree.root;

  // The three branches that meet at the attachment point.
  for (TreeNode* nd : {connector->left, connector, connector->LastChild()}) {
    Mark(lc, nd);
    OptimizeBranch(lc, tree, nd, precision);
    lc.branch.revisit.push_back(nd);
  }
  double cutGain = 0;
  TreeNode* scoringNode = connector;
  if (cutNode != nullptr) {
    if (!Marked(lc, cutNode)) {
      Mark(lc, cutNode);
      cutGain = OptimizeBranch(lc, tree, cutNode, precision);
    }
    if (cutGain > 0) lc.branch.revisit.push_back(cutNode);
    scoringNode = cutNode->anc != nullptr ? cutNode->anc : root;
  }
  Score(lc, tree, scoringNode->nodeNum);
  // A tree this far below the best is not worth the rest; it leaves scored all the same.
  if (bestScore - lc.treeRejectionThreshold > tree.lnL) return;

  for (TreeNode* below : {connector->LastChild(), connector->left})
    if (!below->IsTip() && !Marked(lc, below->left))
      OptimizeBranchesDown(lc, tree, below->left, kLocalRange, false, false, precision);

  TreeNode* up = connector->anc;
  if (up == root || Marked(lc, up)) {
    for (TreeNode* child = root->left; child != nullptr; child = child->next)
      if (child != connector && !Marked(lc, child))
        OptimizeBranchesDown(lc, tree, child, kLocalRange, true, false, precision);
  } else {
    OptimizeBranchesUp(lc, tree, up, connector, nullptr, kLocalRange, precision);
  }

  if (cutNode != nullptr && cutGain > 0) {
    if (!cutNode->IsTip())
      for (TreeNode* child : {cutNode->LastChild(), cutNode->left})
        if (!Marked(lc, child))
          OptimizeBranchesDown(lc, tree, child, kLocalRange, true, false, precision);
    if (cutNode != root) {
      if (cutNode->anc == root) {
        for (TreeNode* child = root->left; child != nullptr; child = child->next)
          if (child != cutNode && !Marked(lc, child))
            OptimizeBranchesDown(lc, tree, child, kLocalRange, true, false, precision);
      } else {
        OptimizeBranchesUp(lc, tree, cutNode->anc, cutNode, nullptr, kLocalRange, precision);
      }
    }
  }

  // Branches that still gained are revisited until none does. The last one revisited is
  // where arrays are freshest, so the final score is taken next to it.
  TreeNode* finalPoint = scoringNode;
  while (!revisit.empty()) {
    for (size_t i = 0; i < revisit.size();) {
      TreeNode* nd = revisit[i];
      finalPoint = nd;
      if (OptimizeBranch(lc, tree, nd, precision) > precision)
        ++i;
      else
        revisit.erase(revisit.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  Score(lc, tree, finalPoint->anc != nullptr ? finalPoint->anc->nodeNum : 0);
}

constexpr int kMaxScaleSteps = 5000;

// A score after a change of every branch, whose arrays the next such change throws away.
void ScoreAllChanged(LikelihoodContext& lc, Tree& tree) {
  if (!ScoreWithoutArrays(lc, tree)) Score(lc, tree, 0);
}

double OptimizeTreeScale(LikelihoodContext& lc, Tree& tree, double precision) {
  // The steps of the finite differences: x 1.0001 and x 0.9999, each undone by its inverse.
  constexpr double kUp = 1.0001, kUndoUp = 0.9999000099990001;
  constexpr double kDown = 0.9999, kUndoDown = 1.000100010001;
  constexpr double kStep = 0.0001;
  CondLikePool& pool = lc.pool;
  Score(lc, tree, 0);
  const double start = tree.lnL;
  double current = start, lastGain = 9999.9;
  // Few informative sites make the likelihood flat in the scale: larger steps then.
  const bool fewInformative = tree.Data().NInformative() <= 500;
  // Each step moves the scale by at least 1 %, so the lengths reach a bound of their range
  // (which ends the change) long before this many steps; a likelihood flat in the scale (no
  // data weight at all) would otherwise step for ever.
  for (int iteration = 0; iteration < kMaxScaleSteps; ++iteration) {
    ScaleWholeTree(tree, kUp, &pool);
    ScoreAllChanged(lc, tree);
    const double up = tree.lnL;
    ScaleWholeTree(tree, kUndoUp, &pool);
    ScaleWholeTree(tree, kDown, &pool);
    ScoreAllChanged(lc, tree);
    const double down = tree.lnL;
    ScaleWholeTree(tree, kUndoDown, &pool);
    const double forward = (up - current) / kStep, backward = (down - current) / -kStep;
    const double d1 = (forward + backward) / 2, d2 = (forward - backward) / kStep;
    const double step = -d1 / d2;
    if (d2 < 0 && (std::fabs(step) < 0.01 || precision > lastGain)) break;
    if (d1 == 0 && d2 == 0) break;  // flat: no scale is better than this one
    double factor;
    if (d2 < 0)
      factor = std::max(1 + step, 0.95);
    else if (fewInformative)
      factor = d1 > 0 ? 1.05 : 0.95;
    else
      factor = d1 > 0 ? 1.01 : 0.99;
    ScaleWholeTree(tree, factor, &pool);
    ScoreAllChanged(lc, tree);
    lastGain = tree.lnL - current;
    current = tree.lnL;
  }
  return current - start;
}

constexpr int kMaxAlphaSteps = 1000;

double OptimizeAlpha(LikelihoodContext& lc, Tree& tree) {
  constexpr double kStep = 0.001;
  Model& model = *tree.mod;
  CondLikePool& pool = lc.pool;
  const auto scoreAt = [&](double alpha) {
    model.SetAlpha(alpha);
    pool.MakeAllHoldersStale(tree);
    ScoreAllChanged(lc, tree);
    return tree.lnL;
  };
  if (tree.lnL == -1.0) Score(lc, tree, 0);
  const double start = tree.lnL;
  double current = start, a = model.Alpha();
  // Steps of 9 % or more cross every shape the model allows (up to 1e9) in under 500 steps;
  // the cap keeps a likelihood flat in the shape from stepping for ever.
  for (int iteration = 0; iteration < kMaxAlphaSteps; ++iteration) {
    // A shape below twice the usual difference step would put the lower point at 0 or below,
    // where no gamma distribution exists; the step shrinks with the shape there.
    const double h = std::min(kStep, a / 2);
    const double up = scoreAt(a + h), down = scoreAt(a - h);
    const double forward = (up - current) / h, backward = (down - current) / -h;
    const double d1 = (forward + backward) / 2, d2 = (forward - backward) / h;
    if ((std::fabs(d1 / d2) < 0.001 && d2 < 0) || std::fabs(d1) < 50) break;
    double next;
    if (d2 < 0) {
      next = std::fabs(d1 / d2) > 0.1 ? a - 0.5 * d1 / d2 : a - d1 / d2;
      if (next < 0.05) next = a / 2;
    } else {
      next = d1 > 0 ? 1.1 * a : 0.91 * a;
    }
    current = scoreAt(next);
    a = next;
  }
  model.SetAlpha(a);
  pool.MakeAllHoldersStale(tree);
  return current - start;
}

void ClearRevisitList(LikelihoodContext& lc) { lc.branch.revisit.clear(); }

bool OptimizedThisPass(const LikelihoodContext& lc, const TreeNode* node) {
  return Marked(lc, node);
}
