#include "likelihood/CondLikePool.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/ErrorException.h"
#include "base/FailureCode.h"
#include "base/MessageLog.h"
#include "tree/Tree.h"
#include "tree/TreeFixture.h"

namespace {

class PoolTest : public TreeTest {
 protected:
  // Every holder of the tree gets an array, as after a full computation.
  void FillAllHolders(Tree& tree) {
    const auto fill = [&](int index, int level) {
      CondLikeHolder& h = pool.Holder(index);
      if (h.theArray == nullptr) {
        h.theArray = pool.TakeFreeArray();
        h.reclaimLevel = level;
      }
    };
    for (const auto& node : tree.allNodes) {
      if (node->IsTip() && node.get() != tree.root) continue;
      fill(node->claIndexDown, 1);
      fill(node->claIndexUL, 2);
      fill(node->claIndexUR, 2);
    }
  }

  bool HasArray(int index) { return pool.Holder(index).theArray != nullptr; }

  CondLikePool pool;
};

// ---------------------------------------------------------------------------------------
// Memory levels

struct LevelCase {
  const char* name;
  int arraysInBudget;  // Q
  int memLevel;
  int numClas;
};
void PrintTo(const LevelCase& c, std::ostream* out) { *out << c.name; }

class PoolMemoryLevels : public ::testing::TestWithParam<LevelCase> {};

// K = 4 individuals, n = 12 taxa (J = 10): L0 = 80, L1 = 58, L2 = 28, L3 = 21 arrays.
TEST_P(PoolMemoryLevels, FollowTheNumberOfArraysTheBudgetHolds) {
  const double bytes = CondLikePool::BytesPerArray(1000, 4);
  EXPECT_EQ(bytes, 132000.0);
  // Half an array more than Q, so that rounding cannot push the count below Q.
  const double megs = (GetParam().arraysInBudget + 0.5) * bytes / 1048576.0;
  const MemoryPlan plan = CondLikePool::PlanMemory(megs, 4, 12, 1000, 4);
  EXPECT_EQ(plan.memLevel, GetParam().memLevel);
  EXPECT_EQ(plan.numClas, GetParam().numClas);
  EXPECT_EQ(plan.levelArrays[0], 80);
  EXPECT_EQ(plan.levelArrays[1], 58);
  EXPECT_EQ(plan.levelArrays[2], 28);
  EXPECT_EQ(plan.levelArrays[3], 21);
}

INSTANTIATE_TEST_SUITE_P(Budgets, PoolMemoryLevels,
    ::testing::Values(LevelCase{"plenty", 500, 0, 120},  // 3JK arrays, more than the budget
        LevelCase{"exactlyL0", 80, 0, 120}, LevelCase{"justBelowL0", 79, 1, 79},
        LevelCase{"exactlyL1", 58, 1, 58}, LevelCase{"justBelowL1", 57, 2, 57},
        LevelCase{"exactlyL2", 28, 2, 28}, LevelCase{"justBelowL2", 27, 3, 27},
        LevelCase{"exactlyL3", 21, 3, 21}, LevelCase{"justBelowL3", 20, -1, 20}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PoolTest, SetupPrintsTheMemoryReport) {
  std::ostringstream console;
  MessageLog::Instance().SetConsole(&console);
  PoolBudget budget;
  budget.numIndivs = 4;
  budget.megsclaMegs = budget.budgetMegs = 5;
  pool.Setup(budget, 12, 1000, 4);
  budget.availableMegs = 10;
  budget.budgetMegs = 8;  // 80% of the machine's memory
  pool.Setup(budget, 12, 1000, 4);
  budget.availableMegs = -1;
  budget.megsclaMegs = budget.budgetMegs = 2;
  std::string error;
  try {
    pool.Setup(budget, 12, 1000, 4);
  } catch (const ErrorException& e) {
    error = e.Message();
  }
  MessageLog::Instance().SetConsole(nullptr);
  const std::string table =
      "For this dataset:\n"
      "level 0: >= 11 megs\n"
      "level 1: 10 megs to 8 megs\n"
      "level 2: 7 megs to 4 megs\n"
      "level 3: 3 megs to 3 megs\n"
      "not enough mem: <= 2 megs\n\n";
  EXPECT_EQ(console.str(),
      "\nMemory to be used for conditional likelihood arrays specified as 5.0 megs\n"
      "allocating memory...\nusing 4.9 megs for conditional likelihood arrays.  Memlevel= 2\n" +
          table +
          "\nTotal system memory specified as 10.0 megs\n"
          "allocating memory...\nusing 7.9 megs for conditional likelihood arrays.  Memlevel= 1\n" +
          table +
          "\nMemory to be used for conditional likelihood arrays specified as 2.0 megs\n"
          "allocating memory...\nusing 1.9 megs for conditional likelihood arrays.  Memlevel= -1\n" +
          table);
  EXPECT_EQ(error, "Not enough memory specified in config file (megsclamemory)!");
}

TEST_F(PoolTest, BuildGivesTheFirstArrayAndHolderZeroFirst) {
  pool.Build(12, 50, 4, 3, 7, 1);
  EXPECT_EQ(pool.NumClas(), 7);
  EXPECT_EQ(pool.NumHolders(), 6 * 10 * 3);
  EXPECT_EQ(pool.MemLevel(), 1);
  CondLikeArray* first = pool.TakeFreeArray();
  CondLikeArray* second = pool.TakeFreeArray();
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(first->numPatterns, 50);
  EXPECT_EQ(first->numRates, 4);
  EXPECT_EQ(pool.AssignFreeHolder(), 0);
  EXPECT_EQ(pool.AssignFreeHolder(), 1);
  EXPECT_EQ(pool.Holder(1).numAssigned, 1);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST_F(PoolTest, ArraysThatCannotBeAllocatedRaiseNoMemory) {
  // Far beyond any address space: the allocation fails at once, touching nothing.
  try {
    pool.Build(12, 1 << 30, 1 << 20, 1, 4, 0);
    FAIL() << "no failure";
  } catch (const FailureCode& failure) {
    EXPECT_EQ(failure.code, Failure::kNoMemory);
  }
  EXPECT_EQ(pool.NumClas(), 0);
}
#endif

// ---------------------------------------------------------------------------------------
// Holders shared between trees

TEST_F(PoolTest, StaleHolderOfASharedArrayBecomesAFreshHolderForOneTree) {
  const HKYData& taxa = SetTaxa(5);
  pool.Build(5, 10, 1, 2, 9, 0);
  Tree a(taxa, "((1,2),3,(4,5));", true, false), b(taxa);
  pool.AssignFreshHolders(a);
  // Root down, up-left, up-right, then node 6's and node 7's.
  EXPECT_EQ(a.root->claIndexDown, 0);
  EXPECT_EQ(a.root->claIndexUR, 2);
  EXPECT_EQ(a.Node(6)->claIndexDown, 3);
  EXPECT_EQ(a.Node(7)->claIndexUR, 8);
  FillAllHolders(a);
  EXPECT_EQ(pool.NumFreeArrays(), 0);

  b.CopyTopology(a);
  pool.CopyClaIndices(b, a, false);
  const int shared = b.Node(6)->claIndexDown;
  EXPECT_EQ(pool.Holder(shared).numAssigned, 2);
  CondLikeArray* array = pool.Holder(shared).theArray;

  const int fresh = pool.MakeHolderStale(shared);
  EXPECT_NE(fresh, shared);
  EXPECT_EQ(pool.Holder(fresh).numAssigned, 1);
  EXPECT_EQ(pool.Holder(fresh).theArray, nullptr);
  EXPECT_EQ(pool.Holder(shared).numAssigned, 1);  // the other tree keeps the array
  EXPECT_EQ(pool.Holder(shared).theArray, array);
  b.Node(6)->claIndexDown = fresh;

  // The sole user's stale holder keeps its index and gives the array back.
  EXPECT_EQ(pool.MakeHolderStale(shared), shared);
  EXPECT_EQ(pool.Holder(shared).theArray, nullptr);
  EXPECT_EQ(pool.Holder(shared).reclaimLevel, 0);
  EXPECT_EQ(pool.NumFreeArrays(), 1);

  pool.ReturnAllHolders(a);
  EXPECT_EQ(a.Node(7)->claIndexUL, -1);
  pool.ReturnAllHolders(b);
  EXPECT_EQ(pool.NumFreeArrays(), pool.NumClas());
  EXPECT_EQ(pool.NumFreeHolders(), pool.NumHolders());
}

TEST_F(PoolTest, CopyClaIndicesCanReleaseTheOldHoldersFirst) {
  const HKYData& taxa = SetTaxa(5);
  pool.Build(5, 10, 1, 2, 18, 0);
  Tree a(taxa, "((1,2),3,(4,5));", true, false), b(taxa, "((1,3),2,(4,5));", true, false);
  pool.AssignFreshHolders(a);
  pool.AssignFreshHolders(b);
  FillAllHolders(a);
  FillAllHolders(b);
  pool.MakeAllHoldersStale(a);  // a's arrays back; indices stay (sole user)
  EXPECT_EQ(pool.NumFreeArrays(), 9);
  EXPECT_EQ(a.lnL, -1.0);
  pool.CopyClaIndices(a, b, true);
  EXPECT_EQ(pool.NumFreeHolders(), pool.NumHolders() - 9);
  EXPECT_EQ(a.Node(7)->claIndexUL, b.Node(7)->claIndexUL);
  EXPECT_EQ(pool.Holder(b.root->claIndexDown).numAssigned, 2);
  // Stale for every tree that shares: a gets fresh holders, b keeps its arrays.
  pool.MakeAllHoldersStale(a);
  EXPECT_EQ(pool.NumFreeArrays(), 9);
  EXPECT_NE(a.root->claIndexDown, b.root->claIndexDown);
  EXPECT_TRUE(HasArray(b.root->claIndexDown));
}

// ---------------------------------------------------------------------------------------
// Reclaim

struct ReclaimCase {
  const char* name;
  int memLevel;
  int protectedArrays;  // up arrays reserved and down arrays temporarily reserved, first
  int upArrays;
  int downArrays;
  int reclaimed;  // -1: nothing to reclaim
};
void PrintTo(const ReclaimCase& c, std::ostream* out) { *out << c.name; }

class PoolReclaim : public ::testing::TestWithParam<ReclaimCase> {
 protected:
  CondLikePool pool;
};

TEST_P(PoolReclaim, TakesUpArraysFirstAndStopsAtItsLimits) {
  const ReclaimCase& c = GetParam();
  const int total = 2 * c.protectedArrays + c.upArrays + c.downArrays;
  pool.Build(40, 8, 1, 2, total, c.memLevel);
  const auto own = [&](int level, bool reserved, bool tempReserved) {
    const int index = pool.AssignFreeHolder();
    CondLikeHolder& h = pool.Holder(index);
    h.theArray = pool.TakeFreeArray();
    h.reclaimLevel = level;
    h.reserved = reserved;
    h.tempReserved = tempReserved;
    return index;
  };
  for (int i = 0; i < c.protectedArrays; ++i) {
    own(2, true, false);
    own(1, false, true);
  }
  // Down and up arrays interleaved, so that the order of the passes matters.
  std::vector<int> ups, downs;
  for (int i = 0; i < c.upArrays || i < c.downArrays; ++i) {
    if (i < c.downArrays) downs.push_back(own(1, false, false));
    if (i < c.upArrays) ups.push_back(own(2, false, false));
  }
  ASSERT_EQ(pool.NumFreeArrays(), 0);
  if (c.reclaimed < 0) {
    try {
      pool.TakeFreeArray();
      FAIL() << "nothing to reclaim, but no failure";
    } catch (const FailureCode& failure) {
      EXPECT_EQ(failure.code, Failure::kNothingToReclaim);
    }
    return;
  }
  pool.Reclaim();
  EXPECT_EQ(pool.NumFreeArrays(), c.reclaimed);
  // Reclaimed in index order: up arrays first, then down arrays.
  int expected = c.reclaimed;
  for (int index : ups) {
    EXPECT_EQ(pool.Holder(index).theArray == nullptr, expected > 0) << index;
    if (expected > 0) --expected;
  }
  for (int index : downs) {
    EXPECT_EQ(pool.Holder(index).theArray == nullptr, expected > 0) << index;
    if (expected > 0) --expected;
  }
  if (c.protectedArrays > 0) {
    EXPECT_NE(pool.Holder(0).theArray, nullptr);  // reserved: never reclaimed
  }
}

INSTANTIATE_TEST_SUITE_P(Pools, PoolReclaim,
    ::testing::Values(ReclaimCase{"onlyReservedArrays", 1, 5, 0, 0, -1},
        ReclaimCase{"sixtyUpAtLevel0", 0, 0, 60, 10, 51},
        ReclaimCase{"sixtyUpAtLevel1", 1, 2, 60, 10, 51},
        ReclaimCase{"sixtyUpAtLevel2", 2, 0, 60, 10, 60},
        ReclaimCase{"fiveUpThenDownToTwenty", 3, 1, 5, 30, 20},
        ReclaimCase{"elevenUpAreEnough", 2, 0, 11, 30, 11},
        ReclaimCase{"tenUpThenDown", 2, 0, 10, 30, 20},
        ReclaimCase{"fewDownOnly", 3, 4, 0, 3, 3}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------
// Staleness after one branch changes

// The branch above `changed` is among the branches an array of `node` in `direction` sums
// over: found from the tree's shape alone.
bool InSubtree(const TreeNode* node, const TreeNode* top) {
  for (; node != nullptr; node = node->anc)
    if (node == top) return true;
  return false;
}

bool DependsOn(const Tree& tree, const TreeNode* node, int direction, const TreeNode* changed) {
  switch (direction) {
    case 0:  // down: below the node; at the root not through its middle child
      if (node == tree.root) return !InSubtree(changed, node->left->next);
      return changed != node && InSubtree(changed, node);
    case 1:  // up-left: everything but the first child's subtree and branch
      return !InSubtree(changed, node->left);
    default:  // up-right: everything but the last child's subtree and branch
      return !InSubtree(changed, node->right);
  }
}

TEST_F(PoolTest, SweepStalenessMakesStaleExactlyTheArraysThatSeeTheBranch) {
  const int n = 14;
  const HKYData& taxa = SetTaxa(n);
  pool.Build(n, 4, 1, 2, 6 * (n - 2), 0);
  Tree tree(taxa), copy(taxa);
  tree.BuildRandomTree(moves.random, moves.constraints);
  tree.RebalanceRoot(&pool);  // internal children and a middle child that is internal
  copy.CopyTopology(tree);
  for (int changed = 1; changed < tree.numNodesTotal; ++changed) {
    pool.AssignFreshHolders(tree);
    FillAllHolders(tree);
    pool.CopyClaIndices(copy, tree, true);
    tree.lnL = -5.0;
    pool.SweepStaleness(tree, tree.Node(changed), nullptr);
    EXPECT_EQ(tree.lnL, -1.0);
    for (int i = 0; i < tree.numNodesTotal; ++i) {
      const TreeNode* node = tree.Node(i);
      if (node->IsTip()) continue;
      const int indices[3] = {node->claIndexDown, node->claIndexUL, node->claIndexUR};
      const int copyIndices[3] = {copy.Node(i)->claIndexDown, copy.Node(i)->claIndexUL,
          copy.Node(i)->claIndexUR};
      for (int d = 0; d < 3; ++d) {
        const bool stale = DependsOn(tree, node, d, tree.Node(changed));
        EXPECT_EQ(!HasArray(indices[d]), stale)
            << "branch above " << changed << ", node " << i << ", direction " << d;
        // The sharing tree keeps every array; the swept one got fresh holders where stale.
        EXPECT_TRUE(HasArray(copyIndices[d]));
        EXPECT_EQ(indices[d] != copyIndices[d], stale);
      }
    }
    pool.ReturnAllHolders(tree);
  }
  pool.ReturnAllHolders(copy);
  EXPECT_EQ(pool.NumFreeArrays(), pool.NumClas());
  EXPECT_EQ(pool.NumFreeHolders(), pool.NumHolders());
}

// ---------------------------------------------------------------------------------------
// Reservations

TEST_F(PoolTest, ReservationsFollowTheMemoryLevel) {
  const HKYData& taxa = SetTaxa(7);
  // Node 8 has two internal children (9 and 10); 11 has two tips.
  for (int level : {1, 2, 3}) {
    pool.Build(7, 4, 1, 1, 15, level);
    Tree tree(taxa, "(((1,2),(3,4)),5,(6,7));", true, false);
    pool.AssignFreshHolders(tree);
    FillAllHolders(tree);
    pool.ReserveTree(tree);
    for (int i = 8; i <= 11; ++i)
      EXPECT_EQ(pool.Holder(tree.Node(i)->claIndexDown).reserved, level < 3 || i == 8) << level << i;
    EXPECT_FALSE(pool.Holder(tree.root->claIndexDown).reserved);

    pool.ReleaseTreeReservation(tree);
    for (int i = 8; i <= 11; ++i) {
      const CondLikeHolder& h = pool.Holder(tree.Node(i)->claIndexDown);
      EXPECT_FALSE(h.reserved);
      EXPECT_EQ(h.reclaimLevel, 1);
    }

    for (const auto& node : tree.allNodes)
      for (int index : {node->claIndexDown, node->claIndexUL, node->claIndexUR})
        if (index >= 0) pool.Holder(index).tempReserved = true;
    pool.ClearTempReservations(tree);
    for (int i : {0, 8, 9, 10, 11}) {
      const TreeNode* node = tree.Node(i);
      EXPECT_FALSE(pool.Holder(node->claIndexUL).tempReserved);
      EXPECT_FALSE(pool.Holder(node->claIndexUR).tempReserved);
      // Down arrays are reserved during computations only above level 1.
      EXPECT_EQ(pool.Holder(node->claIndexDown).tempReserved, level <= 1);
    }
    pool.ReturnAllHolders(tree);
  }
}

}  // namespace

namespace {
// A population too large to address, or a budget beyond any machine, must be planned or
// refused without overflowing the array and holder counts.
TEST(PoolLimits, HugePopulationIsRefusedAndHugeBudgetStaysCountable) {
  PoolBudget budget;
  budget.numIndivs = 2000000000;
  budget.megsclaMegs = budget.budgetMegs = 1e12;
  std::ostringstream console;
  MessageLog::Instance().SetConsole(&console);
  CondLikePool pool;
  try {
    pool.Setup(budget, 50, 1000, 4);
    ADD_FAILURE() << "accepted";
  } catch (const ErrorException& e) {
    EXPECT_NE(std::string(e.Message()).find("nindivs = 2000000000 is too large"), std::string::npos);
  }
  MessageLog::Instance().SetConsole(nullptr);
  const MemoryPlan plan = CondLikePool::PlanMemory(1e15, 4, 10, 100, 4);
  EXPECT_EQ(plan.memLevel, 0);
  EXPECT_EQ(plan.numClas, 3 * 8 * 4);
  const MemoryPlan partial = CondLikePool::PlanMemory(1e15, 100000, 3000, 100, 4);
  EXPECT_GE(partial.numClas, 0);
}
}  // namespace
