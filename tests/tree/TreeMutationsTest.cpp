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
#include "likelihood/BranchOptimizer.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Evaluation.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"
#include "tree/Constraint.h"
#include "tree/SwapList.h"
#include "tree/Tree.h"
#include "tree/TreeFixture.h"
#include "tree/TreeMutations.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

namespace {

// Random bases at every site (drawn apart from the run's random source), so that every taxon
// is distinguishable and no array is trivially the same as another.
std::unique_ptr<HKYData> RandomAlignment(int n, int sites, unsigned seed) {
  std::mt19937 bases(seed);
  auto data = std::make_unique<HKYData>();
  data->NewMatrix(n, sites);
  for (int i = 0; i < n; ++i) {
    data->SetTaxonLabel(i, "t" + std::to_string(i + 1));
    for (int j = 0; j < sites; ++j)
      data->SetDatum(i, j, static_cast<unsigned char>(1u << (bases() % 4)));
  }
  data->Summarize();
  data->Compress();
  data->FindConstantPatterns();
  data->MakeTipStrings();
  return data;
}

// Trees of one alignment under HKY+I+G4, with a pool for three trees at once (the tree under
// test, a copy sharing its arrays, and one computed from nothing for comparison).
class Scene {
 public:
  Scene(int n, int sites) : data(RandomAlignment(n, sites, 1000u + static_cast<unsigned>(n))) {
    Bipartition::SetSizes(n);
    ModelSpecification& spec = ModelSpecification::Instance();
    spec.Reset();
    spec.SetStateFrequencies("fixed");
    spec.SetRateMatrix("fixed");
    spec.SetInvariantSites("fixed");
    spec.SetRateHetModel("gammafixed");
    spec.SetNumRateCats(4, true);
    model = std::make_unique<Model>();
    const double rates[5] = {1, 3, 1, 1, 3}, freqs[4] = {0.3, 0.2, 0.2, 0.3};
    model->SetRmat(rates);
    model->SetPis(freqs);
    model->SetPinv(0.2);
    model->SetAlpha(0.6);
    CondLikePool::Instance().Build(n, data->NChar(), 4, 2, 9 * (n - 2), 0);
    SetupEvaluation(*data);
    SetupBranchOptimization(*data);
  }
  ~Scene() { CondLikePool::Instance().Clear(); }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // A random tree with holders, or a copy of `from` sharing all of its arrays.
  std::unique_ptr<Tree> NewTree(const Tree* from = nullptr) {
    auto tree = std::make_unique<Tree>(*data);
    if (from == nullptr) {
      tree->BuildRandomTree();
      CondLikePool::Instance().AssignFreshHolders(*tree);
    } else {
      tree->CopyTopology(*from);
      CondLikePool::Instance().CopyClaIndices(*tree, *from, false);
      tree->lnL = from->lnL;
    }
    tree->mod = model.get();
    return tree;
  }
  void Release(Tree& tree) { CondLikePool::Instance().ReturnAllHolders(tree); }

  std::unique_ptr<HKYData> data;
  std::unique_ptr<Model> model;
};

// The structure of an unrooted binary tree over all taxa: root with three children, every
// other internal node with two, links that agree with each other, every node reached once.
void ExpectValidTree(const Tree& tree) {
  const int n = tree.numTipsTotal;
  ASSERT_EQ(tree.numNodesTotal, 2 * n - 2);
  std::vector<int> seen(static_cast<size_t>(tree.numNodesTotal), 0);
  std::function<void(const TreeNode*)> visit = [&](const TreeNode* node) {
    ++seen[static_cast<size_t>(node->nodeNum)];
    int children = 0;
    const TreeNode* previous = nullptr;
    for (const TreeNode* c = node->left; c != nullptr; c = c->next) {
      EXPECT_EQ(c->anc, node) << c->nodeNum;
      EXPECT_EQ(c->prev, previous) << c->nodeNum;
      EXPECT_TRUE(c->attached) << c->nodeNum;
      EXPECT_GE(c->dlen, TreeSettings::minBrlen) << c->nodeNum;
      EXPECT_LE(c->dlen, TreeSettings::maxBrlen) << c->nodeNum;
      previous = c;
      ++children;
      if (children > 3) return;
      visit(c);
    }
    if (children > 0) {
      EXPECT_EQ(node->right, previous) << node->nodeNum;
    }
    const bool isTip = node->nodeNum >= 1 && node->nodeNum <= n;
    EXPECT_EQ(children, node == tree.root ? 3 : isTip ? 0 : 2) << "node " << node->nodeNum;
  };
  EXPECT_EQ(tree.root->anc, nullptr);
  EXPECT_EQ(tree.root->nodeNum, 0);
  visit(tree.root);
  for (int i = 0; i < tree.numNodesTotal; ++i)
    EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << "node " << i;
}

// Every array the tree's holders still hold equals the array of the same node and direction
// computed from nothing on a copy of the tree; returns the copy's score.
double ExpectArraysAreCurrent(Scene& scene, Tree& tree) {
  auto fresh = std::make_unique<Tree>(*scene.data);
  fresh->CopyTopology(tree);
  CondLikePool::Instance().AssignFreshHolders(*fresh);
  fresh->mod = scene.model.get();
  CondLikePool& pool = CondLikePool::Instance();
  int compared = 0;
  const auto compare = [&](TreeNode* node, int index, CondLikeArray* (*get)(Tree&, TreeNode*, bool),
                           const char* direction) {
    if (index < 0 || pool.Holder(index).theArray == nullptr) return;
    const CondLikeArray* kept = pool.Holder(index).theArray;
    const CondLikeArray* truth = get(*fresh, fresh->Node(node->nodeNum), true);
    const int width = kept->numRates * 4;
    for (int p = 0; p < kept->numPatterns; ++p) {
      // Both in the units of the fresh array's scaling of this pattern.
      const double factor =
          std::exp(static_cast<double>(truth->underflows[p] - kept->underflows[p]));
      double largest = 0, difference = 0;
      for (int k = 0; k < width; ++k) {
        const double a = kept->values[static_cast<size_t>(p * width + k)] * factor;
        const double b = truth->values[static_cast<size_t>(p * width + k)];
        largest = std::max(largest, std::fabs(b));
        difference = std::max(difference, std::fabs(a - b));
      }
      ASSERT_LE(difference, 1e-10 * largest)
          << "node " << node->nodeNum << " " << direction << " pattern " << p;
    }
    ++compared;
  };
  for (int i = 0; i < tree.numNodesTotal; ++i) {
    TreeNode* node = tree.Node(i);
    if (node->IsTip()) continue;
    compare(node, node->claIndexDown, GetClaDown, "down");
    compare(node, node->claIndexUL, GetClaUpLeft, "up-left");
    compare(node, node->claIndexUR, GetClaUpRight, "up-right");
  }
  Score(*fresh, 0);
  const double lnL = fresh->lnL;
  pool.ReturnAllHolders(*fresh);
  return lnL;
}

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
    ModelSpecification::Instance().Reset();
    ConstraintList::Instance().Clear();
    SwapList::Instance().Clear();
    SetPopulationBestScore(std::numeric_limits<double>::lowest());
    TreeSettings::Instance().gammaShapeBrlen = 20;
    TreeSettings::Instance().meanBrlenMuts = 5;
  }
  void TearDown() override {
    ConstraintList::Instance().Clear();
    SwapList::Instance().Clear();
  }
};

// A scratch copy of `tree` (links only) with the move of `candidate` made on it.
std::unique_ptr<Tree> MovedCopy(
    const HKYData& data, const Tree& tree, int pruned, const SwapCandidate& candidate) {
  auto copy = std::make_unique<Tree>(data);
  copy->CopyTopology(tree);
  if (candidate.insideSubtree)
    EXPECT_EQ(SubtreeRerootMove(*copy, copy->Node(pruned), candidate, -1), 1);
  else
    EXPECT_EQ(SPRMove(*copy, copy->Node(pruned), candidate, -1), 1);
  return copy;
}

// ---------------------------------------------------------------------------------------
// Bookkeeping

// Each kind of mutation on random trees of 4 to 100 taxa: the tree stays a valid tree, the
// arrays the move left are those a computation from nothing gives, the score it left is the
// score from nothing, and a tree that shared its arrays before the move keeps its own.
TEST_F(TreeMutationsTest, EveryMoveKeepsTheTreeValidAndItsArraysCurrent) {
  struct Kind {
    const char* name;
    bool topology;
    std::function<int(Tree&)> mutate;
  };
  const auto scaleWholeTree = [](Tree& t) {
    ScaleWholeTree(t, -1);
    return 0;
  };
  // A move of one kind (inside the pruned subtree, or else from a root child or not) from a
  // random prune point that has one; none on trees without such a move (returns 0, the tree
  // unchanged and still scored).
  const auto moveWhere = [](Tree& t, bool inside, bool fromRoot) {
    RandomSource& random = RandomSource::Instance();
    for (int attempt = 0; attempt < 200; ++attempt) {
      TreeNode* pruned = t.Node(1 + random.UniformInt(t.numNodesTotal - 1));
      if (!inside && (pruned->anc == t.root) != fromRoot) continue;
      std::vector<SwapCandidate> list = GatherCandidates(t, -1, pruned);
      list.erase(std::remove_if(list.begin(), list.end(),
                     [&](const SwapCandidate& c) { return c.insideSubtree != inside; }),
          list.end());
      if (list.empty()) continue;
      const SwapCandidate c =
          list[static_cast<size_t>(random.UniformInt(static_cast<int>(list.size())))];
      if (inside) return SubtreeRerootMove(t, pruned, c, 0.01) * -c.distance;
      if (SPRMove(t, pruned, c, 0.01) == 1) return c.distance;
    }
    return 0;
  };
  const std::vector<Kind> kinds = {
      {"nni", true, [](Tree& t) { return TopologyMutate(t, 1, 0.01); }},
      {"limited spr", true, [](Tree& t) { return TopologyMutate(t, 4, 0.01); }},
      {"unlimited spr", true, [](Tree& t) { return TopologyMutate(t, -1, 0.01); }},
      {"inside the pruned subtree", true, [&](Tree& t) { return moveWhere(t, true, true); }},
      {"from a root child", true, [&](Tree& t) { return moveWhere(t, false, true); }},
      {"branch lengths", false, BrlenMutate}, {"whole tree", false, scaleWholeTree}};
  for (int n : {4, 5, 7, 12, 40, 100}) {
    Scene scene(n, n == 100 ? 60 : 150);
    auto tree = scene.NewTree();
    Score(*tree, 0);
    const int rounds = n == 100 ? 3 : 8;
    int insideMoves = 0;
    for (int round = 0; round < rounds; ++round)
      for (const Kind& kind : kinds) {
        // Every other round the population's best is far above, so that local optimisation
        // stops right after the branches at the move.
        SetPopulationBestScore(round % 2 == 1 ? 0.0 : std::numeric_limits<double>::lowest());
        auto sibling = scene.NewTree(tree.get());
        const double siblingScore = sibling->lnL;
        const int result = kind.mutate(*tree);
        if (result < 0) ++insideMoves;
        SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(n) + " taxa, round " +
                     std::to_string(round));
        ExpectValidTree(*tree);
        if (kind.topology) {
          EXPECT_NE(tree->lnL, -1.0) << "a topology move leaves the tree scored";
        }
        if (tree->lnL == -1.0) Score(*tree, 0);
        const double lnL = tree->lnL;
        const double truth = ExpectArraysAreCurrent(scene, *tree);
        EXPECT_NEAR(lnL / truth, 1.0, 1e-9);
        EXPECT_NEAR(ExpectArraysAreCurrent(scene, *sibling) / siblingScore, 1.0, 1e-9);
        scene.Release(*sibling);
        CondLikePool::Instance().ClearTempReservations(*tree);
      }
    if (n >= 12) {
      EXPECT_GE(insideMoves, rounds) << n << " taxa";
    }
    scene.Release(*tree);
  }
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
      tree.BuildRandomTree();
      const std::set<std::string> expected = NearestNeighbours(tree);
      EXPECT_EQ(expected.size(), static_cast<size_t>(2 * (n - 3)));
      std::set<std::string> reached;
      for (int p = 1; p < tree.numNodesTotal; ++p) {
        TreeNode* pruned = tree.Node(p);
        const std::vector<SwapCandidate> list = GatherCandidates(tree, 1, pruned);
        // Off the root: the sibling's two children (if any) and the two branches beside the
        // parent's.
        if (pruned->anc != tree.root) {
          const TreeNode* sibling = pruned->next != nullptr ? pruned->next : pruned->prev;
          EXPECT_EQ(list.size(), sibling->IsTip() ? 2u : 4u) << n << " taxa, node " << p;
        }
        for (const SwapCandidate& c : list) {
          EXPECT_EQ(c.distance, 1);
          EXPECT_FALSE(c.insideSubtree);
          auto moved = MovedCopy(data, tree, p, c);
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
    tree.BuildRandomTree();
    const std::string original = Topology(tree);
    std::set<std::string> reached;
    for (int p = 1; p < tree.numNodesTotal; ++p) {
      TreeNode* pruned = tree.Node(p);
      const std::vector<SwapCandidate> list = GatherCandidates(tree, -1, pruned);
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
        auto moved = MovedCopy(data, tree, p, c);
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
    EXPECT_TRUE(GatherCandidates(tree, range, tree.Node(5)).empty()) << range;
    for (int p = 1; p <= 4; ++p)
      for (const SwapCandidate& c : GatherCandidates(tree, range, tree.Node(p)))
        EXPECT_EQ(c.distance, 1) << "node " << p;
  }
  for (int i = 0; i < 50; ++i) {
    const int result = TopologyMutate(tree, i % 2 == 0 ? -1 : 4, -1);
    EXPECT_TRUE(result == 1 || result == -1) << result;
    ExpectValidTree(tree);
  }
}

TEST_F(TreeMutationsTest, ATreeWithoutAnyMoveIsLeftAsItIs) {
  // Three taxa have a single tree; four under a positive constraint on {1, 2} too.
  const HKYData& three = SetTaxa(3);
  Tree triple(three, "(1,2,3);", true, false);
  EXPECT_EQ(TopologyMutate(triple, -1, -1), 0);
  const HKYData& four = SetTaxa(4);
  ConstraintList::Instance().Replace({Constraint{Bipartition::FromString("**--"), true}});
  Tree tree(four, "((1,2),3,4);", true, false);
  const std::string before = tree.MakeTopologyString();
  EXPECT_EQ(TopologyMutate(tree, 1, -1), 0);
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
    ASSERT_EQ(SPRMove(tree, tree.Node(4), candidate, -1), 1);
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
  ASSERT_EQ(SubtreeRerootMove(tree, pruned, candidate, -1), 1);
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
  ASSERT_EQ(SPRMove(tree, tree.Node(1), candidate, -1), 1);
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
  EXPECT_EQ(SPRMove(star, star.Node(7), candidate, -1), -1);
}

// ---------------------------------------------------------------------------------------
// Choosing among candidates

TEST_F(TreeMutationsTest, NeutralBiasesDrawEveryCandidateAlike) {
  const HKYData& data = SetTaxa(12);
  Tree tree(data);
  tree.BuildRandomTree();
  TreeNode* pruned = tree.Node(3);
  for (double distanceBias : {0.0, 1.0}) {
    TreeSettings::Instance().uniqueSwapBias = 1.0;
    TreeSettings::Instance().distanceSwapBias = distanceBias;
    std::vector<SwapCandidate> list = GatherCandidates(tree, 5, pruned);
    ASSERT_GE(list.size(), 8u);
    std::vector<int> counts(list.size(), 0);
    const int draws = 20000;
    for (int i = 0; i < draws; ++i) ++counts[ChooseCandidate(tree, pruned, list, 5)];
    // Each count is binomial: 5 standard deviations cover every one of them.
    const double mean = static_cast<double>(draws) / static_cast<double>(list.size());
    for (size_t k = 0; k < counts.size(); ++k)
      EXPECT_NEAR(counts[k], mean, 5 * std::sqrt(mean))
          << "bias " << distanceBias << ", candidate " << k;
    // Only the weighted draw remembers what it chose.
    EXPECT_EQ(SwapList::Instance().TotalSwaps(), distanceBias == 0.0 ? 0 : draws);
    SwapList::Instance().Clear();
  }
}

TEST_F(TreeMutationsTest, WeightsFollowTheSwapListAndTheDistance) {
  const HKYData& data = SetTaxa(12);
  Tree tree(data);
  tree.BuildRandomTree();
  TreeNode* pruned = tree.Node(5);
  struct Case {
    double unique, distance;
  };
  for (const Case& c : {Case{0.5, 1.0}, Case{1.0, 2.0}, Case{0.25, 0.0}, Case{3.0, 1.5}}) {
    TreeSettings::Instance().uniqueSwapBias = c.unique;
    TreeSettings::Instance().distanceSwapBias = c.distance;
    SwapList::Instance().Clear();
    std::vector<SwapCandidate> list = GatherCandidates(tree, 4, pruned);
    // Two earlier moves onto the first candidate's branch.
    const SwapCandidate& seen = list.front();
    for (int i = 0; i < 2; ++i)
      SwapList::Instance().Add(
          Bipartition::MoveSplit(tree.Node(seen.target)->bipart, pruned->bipart), pruned->nodeNum,
          seen.target, seen.distance);
    ChooseCandidate(tree, pruned, list, 4);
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
    EXPECT_EQ(SwapList::Instance().TotalSwaps(), 3);
  }
}

// ---------------------------------------------------------------------------------------
// Branch-length mutation

TEST_F(TreeMutationsTest, BranchLengthMutationChangesAtLeastOneBranchAndAtMostAll) {
  Scene scene(20, 50);
  auto tree = scene.NewTree();
  const int branches = tree->numNodesTotal - 1;
  struct Case {
    double mean;
    int fewest, most;
  };
  // A mean of 0 can only ever give one branch; a mean above the number of branches all.
  for (const Case& c : {Case{0.01, 1, branches}, Case{5, 1, branches}, Case{0, 1, 1},
           Case{1000, branches, branches}}) {
    TreeSettings::Instance().meanBrlenMuts = c.mean;
    int wholeTree = 0;
    for (int i = 0; i < 400; ++i) {
      const int k = BrlenMutate(*tree);
      EXPECT_EQ(tree->lnL, -1.0);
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
  scene.Release(*tree);
}

// ---------------------------------------------------------------------------------------
// Constraints

// Thousands of random moves of every range on random constrained trees: the trees always
// hold every positive split and never the negative one.
TEST_F(TreeMutationsTest, MovesNeverBreakAConstraint) {
  std::mt19937 draw(20260101u);
  int moves = 0;
  for (int n : {6, 9, 15, 30}) {
    const HKYData& data = SetTaxa(n);
    for (int set = 0; set < 6; ++set) {
      // Splits of a random tree are compatible with each other.
      Tree reference(data);
      reference.BuildRandomTree();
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
      ConstraintList::Instance().Replace(constraints);
      Tree tree(data);
      tree.BuildRandomTree();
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
        TopologyMutate(tree, range, -1);
        ++moves;
        holds("after a move");
        if (HasFatalFailure()) return;
      }
    }
  }
  EXPECT_GE(moves, 3000);
  ConstraintList::Instance().Clear();
}

TEST_F(TreeMutationsTest, ACandidateTheNegativeConstraintForbidsIsNeverGathered) {
  const HKYData& data = SetTaxa(6);
  Tree tree(data, "((1,2),3,((4,5),6));", true, false);
  // Taxon 3 onto the branch above 1 would make {1, 3}; forbidden.
  ConstraintList::Instance().Replace({Constraint{Bipartition::FromString("*-*---"), false}});
  for (int range : {1, 2, -1}) {
    const std::vector<SwapCandidate> list = GatherCandidates(tree, range, tree.Node(3));
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const SwapCandidate& c) {
      return c.target == 1;
    })) << range;
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const SwapCandidate& c) {
      return c.target == 2;
    })) << range;
  }
}

}  // namespace
