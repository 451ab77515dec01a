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
#include "likelihood/TipMasks.h"
#include "likelihood/TransitionCache.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"
#include "tree/Tree.h"
#include "tree/TreeMutations.h"
#include "tree/TreeSettings.h"

namespace {

// Where users are asked to report what should never happen.
constexpr const char* kContact = "the project's issue tracker";
constexpr int kMaxNewtonSteps = 50;
// Local optimisation reaches this many branches in each direction from a change.
constexpr int kLocalRange = 10;

// What optimisation needs beyond trees and models, prepared once per run so that no step
// allocates.
struct OptimizerContext {
  const HKYData* data = nullptr;
  int numPatterns = 0;
  int numRates = 0;
  // State sets per pattern for taxon t at index t (index 0 unused).
  TipMasks tips;
  // The eigenbasis buffer of the internal branch under way (valid from its first Newton step
  // to its last: only the branch's own length changes in between, which the buffer does not
  // depend on), and the exponential factors of the current length.
  std::vector<double> branchBuffer;
  std::vector<double> eigenFactors[3];
  // The tip tables of P, dP/dt and d2P/dt2 of tips' branches at recent lengths.
  TransitionCache derivativeTables;
  // Per node number: optimised in the current pass.
  std::vector<unsigned char> marks;
  // Reserved for every branch at set-up: a node enters at most once per local optimisation.
  std::vector<TreeNode*> revisit;
  BranchOptimizationCounts counts;
};

OptimizerContext& Context() {
  static OptimizerContext context;
  return context;
}

// Keeps the parent-side array from being reclaimed while the node's own side is computed,
// whatever the memory level; restores the holder's own flag afterwards (also when a failure
// unwinds the computation).
class HolderPin {
 public:
  explicit HolderPin(int index) : holder(&CondLikePool::Instance().Holder(index)) {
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

bool Marked(const TreeNode* node) {
  return Context().marks[static_cast<size_t>(node->nodeNum)] != 0;
}
void Mark(const TreeNode* node) { Context().marks[static_cast<size_t>(node->nodeNum)] = 1; }

void ClearMarks(const Tree& tree) {
  std::vector<unsigned char>& marks = Context().marks;
  if (static_cast<int>(marks.size()) < tree.numNodesTotal)
    throw ErrorException(
        "Internal error: branch-length optimisation was set up for %d nodes, the tree has %d.",
        static_cast<int>(marks.size()), tree.numNodesTotal);
  std::fill(marks.begin(), marks.end(), 0);
}

void ClearTempIfTight(Tree& tree) {
  CondLikePool& pool = CondLikePool::Instance();
  if (pool.MemLevel() > 1) pool.ClearTempReservations(tree);
}

// The exponential factors of the branch's current length in the context's work arrays.
EigenFactors FactorsAt(Model& model, double length) {
  OptimizerContext& c = Context();
  model.CalcEigenExponentials(
      length, c.eigenFactors[0].data(), c.eigenFactors[1].data(), c.eigenFactors[2].data());
  EigenFactors factors;
  factors.e = c.eigenFactors[0].data();
  factors.d1 = c.eigenFactors[1].data();
  factors.d2 = c.eigenFactors[2].data();
  return factors;
}

// The derivatives at the branch's current length from the buffer GetDerivs built for it.
BranchDerivatives BufferedDerivs(Tree& tree, TreeNode* node) {
  OptimizerContext& c = Context();
  const BranchDerivs d = BranchBufferDerivs(c.numPatterns, c.numRates, c.branchBuffer.data(),
      FactorsAt(*tree.mod, node->dlen), c.data->Counts().data());
  BranchDerivatives result;
  result.d1 = d.d1;
  result.d2 = d.d2;
  return result;
}

// GetDerivs with recovery from the pool's failure codes, so that one branch's iteration
// goes on after values fell out of range or no array could be reclaimed.
BranchDerivatives DerivsWithRecovery(
    Tree& tree, TreeNode* node, double vStart, const NewtonBracket& bracket) {
  CondLikePool& pool = CondLikePool::Instance();
  bool reclaimFailed = false;
  for (;;) {
    try {
      return GetDerivs(tree, node);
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
      if (RescaleMoreOften(tree) < 2)
        throw ErrorException(
            "Problem with rescaling in branchlength optimization.  Please report this error to "
            "%s.\nDetails: nd=%d init=%f cur=%f prev=%f iter=%d neg=%d",
            kContact, node->nodeNum, vStart, node->dlen, node->dlen, bracket.iteration,
            bracket.negCount);
    }
  }
}

}  // namespace

void SetupBranchOptimization(const HKYData& data) {
  OptimizerContext& c = Context();
  c.data = &data;
  c.numPatterns = data.NChar();
  c.numRates = CondLikePool::Instance().NumRates();
  c.tips.Decode(data);
  c.branchBuffer.assign(static_cast<size_t>(BranchBufferSize(c.numPatterns, c.numRates)), 0.0);
  for (std::vector<double>& factors : c.eigenFactors)
    factors.assign(static_cast<size_t>(4 * c.numRates), 0.0);
  c.derivativeTables.Reset(c.numRates, TransitionCache::Kind::kDerivativeTables);
  const size_t numNodes = 2 * static_cast<size_t>(data.NTax()) - 2;
  c.marks.assign(numNodes, 0);
  c.revisit.clear();
  c.revisit.reserve(numNodes);
}

BranchDerivatives GetDerivs(Tree& tree, TreeNode* node) {
  OptimizerContext& c = Context();
  if (c.data != &tree.Data() || tree.mod == nullptr || tree.mod->NRateCats() != c.numRates)
    throw ErrorException(
        "Internal error: branch-length optimisation is not set up for this tree and model.");
  Model& model = *tree.mod;

  // The parent side: what lies beyond the branch, seen from the node.
  TreeNode* parent = node->anc;
  CondLikeArray* a;
  int aHolder;
  if (node == parent->left) {
    a = GetClaUpLeft(tree, parent, true);
    aHolder = parent->claIndexUL;
  } else if (node == parent->right) {
    a = GetClaUpRight(tree, parent, true);
    aHolder = parent->claIndexUR;
  } else {  // the root's middle child
    a = GetClaDown(tree, parent, true);
    aHolder = parent->claIndexDown;
  }
  HolderPin pin(aHolder);
  CondLikeArray* b = node->IsTip() ? nullptr : GetClaDown(tree, node, true);

  SiteTerms terms;
  terms.freqs = model.StateFreqs();
  terms.rateWeights = model.RateProbs();
  terms.patternCounts = c.data->Counts().data();
  terms.lastConstant = c.data->LastConstant();
  terms.constantMasks = c.tips.constantStates.data();
  terms.pinv = ModelSpecification::Instance().includeInvariantSites ? model.PropInvar() : 0.0;
  BranchDerivs d;
  if (b != nullptr) {
    const double *u, *uInv;
    model.EigenBasis(u, uInv);
    d = BuildBranchBuffer(c.numPatterns, c.numRates, a->values.get(),
        a->underflows.get(), b->values.get(), b->underflows.get(), u, uInv,
        FactorsAt(model, node->dlen), terms, c.branchBuffer.data());
  } else {
    // A tip's side is a table lookup per pattern, so the direct sums cost less than building
    // a buffer would (which needs a product per pattern and category) unless a branch takes
    // more than about five steps, which few do.
    const TransitionCache& tables = c.derivativeTables;
    const int slot = c.derivativeTables.Find(model, node->dlen, -1);
    d = BranchDerivsTip(c.numPatterns, c.numRates, a->values.get(), a->underflows.get(),
        c.tips.byTaxon[static_cast<size_t>(node->nodeNum)].data(), tables.DerivativeTable(slot, 0),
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

double OptimizeBranch(Tree& tree, TreeNode* node, double precision) {
  OptimizerContext& c = Context();
  CondLikePool& pool = CondLikePool::Instance();
  ++c.counts.branches;
  const double vStart = node->dlen;
  NewtonBracket bracket;
  double gain = 0;
  for (;;) {
    // The first step on an internal branch builds its buffer; the others need nothing else.
    const BranchDerivatives d = bracket.iteration == 0 || node->IsTip()
        ? DerivsWithRecovery(tree, node, vStart, bracket)
        : BufferedDerivs(tree, node);
    const NewtonStep step = NextBranchLength(bracket, node->dlen, d.d1, d.d2, precision);
    if (step.stop) break;
    gain += step.gain;
    node->dlen = step.length;
    // Only the arrays that see this branch go stale; the two the next step reads (the parent
    // side and the node's own subtree) do not, so further steps recompute nothing.
    pool.SweepStaleness(tree, node, nullptr);
    ++c.counts.newtonSteps;
    if (++bracket.iteration > kMaxNewtonSteps)
      throw ErrorException(
          "Problem with branchlength optimization.  Please report this error to %s.\nDetails: "
          "nd=%d init=%f cur=%f prev=%f d1=%f d2=%f neg=%d",
          kContact, node->nodeNum, vStart, node->dlen, node->dlen, d.d1, d.d2, bracket.negCount);
  }
  tree.lnL = -1.0;
  return gain;
}

double OptimizeBranchesDown(
    Tree& tree, TreeNode* node, int range, bool single, bool alwaysDescend, double precision) {
  OptimizerContext& c = Context();
  double gain = 0;
  if (!Marked(node)) {
    Mark(node);
    gain = OptimizeBranch(tree, node, precision);
  }
  double total = gain;
  if (gain >= precision) c.revisit.push_back(node);
  if (!node->IsTip() && range > 1 && (gain >= precision || alwaysDescend))
    total += OptimizeBranchesDown(tree, node->left, range - 1, false, alwaysDescend, precision);
  if (!single && node->next != nullptr && !Marked(node->next))
    total += OptimizeBranchesDown(tree, node->next, range, false, alwaysDescend, precision);
  ClearTempIfTight(tree);
  return total;
}

double OptimizeAllBranches(Tree& tree, double precision) {
  ClearMarks(tree);
  // Taken before any branch changes; the topology stays as it is anyway.
  TreeNode* const children[] = {tree.root->left, tree.root->left->next, tree.root->right};
  double total = 0;
  for (TreeNode* child : children)
    total += OptimizeBranchesDown(tree, child, tree.numNodesTotal, true, true, precision);
  return total;
}

double OptimizeBranchesUp(
    Tree& tree, TreeNode* node, TreeNode* from, TreeNode* stopNode, int range, double precision) {
  OptimizerContext& c = Context();
  double gain = 0;
  if (!Marked(node)) {
    Mark(node);
    gain = OptimizeBranch(tree, node, precision);
  }
  double total = gain;
  if (node == stopNode) return total;
  if (gain >= precision) c.revisit.push_back(node);

  TreeNode* other = node->left == from ? node->LastChild() : node->left;
  if (range >= 2 && !Marked(other))
    total += OptimizeBranchesDown(tree, other, range, other == node->left, false, precision);

  TreeNode* parent = node->anc;
  if (parent != tree.root) {
    if (range > 1 && gain >= precision && !Marked(parent))
      total += OptimizeBranchesUp(tree, parent, node, stopNode, range - 1, precision);
  } else if (range > 1 && gain >= precision) {
    TreeNode* const beside[] = {node->next != nullptr ? node->next : parent->left,
        node->prev != nullptr ? node->prev : parent->right};
    for (TreeNode* sibling : beside)
      if (!Marked(sibling))
        total += OptimizeBranchesDown(tree, sibling, range - 1, true, false, precision);
  }
  ClearTempIfTight(tree);
  return total;
}

void OptimizeBranchesAroundMove(
    Tree& tree, TreeNode* connector, TreeNode* cutNode, double precision, double bestScore) {
  OptimizerContext& c = Context();
  c.revisit.clear();
  ClearMarks(tree);
  TreeNode* root = tree.root;

  // The three branches that meet at the attachment point.
  for (TreeNode* nd : {connector->left, connector, connector->LastChild()}) {
    Mark(nd);
    OptimizeBranch(tree, nd, precision);
    c.revisit.push_back(nd);
  }
  double cutGain = 0;
  TreeNode* scoringNode = connector;
  if (cutNode != nullptr) {
    if (!Marked(cutNode)) {
      Mark(cutNode);
      cutGain = OptimizeBranch(tree, cutNode, precision);
    }
    if (cutGain > 0) c.revisit.push_back(cutNode);
    scoringNode = cutNode->anc != nullptr ? cutNode->anc : root;
  }
  Score(tree, scoringNode->nodeNum);
  // A tree this far below the best is not worth the rest; it leaves scored all the same.
  if (bestScore - TreeSettings::Instance().treeRejectionThreshold > tree.lnL) return;

  for (TreeNode* below : {connector->LastChild(), connector->left})
    if (!below->IsTip() && !Marked(below->left))
      OptimizeBranchesDown(tree, below->left, kLocalRange, false, false, precision);

  TreeNode* up = connector->anc;
  if (up == root || Marked(up)) {
    for (TreeNode* child = root->left; child != nullptr; child = child->next)
      if (child != connector && !Marked(child))
        OptimizeBranchesDown(tree, child, kLocalRange, true, false, precision);
  } else {
    OptimizeBranchesUp(tree, up, connector, nullptr, kLocalRange, precision);
  }

  if (cutNode != nullptr && cutGain > 0) {
    if (!cutNode->IsTip())
      for (TreeNode* child : {cutNode->LastChild(), cutNode->left})
        if (!Marked(child)) OptimizeBranchesDown(tree, child, kLocalRange, true, false, precision);
    if (cutNode != root) {
      if (cutNode->anc == root) {
        for (TreeNode* child = root->left; child != nullptr; child = child->next)
          if (child != cutNode && !Marked(child))
            OptimizeBranchesDown(tree, child, kLocalRange, true, false, precision);
      } else {
        OptimizeBranchesUp(tree, cutNode->anc, cutNode, nullptr, kLocalRange, precision);
      }
    }
  }

  // Branches that still gained are revisited until none does. The last one revisited is
  // where arrays are freshest, so the final score is taken next to it.
  TreeNode* finalPoint = scoringNode;
  std::vector<TreeNode*>& revisit = c.revisit;
  while (!revisit.empty()) {
    for (size_t i = 0; i < revisit.size();) {
      TreeNode* nd = revisit[i];
      finalPoint = nd;
      if (OptimizeBranch(tree, nd, precision) > precision)
        ++i;
      else
        revisit.erase(revisit.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  Score(tree, finalPoint->anc != nullptr ? finalPoint->anc->nodeNum : 0);
}

constexpr int kMaxScaleSteps = 5000;

double OptimizeTreeScale(Tree& tree, double precision) {
  // The steps of the finite differences: x 1.0001 and x 0.9999, each undone by its inverse.
  constexpr double kUp = 1.0001, kUndoUp = 0.9999000099990001;
  constexpr double kDown = 0.9999, kUndoDown = 1.000100010001;
  constexpr double kStep = 0.0001;
  CondLikePool& pool = CondLikePool::Instance();
  Score(tree, 0);
  const double start = tree.lnL;
  double current = start, lastGain = 9999.9;
  // Few informative sites make the likelihood flat in the scale: larger steps then.
  const bool fewInformative = tree.Data().NInformative() <= 500;
  // Each step moves the scale by at least 1 %, so the lengths reach a bound of their range
  // (which ends the change) long before this many steps; a likelihood flat in the scale (no
  // data weight at all) would otherwise step for ever.
  for (int iteration = 0; iteration < kMaxScaleSteps; ++iteration) {
    ScaleWholeTree(tree, kUp, &pool);
    Score(tree, 0);
    const double up = tree.lnL;
    ScaleWholeTree(tree, kUndoUp, &pool);
    ScaleWholeTree(tree, kDown, &pool);
    Score(tree, 0);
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
    Score(tree, 0);
    lastGain = tree.lnL - current;
    current = tree.lnL;
  }
  return current - start;
}

constexpr int kMaxAlphaSteps = 1000;

double OptimizeAlpha(Tree& tree) {
  constexpr double kStep = 0.001;
  Model& model = *tree.mod;
  CondLikePool& pool = CondLikePool::Instance();
  const auto scoreAt = [&](double alpha) {
    model.SetAlpha(alpha);
    pool.MakeAllHoldersStale(tree);
    Score(tree, 0);
    return tree.lnL;
  };
  if (tree.lnL == -1.0) Score(tree, 0);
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

const std::vector<TreeNode*>& RevisitList() { return Context().revisit; }

void ClearRevisitList() { Context().revisit.clear(); }

bool OptimizedThisPass(const TreeNode* node) { return Marked(node); }

BranchOptimizationCounts BranchOptimizationCount() { return Context().counts; }

void ResetBranchOptimizationCount() { Context().counts = BranchOptimizationCounts(); }
