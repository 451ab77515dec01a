#include "likelihood/Evaluation.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/ErrorException.h"
#include "base/FailureCode.h"
#include "base/Files.h"
#include "data/HKYData.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Kernels.h"
#include "likelihood/LikelihoodContext.h"
#include "likelihood/TipMasks.h"
#include "model/Model.h"
#include "tree/Tree.h"

namespace {

// One input of a combination: the node across the branch and the branch's length.
struct Side {
  CondLikeArray* cla = nullptr;  // null for a tip
  const unsigned char* masks = nullptr;
  int holder = -1;
  double length = 0.0;
};

// Keeps a fetched input from being reclaimed while the other input and the destination are
// taken, whatever the memory level; restores the holder's own flag afterwards (also when a
// failure unwinds the computation).
class InputPin {
 public:
  InputPin() = default;
  void Pin(CondLikePool& pool, int index) {
    holder = &pool.Holder(index);
    wasReserved = holder->tempReserved;
    holder->tempReserved = true;
  }
  ~InputPin() {
    if (holder != nullptr) holder->tempReserved = wasReserved;
  }
  InputPin(const InputPin&) = delete;
  InputPin& operator=(const InputPin&) = delete;

 private:
  CondLikeHolder* holder = nullptr;
  bool wasReserved = false;
};

int& HolderIndex(TreeNode* node, ClaDirection direction) {
  switch (direction) {
    case ClaDirection::kDown:
      return node->claIndexDown;
    case ClaDirection::kUpLeft:
      return node->claIndexUL;
    case ClaDirection::kUpRight:
      break;
  }
  return node->claIndexUR;
}

void Compute(LikelihoodContext& lc, Tree& tree, ClaDirection direction, TreeNode* node);

// Empties the holders of the pending steps from `first` on, whose arrays were taken but never
// (or only partly) computed, so that nobody reads them; drops every pending step.
void DiscardPending(LikelihoodContext& lc, size_t first) {
  PendingCombines& pending = lc.pending;
  for (size_t i = first; i < pending.holders.size(); ++i) lc.pool.DiscardArray(pending.holders[i]);
  pending.Clear();
}

// Runs the pending steps and, with `root`, the evaluation after them into *lnL.
void RunPending(LikelihoodContext& lc, const RootStep* root = nullptr, double* lnL = nullptr) {
  PendingCombines& pending = lc.pending;
  if (pending.steps.empty() && root == nullptr) return;
  const int failed = CombineBatch(lc.numPatterns, lc.numRates, pending.steps.data(),
      static_cast<int>(pending.steps.size()), root, lnL);
  if (failed >= 0) {
    // The half-rescaled values must not stay behind for another tree sharing the holder, nor
    // the later steps' values, which may have been formed from them.
    DiscardPending(lc, static_cast<size_t>(failed));
    throw FailureCode{Failure::kUnrepresentable};
  }
  pending.Clear();
}

// Around a public entry: steps still pending when an exception leaves it are discarded.
class PendingGuard {
 public:
  explicit PendingGuard(LikelihoodContext& context) : lc(context) {}
  ~PendingGuard() {
    if (!lc.pending.steps.empty()) DiscardPending(lc, 0);
  }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  LikelihoodContext& lc;
};

CondLikeArray* GetCla(
    LikelihoodContext& lc, Tree& tree, TreeNode* node, ClaDirection direction, bool calc) {
  CondLikePool& pool = lc.pool;
  const int index = HolderIndex(node, direction);
  if (index < 0)
    throw ErrorException("Internal error: node %d of a tree to be scored has no holders.",
        node->nodeNum);
  CondLikeHolder& holder = pool.Holder(index);
  const bool down = direction == ClaDirection::kDown;
  if (holder.theArray == nullptr) {
    if (calc) {
      Compute(lc, tree, direction, node);
    } else {
      // A reclaim must not take the arrays of steps that have not run.
      if (pool.NumFreeArrays() == 0) RunPending(lc);
      holder.theArray = pool.TakeFreeArray();
      holder.reclaimLevel = down ? 1 : 2;
    }
  }
  if (pool.MemLevel() > (down ? 1 : 0)) holder.tempReserved = true;
  return holder.theArray;
}

Side FetchChild(LikelihoodContext& lc, Tree& tree, TreeNode* child) {
  Side side;
  side.length = child->dlen;
  if (child->IsTip()) {
    side.masks = lc.tips.byTaxon[static_cast<size_t>(child->nodeNum)].data();
  } else {
    side.cla = GetCla(lc, tree, child, ClaDirection::kDown, true);
    side.holder = child->claIndexDown;
  }
  return side;
}

// Everything on the far side of the branch above `node`, seen from `node`.
Side FetchParentSide(LikelihoodContext& lc, Tree& tree, TreeNode* node) {
  TreeNode* parent = node->anc;
  const ClaDirection direction = node == parent->left ? ClaDirection::kUpLeft
                                 : node == parent->right ? ClaDirection::kUpRight
                                                         : ClaDirection::kDown;
  Side side;
  side.length = node->dlen;
  side.cla = GetCla(lc, tree, parent, direction, true);
  side.holder = HolderIndex(parent, direction);
  return side;
}

TreeNode* MiddleChild(const Tree& tree) { return tree.root->left->next; }

// The transition matrices of side i's branch, and its tip table when it is a tip; the slot
// `keep` (the other side's, -1 for none) is not evicted.
void PrepareSide(LikelihoodContext& lc, Model& model, const Side& side, int i, int keep = -1) {
  EvaluationScratch& c = lc.evaluation;
  const int slot = c.transitions.Find(model, side.length, keep);
  c.slots[i] = slot;
  c.pmats[i] = c.transitions.Pmats(slot);
  c.tipTables[i] = side.cla == nullptr ? c.transitions.TipTable(slot) : nullptr;
}

Model& ModelOf(const LikelihoodContext& lc, const Tree& tree) {
  if (tree.mod == nullptr) throw ErrorException("Internal error: a tree to be scored has no model.");
  if (tree.mod->NRateCats() != lc.numRates)
    throw ErrorException("Internal error: the model has %d rate categories, the pool %d.",
        tree.mod->NRateCats(), lc.numRates);
  return *tree.mod;
}

SiteTerms MakeSiteTerms(const LikelihoodContext& c, const Model& model) {
  SiteTerms terms;
  terms.freqs = model.StateFreqs();
  terms.rateWeights = model.RateProbs();
  terms.patternCounts = c.data->Counts().data();
  terms.lastConstant = c.data->LastConstant();
  terms.constantMasks = c.tips.constantStates.data();
  terms.pinv = model.IncludesInvariantSites() ? model.PropInvar() : 0.0;
  return terms;
}

// The pair of arrays an evaluation at `node` combines, preferring arrays that already exist
// so that a score after a local change recomputes as little as possible. Side a is always an
// array; side b the node across the branch.
void ChooseEvaluationPair(LikelihoodContext& lc, Tree& tree, TreeNode* node, Side& a, Side& b,
    InputPin& pinA, InputPin& pinB) {
  CondLikePool& pool = lc.pool;
  const auto hasArray = [&](int index) { return index >= 0 && pool.Holder(index).theArray != nullptr; };
  if (hasArray(node->claIndexUL)) {
    a.cla = GetCla(lc, tree, node, ClaDirection::kUpLeft, true);
    a.holder = node->claIndexUL;
    pinA.Pin(pool, a.holder);
    b = FetchChild(lc, tree, node->left);
  } else if (hasArray(node->claIndexUR)) {
    a.cla = GetCla(lc, tree, node, ClaDirection::kUpRight, true);
    a.holder = node->claIndexUR;
    pinA.Pin(pool, a.holder);
    b = FetchChild(lc, tree, node->LastChild());
  } else {
    a.cla = GetCla(lc, tree, node, ClaDirection::kDown, true);
    a.holder = node->claIndexDown;
    pinA.Pin(pool, a.holder);
    b = node == tree.root ? FetchChild(lc, tree, MiddleChild(tree))
                          : FetchParentSide(lc, tree, node);
  }
  if (b.cla != nullptr) pinB.Pin(pool, b.holder);
}

void Compute(LikelihoodContext& lc, Tree& tree, ClaDirection direction, TreeNode* node) {
  Model& model = ModelOf(lc, tree);
  ++lc.counts.claCalcs;

  const bool isRoot = node == tree.root;
  Side a, b;
  InputPin pinA, pinB;
  const auto pin = [&lc](const Side& side, InputPin& p) {
    if (side.cla != nullptr) p.Pin(lc.pool, side.holder);
  };
  switch (direction) {
    case ClaDirection::kDown:
      a = FetchChild(lc, tree, node->left);
      pin(a, pinA);
      b = FetchChild(lc, tree, node->LastChild());
      break;
    case ClaDirection::kUpLeft:
      a = isRoot ? FetchChild(lc, tree, MiddleChild(tree)) : FetchParentSide(lc, tree, node);
      pin(a, pinA);
      b = FetchChild(lc, tree, node->LastChild());
      break;
    case ClaDirection::kUpRight:
      a = isRoot ? FetchChild(lc, tree, node->left) : FetchParentSide(lc, tree, node);
      pin(a, pinA);
      b = isRoot ? FetchChild(lc, tree, MiddleChild(tree)) : FetchChild(lc, tree, node->left);
      break;
  }
  pin(b, pinB);
  // An internal input goes first: the mixed kernel takes the array on its left.
  if (a.cla == nullptr && b.cla != nullptr) std::swap(a, b);

  // A step keeps copies of its matrices (an internal side) and tip tables (a tip); a batch
  // whose room is full runs before this step's array is taken, so that a failure there
  // leaves no array behind that nobody computes.
  PendingCombines& pending = lc.pending;
  const size_t pmatSize = static_cast<size_t>(16 * lc.numRates);
  const size_t tableSize = static_cast<size_t>(TipTableSize(lc.numRates));
  const size_t room =
      (a.cla != nullptr ? pmatSize : tableSize) + (b.cla != nullptr ? pmatSize : tableSize);
  if (pending.enabled && pending.used + room > pending.tables.size()) RunPending(lc);
  CondLikeArray* out = GetCla(lc, tree, node, direction, false);
  PrepareSide(lc, model, a, 0);
  const EvaluationScratch& c = lc.evaluation;
  PrepareSide(lc, model, b, 1, c.slots[0]);
  ArraySide sides[2];
  int rank = 2;
  for (int i = 0; i < 2; ++i) {
    const Side& side = i == 0 ? a : b;
    if (side.cla != nullptr) {
      sides[i].values = side.cla->values.get();
      sides[i].underflows = side.cla->underflows.get();
      sides[i].matrices = c.pmats[i];
      rank += side.cla->rescaleRank;
    } else {
      sides[i].masks = side.masks;
      sides[i].tipTable = c.tipTables[i];
    }
  }
  const bool rescale = rank >= lc.rescaleEvery;
  out->rescaleRank = static_cast<int16_t>(rescale ? 0 : rank);
  if (pending.enabled) {
    for (ArraySide& side : sides) {
      double* copy = &pending.tables[pending.used];
      if (side.values != nullptr) {
        side.matrices = std::copy(side.matrices, side.matrices + pmatSize, copy) - pmatSize;
        pending.used += pmatSize;
      } else {
        side.tipTable = std::copy(side.tipTable, side.tipTable + tableSize, copy) - tableSize;
        pending.used += tableSize;
      }
    }
    CombineStep step;
    step.a = sides[0];
    step.b = sides[1];
    step.rescale = rescale;
    step.out = out->values.get();
    step.outUnderflows = out->underflows.get();
    pending.steps.push_back(step);
    pending.holders.push_back(HolderIndex(node, direction));
    if (pending.steps.size() == static_cast<size_t>(PendingCombines::kPendingSteps)) RunPending(lc);
    return;
  }
  if (CombineArrays(lc.numPatterns, lc.numRates, sides[0], sides[1], rescale, out->values.get(),
          out->underflows.get()) != 0) {
    // The half-rescaled values must not stay behind for another tree sharing the holder.
    lc.pool.DiscardArray(HolderIndex(node, direction));
    throw FailureCode{Failure::kUnrepresentable};
  }
}

}  // namespace

CondLikeArray* GetClaDown(LikelihoodContext& lc, Tree& tree, TreeNode* node, bool calc) {
  PendingGuard guard(lc);
  CondLikeArray* array = GetCla(lc, tree, node, ClaDirection::kDown, calc);
  RunPending(lc);
  return array;
}

CondLikeArray* GetClaUpLeft(LikelihoodContext& lc, Tree& tree, TreeNode* node, bool calc) {
  PendingGuard guard(lc);
  CondLikeArray* array = GetCla(lc, tree, node, ClaDirection::kUpLeft, calc);
  RunPending(lc);
  return array;
}

CondLikeArray* GetClaUpRight(LikelihoodContext& lc, Tree& tree, TreeNode* node, bool calc) {
  PendingGuard guard(lc);
  CondLikeArray* array = GetCla(lc, tree, node, ClaDirection::kUpRight, calc);
  RunPending(lc);
  return array;
}

void ConditionalLikelihood(
    LikelihoodContext& lc, Tree& tree, ClaDirection direction, TreeNode* node) {
  PendingGuard guard(lc);
  Compute(lc, tree, direction, node);
  RunPending(lc);
}

double EvaluateAt(LikelihoodContext& lc, Tree& tree, TreeNode* node) {
  Model& model = ModelOf(lc, tree);
  PendingGuard guard(lc);
  Side a, b;
  InputPin pinA, pinB;
  ChooseEvaluationPair(lc, tree, node, a, b, pinA, pinB);
  PrepareSide(lc, model, b, 1);
  const SiteTerms terms = MakeSiteTerms(lc, model);
  const EvaluationScratch& c = lc.evaluation;
  if (lc.pending.enabled) {
    // The arrays still to be combined and the sum at the root in one pass.
    RootStep root;
    root.a.values = a.cla->values.get();
    root.a.underflows = a.cla->underflows.get();
    if (b.cla != nullptr) {
      root.b.values = b.cla->values.get();
      root.b.underflows = b.cla->underflows.get();
      root.b.matrices = c.pmats[1];
    } else {
      root.b.masks = b.masks;
      root.b.tipTable = c.tipTables[1];
    }
    root.terms = terms;
    double lnL = 0;
    RunPending(lc, &root, &lnL);
    tree.lnL = lnL;
    return lnL;
  }
  const double lnL = b.cla != nullptr
                         ? RootLnLInternal(lc.numPatterns, lc.numRates, a.cla->values.get(),
                               a.cla->underflows.get(), b.cla->values.get(), c.pmats[1],
                               b.cla->underflows.get(), terms)
                         : RootLnLTip(lc.numPatterns, lc.numRates, a.cla->values.get(),
                               a.cla->underflows.get(), b.masks, c.tipTables[1], terms);
  tree.lnL = lnL;
  return lnL;
}

int MakeTemporaryCla(LikelihoodContext& lc, Tree& tree, TreeNode* node) {
  CondLikePool& pool = lc.pool;
  Model& model = ModelOf(lc, tree);
  PendingGuard guard(lc);
  Side a, b;
  InputPin pinA, pinB;
  ChooseEvaluationPair(lc, tree, node, a, b, pinA, pinB);
  RunPending(lc);
  const int index = pool.AssignFreeHolder();
  CondLikeHolder& holder = pool.Holder(index);
  try {
    holder.theArray = pool.TakeFreeArray();
  } catch (...) {
    pool.DecrementHolder(index);
    throw;
  }
  holder.reclaimLevel = 4;
  holder.tempReserved = true;
  CondLikeArray* out = holder.theArray;
  PrepareSide(lc, model, b, 1);
  const EvaluationScratch& c = lc.evaluation;
  if (b.cla != nullptr) {
    RootProductInternal(lc.numPatterns, lc.numRates, a.cla->values.get(), b.cla->values.get(),
        c.pmats[1], out->values.get());
    AddUnderflowCounts(
        lc.numPatterns, a.cla->underflows.get(), b.cla->underflows.get(), out->underflows.get());
  } else {
    RootProductTip(lc.numPatterns, lc.numRates, a.cla->values.get(), b.masks, c.tipTables[1],
        out->values.get());
    CopyUnderflowCounts(lc.numPatterns, a.cla->underflows.get(), out->underflows.get());
  }
  out->rescaleRank = 0;
  return index;
}

int RescaleMoreOften(LikelihoodContext& lc, Tree& tree) {
  lc.pool.MakeAllHoldersStale(tree);
  const int rescaleEvery = lc.rescaleEvery -= 2;
  AppendDiagnosticLine(RescaleLogName(), "rescale reduced to " + std::to_string(rescaleEvery));
  return rescaleEvery;
}

void Score(LikelihoodContext& lc, Tree& tree, int nodeNum) {
  for (;;) {
    try {
      EvaluateAt(lc, tree, tree.Node(nodeNum));
      return;
    } catch (const FailureCode&) {
      if (RescaleMoreOften(lc, tree) < 2)
        throw ErrorException(
            "Problem with rescaling in branchlength optimization.  Please report this error to %s.",
            "the project's issue tracker");
    }
  }
}
