#include "likelihood/Evaluation.h"

#include <string>
#include <utility>
#include <vector>

#include "base/ErrorException.h"
#include "base/FailureCode.h"
#include "base/Files.h"
#include "data/HKYData.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/KernelThreads.h"
#include "likelihood/Kernels.h"
#include "likelihood/TipMasks.h"
#include "likelihood/TransitionCache.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"
#include "tree/Tree.h"
#include "tree/TreeSettings.h"

namespace {

// What evaluation needs beyond trees and models, prepared once per run so that no
// evaluation allocates.
struct EvaluationContext {
  const HKYData* data = nullptr;
  int numPatterns = 0;
  int numRates = 0;
  // State sets per pattern for taxon t at index t (index 0 unused).
  TipMasks tips;
  // The matrices (and a tip's table) of the two sides of one combination. They are looked up
  // only after both inputs have been fetched (which may recurse), so one pair serves every
  // level of the recursion.
  TransitionCache transitions;
  const double* pmats[2] = {nullptr, nullptr};
  const double* tipTables[2] = {nullptr, nullptr};
  int slots[2] = {-1, -1};
  int64_t claCalcs = 0;
};

EvaluationContext& Context() {
  static EvaluationContext context;
  return context;
}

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
  void Pin(int index) {
    holder = &CondLikePool::Instance().Holder(index);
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

CondLikeArray* GetCla(Tree& tree, TreeNode* node, ClaDirection direction, bool calc) {
  CondLikePool& pool = CondLikePool::Instance();
  const int index = HolderIndex(node, direction);
  if (index < 0)
    throw ErrorException("Internal error: node %d of a tree to be scored has no holders.",
        node->nodeNum);
  CondLikeHolder& holder = pool.Holder(index);
  const bool down = direction == ClaDirection::kDown;
  if (holder.theArray == nullptr) {
    if (calc) {
      ConditionalLikelihood(tree, direction, node);
    } else {
      holder.theArray = pool.TakeFreeArray();
      holder.reclaimLevel = down ? 1 : 2;
    }
  }
  if (pool.MemLevel() > (down ? 1 : 0)) holder.tempReserved = true;
  return holder.theArray;
}

Side FetchChild(Tree& tree, TreeNode* child) {
  Side side;
  side.length = child->dlen;
  if (child->IsTip()) {
    side.masks = Context().tips.byTaxon[static_cast<size_t>(child->nodeNum)].data();
  } else {
    side.cla = GetCla(tree, child, ClaDirection::kDown, true);
    side.holder = child->claIndexDown;
  }
  return side;
}

// Everything on the far side of the branch above `node`, seen from `node`.
Side FetchParentSide(Tree& tree, TreeNode* node) {
  TreeNode* parent = node->anc;
  const ClaDirection direction = node == parent->left ? ClaDirection::kUpLeft
                                 : node == parent->right ? ClaDirection::kUpRight
                                                         : ClaDirection::kDown;
  Side side;
  side.length = node->dlen;
  side.cla = GetCla(tree, parent, direction, true);
  side.holder = HolderIndex(parent, direction);
  return side;
}

TreeNode* MiddleChild(const Tree& tree) { return tree.root->left->next; }

// The transition matrices of side i's branch, and its tip table when it is a tip; the slot
// `keep` (the other side's, -1 for none) is not evicted.
void PrepareSide(Model& model, const Side& side, int i, int keep = -1) {
  EvaluationContext& c = Context();
  const int slot = c.transitions.Find(model, side.length, keep);
  c.slots[i] = slot;
  c.pmats[i] = c.transitions.Pmats(slot);
  c.tipTables[i] = side.cla == nullptr ? c.transitions.TipTable(slot) : nullptr;
}

Model& ModelOf(const Tree& tree) {
  if (tree.mod == nullptr) throw ErrorException("Internal error: a tree to be scored has no model.");
  if (tree.mod->NRateCats() != Context().numRates)
    throw ErrorException("Internal error: the model has %d rate categories, the pool %d.",
        tree.mod->NRateCats(), Context().numRates);
  return *tree.mod;
}

SiteTerms MakeSiteTerms(const Model& model) {
  const EvaluationContext& c = Context();
  SiteTerms terms;
  terms.freqs = model.StateFreqs();
  terms.rateWeights = model.RateProbs();
  terms.patternCounts = c.data->Counts().data();
  terms.lastConstant = c.data->LastConstant();
  terms.constantMasks = c.tips.constantStates.data();
  terms.pinv = ModelSpecification::Instance().includeInvariantSites ? model.PropInvar() : 0.0;
  return terms;
}

// The pair of arrays an evaluation at `node` combines, preferring arrays that already exist
// so that a score after a local change recomputes as little as possible. Side a is always an
// array; side b the node across the branch.
void ChooseEvaluationPair(Tree& tree, TreeNode* node, Side& a, Side& b, InputPin& pinA, InputPin& pinB) {
  CondLikePool& pool = CondLikePool::Instance();
  const auto hasArray = [&](int index) { return index >= 0 && pool.Holder(index).theArray != nullptr; };
  if (hasArray(node->claIndexUL)) {
    a.cla = GetCla(tree, node, ClaDirection::kUpLeft, true);
    a.holder = node->claIndexUL;
    pinA.Pin(a.holder);
    b = FetchChild(tree, node->left);
  } else if (hasArray(node->claIndexUR)) {
    a.cla = GetCla(tree, node, ClaDirection::kUpRight, true);
    a.holder = node->claIndexUR;
    pinA.Pin(a.holder);
    b = FetchChild(tree, node->LastChild());
  } else {
    a.cla = GetCla(tree, node, ClaDirection::kDown, true);
    a.holder = node->claIndexDown;
    pinA.Pin(a.holder);
    b = node == tree.root ? FetchChild(tree, MiddleChild(tree)) : FetchParentSide(tree, node);
  }
  if (b.cla != nullptr) pinB.Pin(b.holder);
}

}  // namespace

void SetupEvaluation(const HKYData& data) {
  EvaluationContext& c = Context();
  const CondLikePool& pool = CondLikePool::Instance();
  c.data = &data;
  c.numPatterns = data.NChar();
  c.numRates = pool.NumRates();
  c.tips.Decode(data);
  ProcessKernelThreads().Reserve(c.numPatterns);
  c.transitions.Reset(c.numRates);
}

CondLikeArray* GetClaDown(Tree& tree, TreeNode* node, bool calc) {
  return GetCla(tree, node, ClaDirection::kDown, calc);
}

CondLikeArray* GetClaUpLeft(Tree& tree, TreeNode* node, bool calc) {
  return GetCla(tree, node, ClaDirection::kUpLeft, calc);
}

CondLikeArray* GetClaUpRight(Tree& tree, TreeNode* node, bool calc) {
  return GetCla(tree, node, ClaDirection::kUpRight, calc);
}

void ConditionalLikelihood(Tree& tree, ClaDirection direction, TreeNode* node) {
  EvaluationContext& c = Context();
  Model& model = ModelOf(tree);
  ++c.claCalcs;

  const bool isRoot = node == tree.root;
  Side a, b;
  InputPin pinA, pinB;
  const auto pin = [](const Side& side, InputPin& p) {
    if (side.cla != nullptr) p.Pin(side.holder);
  };
  switch (direction) {
    case ClaDirection::kDown:
      a = FetchChild(tree, node->left);
      pin(a, pinA);
      b = FetchChild(tree, node->LastChild());
      break;
    case ClaDirection::kUpLeft:
      a = isRoot ? FetchChild(tree, MiddleChild(tree)) : FetchParentSide(tree, node);
      pin(a, pinA);
      b = FetchChild(tree, node->LastChild());
      break;
    case ClaDirection::kUpRight:
      a = isRoot ? FetchChild(tree, node->left) : FetchParentSide(tree, node);
      pin(a, pinA);
      b = isRoot ? FetchChild(tree, MiddleChild(tree)) : FetchChild(tree, node->left);
      break;
  }
  pin(b, pinB);
  // An internal input goes first: the mixed kernel takes the array on its left.
  if (a.cla == nullptr && b.cla != nullptr) std::swap(a, b);

  CondLikeArray* out = GetCla(tree, node, direction, false);
  PrepareSide(model, a, 0);
  PrepareSide(model, b, 1, c.slots[0]);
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
  const bool rescale = rank >= TreeSettings::Instance().rescaleEvery;
  out->rescaleRank = static_cast<int16_t>(rescale ? 0 : rank);
  if (CombineArrays(c.numPatterns, c.numRates, sides[0], sides[1], rescale, out->values.get(),
          out->underflows.get()) != 0) {
    // The half-rescaled values must not stay behind for another tree sharing the holder.
    CondLikePool::Instance().DiscardArray(HolderIndex(node, direction));
    throw FailureCode{Failure::kUnrepresentable};
  }
}

double EvaluateAt(Tree& tree, TreeNode* node) {
  EvaluationContext& c = Context();
  Model& model = ModelOf(tree);
  Side a, b;
  InputPin pinA, pinB;
  ChooseEvaluationPair(tree, node, a, b, pinA, pinB);
  PrepareSide(model, b, 1);
  const SiteTerms terms = MakeSiteTerms(model);
  const double lnL = b.cla != nullptr
      ? RootLnLInternal(c.numPatterns, c.numRates, a.cla->values.get(), a.cla->underflows.get(),
            b.cla->values.get(), c.pmats[1], b.cla->underflows.get(), terms)
      : RootLnLTip(c.numPatterns, c.numRates, a.cla->values.get(), a.cla->underflows.get(),
            b.masks, c.tipTables[1], terms);
  tree.lnL = lnL;
  return lnL;
}

int MakeTemporaryCla(Tree& tree, TreeNode* node) {
  EvaluationContext& c = Context();
  CondLikePool& pool = CondLikePool::Instance();
  Model& model = ModelOf(tree);
  Side a, b;
  InputPin pinA, pinB;
  ChooseEvaluationPair(tree, node, a, b, pinA, pinB);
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
  PrepareSide(model, b, 1);
  if (b.cla != nullptr) {
    RootProductInternal(c.numPatterns, c.numRates, a.cla->values.get(), b.cla->values.get(),
        c.pmats[1], out->values.get());
    AddUnderflowCounts(c.numPatterns, a.cla->underflows.get(), b.cla->underflows.get(),
        out->underflows.get());
  } else {
    RootProductTip(c.numPatterns, c.numRates, a.cla->values.get(), b.masks,
        c.tipTables[1], out->values.get());
    CopyUnderflowCounts(c.numPatterns, a.cla->underflows.get(), out->underflows.get());
  }
  out->rescaleRank = 0;
  return index;
}

int RescaleMoreOften(Tree& tree) {
  CondLikePool::Instance().MakeAllHoldersStale(tree);
  const int rescaleEvery = TreeSettings::Instance().LowerRescaleEvery();
  AppendDiagnosticLine(RescaleLogName(), "rescale reduced to " + std::to_string(rescaleEvery));
  return rescaleEvery;
}

void Score(Tree& tree, int nodeNum) {
  for (;;) {
    try {
      EvaluateAt(tree, tree.Node(nodeNum));
      return;
    } catch (const FailureCode&) {
      if (RescaleMoreOften(tree) < 2)
        throw ErrorException(
            "Problem with rescaling in branchlength optimization.  Please report this error to %s.",
            "the project's issue tracker");
    }
  }
}

int64_t ClaCalcCount() { return Context().claCalcs; }

void ResetClaCalcCount() { Context().claCalcs = 0; }
