#include "likelihood/CondLikePool.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

#include "base/ErrorException.h"
#include "base/FailureCode.h"
#include "base/MessageLog.h"
#include "tree/Tree.h"

namespace {

constexpr double kBytesPerMeg = 1048576.0;

// Visits the root and every internal node (numbers 0 and n+1 up), the nodes that carry
// holders, in number order.
template <typename Visit>
void ForEachHolderNode(Tree& tree, Visit visit) {
  visit(tree.root);
  for (int i = tree.numTipsTotal + 1; i < tree.numNodesTotal; ++i) visit(tree.Node(i));
}

}  // namespace

CondLikeArray::CondLikeArray(int patterns, int rates)
    : numPatterns(patterns),
      numRates(rates),
      values(new double[static_cast<size_t>(patterns) * static_cast<size_t>(rates) * 4]),
      underflows(new int[static_cast<size_t>(patterns)]) {}

double CondLikePool::BytesPerArray(int numPatterns, int numRates) {
  return 4.0 * numPatterns + 32.0 * numPatterns * numRates;
}

MemoryPlan CondLikePool::PlanMemory(
    double budgetMegs, int numIndivs, int numTaxa, int numPatterns, int numRates) {
  MemoryPlan plan;
  plan.bytesPerArray = BytesPerArray(numPatterns, numRates);
  const double q = std::trunc(budgetMegs * kBytesPerMeg / plan.bytesPerArray);
  const double j = numTaxa - 2.0, k = numIndivs;
  plan.levelArrays[0] = 2 * j * k;
  plan.levelArrays[1] = j * k + 2 * k + j;
  plan.levelArrays[2] = std::trunc(2 * k + 2 * j);
  plan.levelArrays[3] = std::trunc(2 * k + 1.5 * j - 2);
  if (q >= plan.levelArrays[0]) {
    plan.memLevel = 0;
    plan.numClas = static_cast<int>(3 * j * k);  // one per direction of every internal node
    return plan;
  }
  plan.memLevel = -1;
  for (int level = 3; level >= 1; --level)
    if (q >= plan.levelArrays[level]) plan.memLevel = level;
  // A budget far beyond any machine still plans a countable pool.
  plan.numClas = q > 0 ? static_cast<int>(std::min<double>(q, INT_MAX)) : 0;
  return plan;
}

void CondLikePool::CheckPopulationSize(int numIndivs, int numTaxa) {
  // Holders (six per internal node of every individual) are addressed by int.
  if (6.0 * (numTaxa - 2.0) * numIndivs > INT_MAX)
    throw ErrorException(
        "nindivs = %d is too large for %d taxa: the population would need more conditional "
        "likelihood holders than can be addressed",
        numIndivs, numTaxa);
}

void CondLikePool::Setup(const PoolBudget& budget, int numTaxa, int patterns, int rates) {
  if (budget.availableMegs > 0)
    MessageLog::Print("\nTotal system memory specified as %.1f megs", budget.availableMegs);
  else
    MessageLog::Print(
        "\nMemory to be used for conditional likelihood arrays specified as %.1f megs",
        budget.megsclaMegs);
  CheckPopulationSize(budget.numIndivs, numTaxa);
  const MemoryPlan plan =
      PlanMemory(budget.budgetMegs, budget.numIndivs, numTaxa, patterns, rates);
  MessageLog::Print("allocating memory...\nusing %.1f megs for conditional likelihood arrays.  Memlevel= %d",
      plan.bytesPerArray * plan.numClas / kBytesPerMeg, plan.memLevel);
  MessageLog::Print("For this dataset:");
  const double megs = plan.bytesPerArray / kBytesPerMeg;
  const auto at = [&](int level) { return std::ceil(megs * plan.levelArrays[level]); };
  // Each range is printed upper bound first.
  MessageLog::Print("level 0: >= %.0f megs", at(0));
  MessageLog::Print("level 1: %.0f megs to %.0f megs", at(0) - 1, at(1));
  MessageLog::Print("level 2: %.0f megs to %.0f megs", at(1) - 1, at(2));
  MessageLog::Print("level 3: %.0f megs to %.0f megs", at(2) - 1, at(3));
  MessageLog::Print("not enough mem: <= %.0f megs\n", at(3) - 1);
  if (plan.memLevel < 0)
    throw ErrorException("Not enough memory specified in config file (megsclamemory)!");
  Build(numTaxa, patterns, rates, budget.numIndivs, plan.numClas, plan.memLevel);
}

void CondLikePool::Build(
    int numTaxa, int patterns, int rates, int numIndivs, int numClas, int level) {
  Clear();
  memLevel = level;
  numPatterns = patterns;
  numRates = rates;
  const size_t numHolders = 6 * static_cast<size_t>(numTaxa - 2) * static_cast<size_t>(numIndivs);
  try {
    arrays.reserve(static_cast<size_t>(numClas));
    for (int i = 0; i < numClas; ++i) arrays.emplace_back(patterns, rates);
    holders.resize(numHolders);
    freeArrays.reserve(arrays.size());
    freeHolders.reserve(numHolders);
  } catch (const std::bad_alloc&) {
    Clear();
    throw FailureCode{Failure::kNoMemory};
  }
  // Pushed from the last to the first, so the first array and holder 0 are taken first.
  for (size_t i = arrays.size(); i-- > 0;) freeArrays.push_back(&arrays[i]);
  for (size_t i = numHolders; i-- > 0;) freeHolders.push_back(static_cast<int>(i));
}

void CondLikePool::Clear() {
  // Swapped with empty vectors so that the memory itself goes back.
  std::vector<CondLikeArray*>().swap(freeArrays);
  std::vector<int>().swap(freeHolders);
  std::vector<CondLikeHolder>().swap(holders);
  std::vector<CondLikeArray>().swap(arrays);
}

// ---------------------------------------------------------------------------------------
// Arrays and holders

void CondLikePool::ReturnArray(CondLikeHolder& holder) {
  freeArrays.push_back(holder.theArray);
  holder.theArray = nullptr;
  holder.reclaimLevel = 0;
  holder.tempReserved = false;  // nothing left to protect
}

CondLikeArray* CondLikePool::TakeFreeArray() {
  if (freeArrays.empty()) Reclaim();
  CondLikeArray* array = freeArrays.back();
  freeArrays.pop_back();
  return array;
}

void CondLikePool::Reclaim() {
  const auto reclaimable = [](const CondLikeHolder& h, int level) {
    return h.theArray != nullptr && h.reclaimLevel == level && !h.tempReserved && !h.reserved;
  };
  // Up arrays go first: they are cheap to recompute from the down arrays they came from.
  // At low levels memory is plentiful, so a large batch keeps reclaims rare.
  int count = 0;
  for (auto& holder : holders) {
    if (reclaimable(holder, 2)) {
      ReturnArray(holder);
      ++count;
    }
    if (memLevel < 2 && count > 50) return;
  }
  if (count > 10) return;
  for (auto& holder : holders) {
    if (count == 20) return;
    if (reclaimable(holder, 1)) {
      ReturnArray(holder);
      ++count;
    }
  }
  if (count == 0) throw FailureCode{Failure::kNothingToReclaim};
}

int CondLikePool::AssignFreeHolder() {
  // Every tree needs at most 3 (n-2) holders and the population holds at most 2K trees.
  if (freeHolders.empty())
    throw ErrorException("Internal error: no free conditional-likelihood holder is left.");
  const int index = freeHolders.back();
  freeHolders.pop_back();
  holders[static_cast<size_t>(index)].numAssigned += 1;
  return index;
}

void CondLikePool::DecrementHolder(int index) {
  CondLikeHolder& holder = Holder(index);
  if (holder.numAssigned == 1) {
    if (holder.theArray != nullptr) freeArrays.push_back(holder.theArray);
    holder = CondLikeHolder();
    freeHolders.push_back(index);
  } else {
    holder.numAssigned -= 1;
    holder.tempReserved = false;
  }
}

int CondLikePool::MakeHolderStale(int index) {
  if (index < 0) return index;
  CondLikeHolder& holder = Holder(index);
  if (holder.numAssigned > 1) {
    DecrementHolder(index);
    return AssignFreeHolder();
  }
  if (holder.theArray != nullptr) ReturnArray(holder);
  return index;
}

void CondLikePool::DiscardArray(int index) {
  CondLikeHolder& holder = Holder(index);
  if (holder.theArray != nullptr) ReturnArray(holder);
}

// ---------------------------------------------------------------------------------------
// Whole trees

void CondLikePool::AssignFreshHolders(Tree& tree) {
  ForEachHolderNode(tree, [this](TreeNode* node) {
    for (int* index : {&node->claIndexDown, &node->claIndexUL, &node->claIndexUR}) {
      if (*index >= 0) DecrementHolder(*index);
      *index = AssignFreeHolder();
    }
  });
}

void CondLikePool::MakeAllHoldersStale(Tree& tree) {
  ForEachHolderNode(tree, [this](TreeNode* node) {
    MakeStale(node->claIndexDown);
    MakeStale(node->claIndexUL);
    MakeStale(node->claIndexUR);
  });
  tree.lnL = -1.0;
}

void CondLikePool::MakeNodeHoldersStale(TreeNode* node) {
  MakeStale(node->claIndexDown);
  MakeStale(node->claIndexUL);
  MakeStale(node->claIndexUR);
}

void CondLikePool::ReturnAllHolders(Tree& tree) {
  ForEachHolderNode(tree, [this](TreeNode* node) {
    for (int* index : {&node->claIndexDown, &node->claIndexUL, &node->claIndexUR}) {
      if (*index >= 0) DecrementHolder(*index);
      *index = -1;
    }
  });
}

void CondLikePool::CopyClaIndices(Tree& to, const Tree& from, bool releaseOld) {
  for (int TreeNode::*field : {&TreeNode::claIndexDown, &TreeNode::claIndexUL, &TreeNode::claIndexUR})
    ForEachHolderNode(to, [&](TreeNode* node) {
      int& target = node->*field;
      if (releaseOld && target >= 0) DecrementHolder(target);
      target = from.Node(node->nodeNum)->*field;
      if (target >= 0) Holder(target).numAssigned += 1;
    });
}

void CondLikePool::ReserveTree(Tree& tree) {
  const int n = tree.numTipsTotal;
  for (int i = n + 1; i < tree.numNodesTotal; ++i) {
    const TreeNode* node = tree.Node(i);
    if (node->claIndexDown < 0) continue;
    // At the tightest level only the arrays that are expensive to rebuild (two internal
    // inputs) stay protected.
    if (memLevel == 3 && (node->left->IsTip() || node->right->IsTip())) continue;
    Holder(node->claIndexDown).reserved = true;
  }
}

void CondLikePool::ReleaseTreeReservation(Tree& tree) {
  for (int i = tree.numTipsTotal + 1; i < tree.numNodesTotal; ++i) {
    const TreeNode* node = tree.Node(i);
    if (node->claIndexDown < 0) continue;
    CondLikeHolder& holder = Holder(node->claIndexDown);
    holder.reserved = false;
    if (memLevel > 1 && holder.theArray != nullptr) holder.reclaimLevel = 1;
  }
}

void CondLikePool::ClearTempReservations(Tree& tree) {
  // The root is included: its up arrays are reserved like any other while in use.
  ForEachHolderNode(tree, [this](TreeNode* node) {
    if (node->claIndexUL >= 0) Holder(node->claIndexUL).tempReserved = false;
    if (node->claIndexUR >= 0) Holder(node->claIndexUR).tempReserved = false;
    if (memLevel > 1 && node->claIndexDown >= 0) Holder(node->claIndexDown).tempReserved = false;
  });
}

// ---------------------------------------------------------------------------------------
// Staleness after a change of one branch

namespace {

// Arriving at `node` from its parent (or at the root from its middle child): both up
// arrays see the changed branch through the parent side; the down array does not.
void SweepDown(CondLikePool& pool, TreeNode* node) {
  node->claIndexUL = pool.MakeHolderStale(node->claIndexUL);
  node->claIndexUR = pool.MakeHolderStale(node->claIndexUR);
  if (!node->left->IsTip()) SweepDown(pool, node->left);
  if (!node->right->IsTip()) SweepDown(pool, node->right);
}

// Arriving at `node` from its child `from`, then on towards the root.
void SweepUp(CondLikePool& pool, Tree& tree, TreeNode* node, TreeNode* from) {
  for (;;) {
    if (node == tree.root && from == node->left->next) {
      SweepDown(pool, node);
      return;
    }
    node->claIndexDown = pool.MakeHolderStale(node->claIndexDown);
    TreeNode* other;
    if (from == node->left) {
      node->claIndexUR = pool.MakeHolderStale(node->claIndexUR);
      other = node->right;
    } else {
      node->claIndexUL = pool.MakeHolderStale(node->claIndexUL);
      other = node->left;
    }
    if (!other->IsTip()) SweepDown(pool, other);
    if (node->anc == nullptr) {
      TreeNode* middle = node->left->next;
      if (!middle->IsTip()) SweepDown(pool, middle);
      return;
    }
    from = node;
    node = node->anc;
  }
}

}  // namespace

void CondLikePool::SweepStaleness(Tree& tree, TreeNode* node, TreeNode* from) {
  tree.lnL = -1.0;
  if (from == nullptr) {
    if (!node->IsTip()) {
      MakeStale(node->claIndexUL);
      MakeStale(node->claIndexUR);
      for (TreeNode* c = node->left; c != nullptr; c = c->next)
        if (!c->IsTip()) SweepDown(*this, c);
    }
    if (node->anc != nullptr) SweepUp(*this, tree, node->anc, node);
  } else if (from == node->anc) {
    SweepDown(*this, node);
  } else {
    SweepUp(*this, tree, node, from);
  }
}
