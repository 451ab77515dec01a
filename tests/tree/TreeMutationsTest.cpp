#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "data/HKYData.h"
#include "tree/Constraint.h"
#include "tree/SwapList.h"
#include "tree/Tree.h"
#include "tree/TreeFixture.h"
#include "tree/TreeMutations.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

namespace {

// The unrooted topology: the standardized splits of the internal branches.
std::string Topology(Tree& tree) {
  tree.CalcBipartitions();
  tree.StandardizeBipartitions();
  std::vector<std::string> splits;
  for (int i = tree.numTipsTotal + 1; i < tree.numNodesTotal; ++i)
    splits.push_back(tree.Node(i)->bipart.Output());
  std::sort(splits.begin(), splits.end());
  std::string text;
  for (const std::string& s : splits) text += s + " ";
  return text;
}

class TreeMutationsTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    moves.constraints.Clear();
    moves.swaps.Clear();
    moves.settings.gammaShapeBrlen = 20;
    moves.settings.meanBrlenMuts = 5;
  }
  void TearDown() override {
    moves.constraints.Clear();
    moves.swaps.Clear();
  }
};

// A scratch copy of `tree` (links only) with the move of `candidate` made on it.
std::unique_ptr<Tree> MovedCopy(MoveContext& moves, const HKYData& data, const Tree& tree,
    int pruned, const SwapCandidate& candidate) {
  auto copy = std::make_unique<Tree>(data);
  copy->CopyTopology(tree);
  if (candidate.insideSubtree)
    EXPECT_EQ(SubtreeRerootMove(moves, *copy, copy->Node(pruned), candidate, nullptr).distance,
        -candidate.distance);
  else
    EXPECT_EQ(SPRMove(*copy, copy->Node(pruned), candidate, nullptr).distance, candidate.distance);
  return copy;
}

// ---------------------------------------------------------------------------------------
// Candidates

// The nearest-neighbour interchanges of a tree, found from its splits alone: across the
// branch above internal node v, one child of v changes places with a neighbour w at the
// branch's upper end, so v's split becomes (the child that stays) + w, all others remain.
std::set<std::string> NearestNeighbours(Tree& tree) {
  tree.CalcBipartitions();  // clades below each node, before standardizing
  const auto standard = [](Bipartition b) {
    b.Standardize();
    return std::string(b.Output());
  };
  std::map<int, std::string> splits;
  for (int i = tree.numTipsTotal + 1; i < tree.numNodesTotal; ++i)
    splits[i] = standard(tree.Node(i)->bipart);
  std::set<std::string> result;
  for (const auto& [v, unused] : splits) {
    const TreeNode* node = tree.Node(v);
    const TreeNode* w = node->next != nullptr ? node->next : node->anc->left;
    for (const TreeNode* kept : {node->left, node->right}) {
      Bipartition moved = kept->bipart;
      moved.UnionWith(w->bipart);
      std::vector<std::string> list = {standard(moved)};
      for (const auto& [i, split] : splits)
        if (i != v) list.push_back(split);
      std::sort(list.begin(), list.end());
      std::string text;
      for (const std::string& x : list) text += x + " ";
      result.insert(text);
    }
  }
  return result;
}

TEST_F(TreeMutationsTest, RangeOneCandidatesAreExactlyTheNearestNeighbourInterchanges) {
  for (int n : {4, 5, 6, 9, 20, 50}) {
    const HKYData& data = SetTaxa(n);
    for (int replicate = 0; replicate < 3; ++replicate) {
      Tree tree(data);
      tree.BuildRandomTree(moves.random, moves.constraints);
      const std::set<std::string> expected = NearestNeighbours(tree);
      EXPECT_EQ(expected.size(), static_cast<size_t>(2 * (n - 3)));
      std::set<std::string> reached;
      for (int p = 1; p < tree.numNodesTotal; ++p) {
        TreeNode* pruned = tree.Node(p);
        const std::vector<SwapCandidate> list = GatherCandidates(moves, tree, 1, pruned);
        // Off the root: the sibling's two children (if any) and the two branches beside the
        // parent's.
        if (pruned->anc != tree.root) {
          const TreeNode* sibling = pruned->next != nullptr ? pruned->next : pruned->prev;
          EXPECT_EQ(list.size(), sibling->IsTip() ? 2u : 4u) << n << " taxa, node " << p;
        }
        for (const SwapCandidate& c : list) {
          EXPECT_EQ(c.distance, 1);
          EXPECT_FALSE(c.insideSubtree);
          auto moved = MovedCopy(moves, data, tree, p, c);
          ExpectValidTree(*moved);
          const std::string topology = Topology(*moved);
          EXPECT_EQ(expected.count(topology), 1u) << "node " << p << " onto " << c.target;
          reached.insert(topology);
        }
      }
      EXPECT_EQ(reached, expected) << n << " taxa";
    }
  }
}

TEST_F(TreeMutationsTest, UnlimitedRangeReachesEveryOtherBranchAndEveryNeighbourTree) {
  for (int n : {4, 5, 6, 8, 11}) {
    const HKYData& data = SetTaxa(n);
    Tree tree(data);
    tree.BuildRandomTree(moves.random, moves.constraints);
    const std::string original = Topology(tree);
    std::set<std::string> reached;
    for (int p = 1; p < tree.numNodesTotal; ++p) {
      TreeNode* pruned = tree.Node(p);
      const std::vector<SwapCandidate> list = GatherCandidates(moves, tree, -1, pruned);
      // Every branch but the pruned one and those meeting it at either end.
      std::set<int> expected;
      for (int t = 1; t < tree.numNodesTotal; ++t) {
        const TreeNode* target = tree.Node(t);
        const bool meetsAbove = target->anc == pruned->anc || target == pruned->anc ||
                                (pruned->anc == tree.root && target->anc == tree.root);
        const bool meetsBelow = target->anc == pruned;
        if (target != pruned && !meetsAbove && !meetsBelow) expected.insert(t);
      }
      std::set<int> targets;
      for (const SwapCandidate& c : list) {
        targets.insert(c.target);
        bool inside = false;
        for (const TreeNode* nd = tree.Node(c.target); nd != nullptr; nd = nd->anc)
          inside |= nd == pruned;
        EXPECT_EQ(c.insideSubtree, inside) << "node " << p << " onto " << c.target;
        auto moved = MovedCopy(moves, data, tree, p, c);
        ExpectValidTree(*moved);
        const std::string topology = Topology(*moved);
        EXPECT_NE(topology, original) << "node " << p << " onto " << c.target;
        reached.insert(topology);
      }
      EXPECT_EQ(targets, expected) << n << " taxa, node " << p;
    }
    // The number of trees one subtree prune-and-regraft away from an unrooted binary tree of
    // n taxa is 2 (n - 3)(2n - 7), whatever its shape (Allen and Steel 2001).
    EXPECT_EQ(reached.size(), static_cast<size_t>(2 * (n - 3) * (2 * n - 7))) << n << " taxa";
  }
}

TEST_F(TreeMutationsTest, FourTaxaMoveOneStepAndTheInternalRootChildHasNoTarget) {
  const HKYData& data = SetTaxa(4);
  Tree tree(data, "(1,2,(3,4));", true, false);
  for (int range : {1, 3, -1}) {
    EXPECT_TRUE(GatherCandidates(moves, tree, range, tree.Node(5)).empty()) << range;
    for (int p = 1; p <= 4; ++p)
      for (const SwapCandidate& c : GatherCandidates(moves, tree, range, tree.Node(p)))
        EXPECT_EQ(c.distance, 1) << "node " << p;
  }
  for (int i = 0; i < 50; ++i) {
    const int result = TopologyMutate(moves, tree, i % 2 == 0 ? -1 : 4, nullptr).distance;
    EXPECT_TRUE(result == 1 || result == -1) << result;
    ExpectValidTree(tree);
  }
}

TEST_F(TreeMutationsTest, ATreeWithoutAnyMoveIsLeftAsItIs) {
  // Three taxa have a single tree; four under a positive constraint on {1, 2} too.
  const HKYData& three = SetTaxa(3);
  Tree triple(three, "(1,2,3);", true, false);
  EXPECT_EQ(TopologyMutate(moves, triple, -1, nullptr).distance, 0);
  const HKYData& four = SetTaxa(4);
  moves.constraints.Replace({Constraint{Bipartition::FromString("**--", 4), true}});
  Tree tree(four, "((1,2),3,4);", true, false);
  const std::string before = tree.MakeTopologyString();
  EXPECT_EQ(TopologyMutate(moves, tree, 1, nullptr).distance, 0);
  EXPECT_EQ(tree.MakeTopologyString(), before);
}

// ---------------------------------------------------------------------------------------
// The moves' details

TEST_F(TreeMutationsTest, TheTargetBranchIsSplitInHalvesNotBelowTheFloor) {
  const HKYData& data = SetTaxa(6);
  struct Case {
    double length, connector, target;
  };
  for (const Case& c :
      {Case{0.3, 0.15, 0.15}, Case{1.5e-8, 1e-8, 1e-8}, Case{3e-8, 1.5e-8, 1.5e-8}}) {
    Tree tree(data, "((1:0.1,2:0.1):0.1,3:0.1,((4:0.1,5:0.1):0.1,6:0.1):0.1);", true, false);
    TreeNode* target = tree.Node(6);
    target->dlen = c.length;
    SwapCandidate candidate;
    candidate.target = 6;
    candidate.distance = 1;
    const int connector = tree.Node(4)->anc->nodeNum;  // the node that moves with taxon 4
    ASSERT_NE(SPRMove(tree, tree.Node(4), candidate, nullptr).distance, 0);
    EXPECT_EQ(tree.Node(4)->anc->nodeNum, connector);
    EXPECT_EQ(tree.Node(connector)->dlen, c.connector);
    EXPECT_EQ(target->dlen, c.target);
    EXPECT_EQ(tree.Node(5)->dlen, 0.2);  // its branch took the connector's
    EXPECT_EQ(tree.MakeTopologyString(), "((1,2),3,(5,(4,6)));") << c.length;
  }
}

TEST_F(TreeMutationsTest, ReRootingTheSubtreeCarriesEachLengthWithItsBranch) {
  const HKYData& data = SetTaxa(7);
  // Pruned node 8 (over 1..5); the rest of the tree moves onto the branch above taxon 3.
  Tree tree(
      data, "(((1:0.1,(2:0.2,3:0.3):0.4):0.5,(4:0.6,5:0.7):0.8):0.9,6:1,7:1.1);", true, false);
  TreeNode* pruned = tree.Node(1)->anc->anc;
  ASSERT_EQ(pruned->anc, tree.root);
  SwapCandidate candidate;
  candidate.target = 3;
  candidate.distance = 2;
  candidate.insideSubtree = true;
  ASSERT_NE(SubtreeRerootMove(moves, tree, pruned, candidate, nullptr).distance, 0);
  ExpectValidTree(tree);
  std::string text;
  tree.MakeNewick(tree.root, text, false, true, false);
  EXPECT_EQ(text,
      "(((2:0.20000000,(1:0.10000000,(4:0.60000000,5:0.70000000):1.30000000):0.40000000):"
      "0.15000000,3:0.15000000):0.90000000,6:1.00000000,7:1.10000000)");
}

TEST_F(TreeMutationsTest, AMoveAtTheRootDissolvesAnotherRootChild) {
  const HKYData& data = SetTaxa(6);
  Tree tree(data, "(1:0.1,(2:0.2,3:0.3):0.4,(4:0.5,(5:0.6,6:0.7):0.8):0.9);", true, false);
  SwapCandidate candidate;
  candidate.target = 5;
  candidate.distance = 2;
  ASSERT_NE(SPRMove(tree, tree.Node(1), candidate, nullptr).distance, 0);
  ExpectValidTree(tree);
  std::string text;
  tree.MakeNewick(tree.root, text, false, true, false);
  // The first internal root child (over 2 and 3) went; its branch joined the last child's.
  EXPECT_EQ(text,
      "(2:0.20000000,(4:0.50000000,((1:0.10000000,5:0.30000000):0.30000000,6:0.70000000):"
      "0.80000000):1.30000000,3:0.30000000)");
  // With both other root children tips there is no connector.
  Tree star(data, "(1,2,(3,(4,(5,6))));", true, false);
  candidate.target = 5;
  EXPECT_EQ(SPRMove(star, star.Node(7), candidate, nullptr).distance, 0);
}

// ---------------------------------------------------------------------------------------
// Choosing among candidates

TEST_F(TreeMutationsTest, NeutralBiasesDrawEveryCandidateAlike) {
  const HKYData& data = SetTaxa(12);
  Tree tree(data);
  tree.BuildRandomTree(moves.random, moves.constraints);
  TreeNode* pruned = tree.Node(3);
  for (double distanceBias : {0.0, 1.0}) {
    moves.settings.uniqueSwapBias = 1.0;
    moves.settings.distanceSwapBias = distanceBias;
    std::vector<SwapCandidate> list = GatherCandidates(moves, tree, 5, pruned);
    ASSERT_GE(list.size(), 8u);
    std::vector<int> counts(list.size(), 0);
    const int draws = 20000;
    for (int i = 0; i < draws; ++i) ++counts[ChooseCandidate(moves, tree, pruned, list, 5)];
    // Each count is binomial: 5 standard deviations cover every one of them.
    const double mean = static_cast<double>(draws) / static_cast<double>(list.size());
    for (size_t k = 0; k < counts.size(); ++k)
      EXPECT_NEAR(counts[k], mean, 5 * std::sqrt(mean))
          << "bias " << distanceBias << ", candidate " << k;
    // Only the weighted draw remembers what it chose.
    EXPECT_EQ(moves.swaps.TotalSwaps(), distanceBias == 0.0 ? 0 : draws);
    moves.swaps.Clear();
  }
}

TEST_F(TreeMutationsTest, WeightsFollowTheSwapListAndTheDistance) {
  const HKYData& data = SetTaxa(12);
  Tree tree(data);
  tree.BuildRandomTree(moves.random, moves.constraints);
  TreeNode* pruned = tree.Node(5);
  struct Case {
    double unique, distance;
  };
  for (const Case& c : {Case{0.5, 1.0}, Case{1.0, 2.0}, Case{0.25, 0.0}, Case{3.0, 1.5}}) {
    moves.settings.uniqueSwapBias = c.unique;
    moves.settings.distanceSwapBias = c.distance;
    moves.swaps.Clear();
    std::vector<SwapCandidate> list = GatherCandidates(moves, tree, 4, pruned);
    // Two earlier moves onto the first candidate's branch.
    const SwapCandidate& seen = list.front();
    for (int i = 0; i < 2; ++i)
      moves.swaps.Add(Bipartition::MoveSplit(tree.Node(seen.target)->bipart, pruned->bipart),
          pruned->nodeNum, seen.target, seen.distance);
    ChooseCandidate(moves, tree, pruned, list, 4);
    double total = 0;
    for (const SwapCandidate& k : list) {
      const double unique = &k == &list.front() ? c.unique * c.unique : 1.0;
      const double distance = c.distance == 0.0 ? 1.0 : std::pow(c.distance, -(k.distance - 1));
      EXPECT_DOUBLE_EQ(k.weight, unique * distance)
          << c.unique << " " << c.distance << " onto " << k.target;
      total += k.weight;
    }
    double cumulative = 0;
    for (const SwapCandidate& k : list) {
      cumulative += k.weight / total;
      EXPECT_DOUBLE_EQ(k.cumulative, cumulative);
    }
    EXPECT_EQ(moves.swaps.TotalSwaps(), 3);
  }
}

// ---------------------------------------------------------------------------------------
// Branch-length mutation

TEST_F(TreeMutationsTest, BranchLengthMutationChangesAtLeastOneBranchAndAtMostAll) {
  const HKYData& data = SetTaxa(20);
  auto tree = std::make_unique<Tree>(data);
  tree->BuildRandomTree(moves.random, moves.constraints);
  RecordingMarker stale;
  const int branches = tree->numNodesTotal - 1;
  struct Case {
    double mean;
    int fewest, most;
  };
  // A mean of 0 can only ever give one branch; a mean above the number of branches all.
  for (const Case& c : {Case{0.01, 1, branches}, Case{5, 1, branches}, Case{0, 1, 1},
           Case{1000, branches, branches}}) {
    moves.settings.meanBrlenMuts = c.mean;
    int wholeTree = 0;
    for (int i = 0; i < 400; ++i) {
      stale.reports.clear();
      tree->lnL = -5.0;
      const int k = BrlenMutate(moves, *tree, &stale);
      EXPECT_EQ(tree->lnL, -1.0);
      // Each changed branch is reported once, a scaling of the whole tree as such.
      const bool scaled = !stale.reports.empty() && stale.reports[0] == "all";
      EXPECT_EQ(static_cast<int>(stale.reports.size()), scaled ? 1 : k);
      if (scaled) {
        EXPECT_EQ(k, branches);
      }
      if (k == branches) ++wholeTree;
      if (k != branches) {
        EXPECT_GE(k, c.fewest) << c.mean;
        EXPECT_LE(k, c.most) << c.mean;
      }
    }
    ExpectValidTree(*tree);
    if (c.most < branches) {
      EXPECT_GT(wholeTree, 5) << "one in twenty scales the whole tree";
    }
  }
}

// ---------------------------------------------------------------------------------------
// Constraints

// Thousands of random moves of every range on random constrained trees: the trees always
// hold every positive split and never the negative one.
TEST_F(TreeMutationsTest, MovesNeverBreakAConstraint) {
  std::mt19937 draw(20260101u);
  int movesMade = 0;
  for (int n : {6, 9, 15, 30}) {
    const HKYData& data = SetTaxa(n);
    for (int set = 0; set < 6; ++set) {
      // Splits of a random tree are compatible with each other.
      Tree reference(data);
      reference.BuildRandomTree(moves.random, moves.constraints);
      reference.CalcBipartitions();
      reference.StandardizeBipartitions();
      std::vector<Constraint> constraints;
      const int internal = n - 3;
      if (set % 3 == 2) {
        const int node = n + 1 + static_cast<int>(draw() % static_cast<unsigned>(internal));
        constraints.push_back(Constraint{reference.Node(node)->bipart, false});
      } else {
        for (int k = 0; k < 1 + set % 3 * 2 && k < internal; ++k) {
          const int node = n + 1 + static_cast<int>(draw() % static_cast<unsigned>(internal));
          constraints.push_back(Constraint{reference.Node(node)->bipart, true});
        }
      }
      moves.constraints.Replace(constraints);
      Tree tree(data);
      tree.BuildRandomTree(moves.random, moves.constraints);
      const auto holds = [&](const char* when) {
        tree.CalcBipartitions();
        tree.StandardizeBipartitions();
        for (const Constraint& c : constraints)
          ASSERT_TRUE(TreeMeetsConstraint(tree, c))
              << when << ": " << (c.positive ? "+" : "-") << c.split.Output() << " in "
              << tree.MakeTopologyString();
      };
      holds("random tree");
      for (int i = 0; i < 150; ++i) {
        const int range = i % 3 == 0 ? 1 : i % 3 == 1 ? 4 : -1;
        TopologyMutate(moves, tree, range, nullptr);
        ++movesMade;
        holds("after a move");
        if (HasFatalFailure()) return;
      }
    }
  }
  EXPECT_GE(movesMade, 3000);
  moves.constraints.Clear();
}

TEST_F(TreeMutationsTest, ACandidateTheNegativeConstraintForbidsIsNeverGathered) {
  const HKYData& data = SetTaxa(6);
  Tree tree(data, "((1,2),3,((4,5),6));", true, false);
  // Taxon 3 onto the branch above 1 would make {1, 3}; forbidden.
  moves.constraints.Replace({Constraint{Bipartition::FromString("*-*---", 6), false}});
  for (int range : {1, 2, -1}) {
    const std::vector<SwapCandidate> list = GatherCandidates(moves, tree, range, tree.Node(3));
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const SwapCandidate& c) {
      return c.target == 1;
    })) << range;
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const SwapCandidate& c) {
      return c.target == 2;
    })) << range;
  }
}

}  // namespace

namespace {

// The taxa below a node, as digits: names a target branch whatever the node numbering.
std::string TaxaBelow(const TreeNode* node) {
  if (node->IsTip()) return std::to_string(node->nodeNum);
  std::string taxa;
  for (const TreeNode* c = node->left; c != nullptr; c = c->next) taxa += TaxaBelow(c);
  std::sort(taxa.begin(), taxa.end());
  return taxa;
}

std::map<std::string, int> TargetDistances(
    MoveContext& moves, Tree& tree, int range, int pruned, double freeBelow) {
  std::map<std::string, int> found;
  for (const SwapCandidate& c : GatherCandidates(moves, tree, range, tree.Node(pruned), freeBelow))
    found[TaxaBelow(tree.Node(c.target))] = c.distance;
  return found;
}

}  // namespace

// Taxon 1 hangs at the top of a ladder whose rungs 45678, 5678 and 678 are at the floor: a
// move of it down the ladder crosses branches that resolve nothing, and with freeBelow they
// count no step: 4 and 5678 come at the distance of 45678, 7 and 8 one step further. Leaving a
// branch that meets the pruned one always counts (345678 to its children), and without short
// branches freeBelow changes nothing.
TEST_F(TreeMutationsTest, StepsOffBranchesBelowFreeBelowCountNoDistance) {
  const HKYData& data = SetTaxa(8);
  const std::string ladder =
      "(1:0.1,2:0.1,(3:0.1,(4:0.1,(5:0.1,(6:0.1,(7:0.1,8:0.1):0.1):%s):%s):%s):0.1);";
  auto make = [&](const char* rung) {
    char text[200];
    std::snprintf(text, sizeof text, ladder.c_str(), rung, rung, rung);
    return std::make_unique<Tree>(data, text, true, false);
  };
  const auto floor = make("1e-8");
  using Distances = std::map<std::string, int>;
  EXPECT_EQ(TargetDistances(moves, *floor, 2, 1, 0.0),
      (Distances{{"3", 1}, {"45678", 1}, {"4", 2}, {"5678", 2}}));
  EXPECT_EQ(TargetDistances(moves, *floor, 1, 1, TreeSettings::floorLikeBrlen),
      (Distances{{"3", 1}, {"45678", 1}, {"4", 1}, {"5678", 1}, {"5", 1}, {"678", 1}, {"6", 1},
          {"78", 1}}));
  EXPECT_EQ(TargetDistances(moves, *floor, 2, 1, TreeSettings::floorLikeBrlen),
      (Distances{{"3", 1}, {"45678", 1}, {"4", 1}, {"5678", 1}, {"5", 1}, {"678", 1}, {"6", 1},
          {"78", 1}, {"7", 2}, {"8", 2}}));
  const auto plain = make("0.1");
  for (int p = 1; p < plain->numNodesTotal; ++p)
    for (int range : {1, 2, 3, -1}) {
      const std::vector<SwapCandidate> without =
          GatherCandidates(moves, *plain, range, plain->Node(p));
      const std::vector<SwapCandidate> with =
          GatherCandidates(moves, *plain, range, plain->Node(p), TreeSettings::floorLikeBrlen);
      ASSERT_EQ(with.size(), without.size()) << p << " " << range;
      for (size_t i = 0; i < with.size(); ++i) {
        EXPECT_EQ(with[i].target, without[i].target) << p << " " << range << " " << i;
        EXPECT_EQ(with[i].distance, without[i].distance) << p << " " << range << " " << i;
      }
    }
}
