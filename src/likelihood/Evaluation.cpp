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
#include "likelihood/KernelThreads.h"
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

// ---- Whole-tree scores that store no array. ----

// A tip table holds 16 state sets x R x 4 doubles, as many as 16 patterns of an array.
constexpr int kPatternsPerTable = 16;

// Slots a subtree needs when its larger-need child is computed first: that child's peak, or
// its output held while the other child is computed, or both outputs and the result.
int PairNeed(int first, int second) {
  const int larger = std::max(first, second), smaller = std::min(first, second);
  const int held = (first > 0 ? 1 : 0) + (second > 0 ? 1 : 0);
  return std::max({larger, (larger > 0 ? 1 : 0) + smaller, held + 1});
}

int PlanNeeds(StreamScratch& s, TreeNode* node) {
  if (node->IsTip()) return 0;
  const int need = PairNeed(PlanNeeds(s, node->left), PlanNeeds(s, node->LastChild()));
  s.need[static_cast<size_t>(node->nodeNum)] = need;
  return need;
}

int NeedOf(const StreamScratch& s, const TreeNode* node) {
  return node->IsTip() ? 0 : s.need[static_cast<size_t>(node->nodeNum)];
}

int RankOf(const StreamScratch& s, const TreeNode* node) {
  return node->IsTip() ? 0 : s.rank[static_cast<size_t>(node->nodeNum)];
}

// The copy of what the branch above `node` contributes: its matrices for an internal node,
// its tip table for a tip, exactly as PrepareSide finds them. Each takes the room of a tip
// table, kBranchTablesPerArray to a borrowed array.
const double* CopyBranchTables(LikelihoodContext& lc, Model& model, const TreeNode* node) {
  StreamScratch& s = lc.stream;
  const size_t room = static_cast<size_t>(TipTableSize(lc.numRates));
  if (s.roomLeft < room) {
    s.room = lc.pool.FreeArray(s.nextFree++)->values.get();
    s.roomLeft = static_cast<size_t>(lc.numPatterns / kPatternsPerTable) * room;
  }
  TransitionCache& cache = lc.evaluation.transitions;
  const int slot = cache.Find(model, node->dlen, -1);
  double* copy = s.room;
  if (!node->IsTip()) {
    const double* from = cache.Pmats(slot);
    std::copy(from, from + 16 * lc.numRates, copy);
  } else if (cache.HasTipTable(slot)) {
    const double* from = cache.TipTable(slot);
    std::copy(from, from + room, copy);
  } else {
    // What the cache would build, built where it is read (after a model change, every time).
    BuildTipTable(lc.numRates, cache.Pmats(slot), 1.0, copy);
  }
  s.room += room;
  s.roomLeft -= room;
  return copy;
}

int PlanDown(LikelihoodContext& lc, Model& model, TreeNode* node);

StreamSide PlanSide(LikelihoodContext& lc, Model& model, TreeNode* child) {
  StreamSide side;
  if (child->IsTip()) {
    side.masks = lc.tips.byTaxon[static_cast<size_t>(child->nodeNum)].data();
    side.tipTable = CopyBranchTables(lc, model, child);
  } else {
    side.slot = PlanDown(lc, model, child);
    side.matrices = CopyBranchTables(lc, model, child);
  }
  return side;
}

int TakeSlot(StreamScratch& s) {
  const int slot = s.freeSlots.back();
  s.freeSlots.pop_back();
  return slot;
}

// The step of the down array of `node` after its subtrees' steps, as Compute makes it: sides
// in the same order, the same rescale rank. Returns the slot it writes.
int PlanDown(LikelihoodContext& lc, Model& model, TreeNode* node) {
  StreamScratch& s = lc.stream;
  TreeNode* first = node->left;
  TreeNode* last = node->LastChild();
  StreamSide a, b;
  if (NeedOf(s, last) > NeedOf(s, first)) {
    b = PlanSide(lc, model, last);
    a = PlanSide(lc, model, first);
  } else {
    a = PlanSide(lc, model, first);
    b = PlanSide(lc, model, last);
  }
  const int rank = 2 + RankOf(s, first) + RankOf(s, last);
  if (a.slot < 0 && b.slot >= 0) std::swap(a, b);
  StreamStep step;
  step.a = a;
  step.b = b;
  step.rescale = rank >= lc.rescaleEvery;
  step.out = TakeSlot(s);
  s.rank[static_cast<size_t>(node->nodeNum)] = step.rescale ? 0 : rank;
  for (const StreamSide* side : {&a, &b})
    if (side->slot >= 0) s.freeSlots.push_back(side->slot);
  s.steps.push_back(step);
  ++lc.counts.claCalcs;
  return step.out;
}

// The steps and root of the score EvaluateAt gives at the root of a tree whose arrays are all
// stale: the root's down array (first and last child) against the middle child. False, with
// nothing planned, when the pool has too few free arrays for the slots and copies.
bool PlanStreamedScore(LikelihoodContext& lc, Tree& tree, Model& model, StreamRoot& root) {
  StreamScratch& s = lc.stream;
  TreeNode* top = tree.root;
  TreeNode* middle = MiddleChild(tree);
  const int downNeed = PairNeed(PlanNeeds(s, top->left), PlanNeeds(s, top->LastChild()));
  const int middleNeed = PlanNeeds(s, middle);
  // The larger of the two first, the other beside its output.
  const bool middleFirst = middleNeed > downNeed;
  const int need = middleFirst ? std::max(middleNeed, (middleNeed > 0 ? 1 : 0) + downNeed)
                               : std::max(downNeed, 1 + middleNeed);
  const int seats = ProcessKernelThreads().Participants(NumPatternBlocks(lc.numPatterns));
  const int tablesPerArray = lc.numPatterns / kPatternsPerTable;
  if (need > s.maxSlots || tablesPerArray == 0) return false;
  const int tableArrays = (tree.numNodesTotal - 1 + tablesPerArray - 1) / tablesPerArray;
  if (seats * need + tableArrays > lc.pool.NumFreeArrays()) return false;

  s.nextFree = 0;
  for (int i = 0; i < seats * need; ++i) {
    CondLikeArray* array = lc.pool.FreeArray(s.nextFree++);
    const size_t at = static_cast<size_t>(i / need) * s.maxSlots + static_cast<size_t>(i % need);
    s.slotValues[at] = array->values.get();
    s.slotCounts[at] = array->underflows.get();
  }
  s.roomLeft = 0;
  s.steps.clear();
  s.freeSlots.clear();
  for (int slot = need - 1; slot >= 0; --slot) s.freeSlots.push_back(slot);
  if (middleFirst) root.b = PlanSide(lc, model, middle);
  root.a = PlanDown(lc, model, top);
  if (!middleFirst) root.b = PlanSide(lc, model, middle);
  root.terms = MakeSiteTerms(lc, model);
  return true;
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

bool ScoreWithoutArrays(LikelihoodContext& lc, Tree& tree) {
  if (lc.poll) lc.poll();
  StreamScratch& s = lc.stream;
  if (!s.enabled ||
      s.slotValues.size() < static_cast<size_t>(ProcessKernelThreads().NumThreads() * s.maxSlots))
    return false;
  TreeNode* top = tree.root;
  if (top == nullptr || top->IsTip() || top->left->next == nullptr || top->left->next == top->right)
    return false;
  Model& model = ModelOf(lc, tree);
  for (;;) {
    StreamRoot root;
    if (!PlanStreamedScore(lc, tree, model, root)) return false;
    double lnL = 0;
    if (ScoreStreamed(lc.numPatterns, lc.numRates, s.steps.data(),
            static_cast<int>(s.steps.size()), root, s.maxSlots, s.slotValues.data(),
            s.slotCounts.data(), &lnL) == 0) {
      tree.lnL = lnL;
      return true;
    }
    if (RescaleMoreOften(lc, tree) < 2)
      throw ErrorException(
          "Problem with rescaling in branchlength optimization.  Please report this error to %s.",
          "the project's issue tracker");
  }
}

void Score(LikelihoodContext& lc, Tree& tree, int nodeNum) {
  if (lc.poll) lc.poll();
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
