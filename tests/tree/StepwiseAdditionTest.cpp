#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/ErrorException.h"
#include "tree/Constraint.h"
#include "tree/ParsimonyCount.h"
#include "tree/StepwiseAddition.h"
#include "tree/Tree.h"
#include "tree/TreeFixture.h"
#include "util/RandomSource.h"

namespace {

// Resets the constraint list around each test so that other tests' trees stay unconstrained.
class StepwiseAdditionTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    moves.constraints.Clear();
  }
  void TearDown() override { moves.constraints.Clear(); }

  // The rows (IUPAC letters, '?' and '-') as a compressed matrix with weighted patterns.
  HKYData& SetRows(const std::vector<std::string>& rows) {
    const int n = static_cast<int>(rows.size());
    matrix = std::make_unique<HKYData>();
    matrix->NewMatrix(n, static_cast<int>(rows[0].size()));
    for (int t = 0; t < n; ++t) {
      matrix->SetTaxonLabel(t, "t" + std::to_string(t + 1));
      for (size_t s = 0; s < rows[0].size(); ++s)
        matrix->SetDatum(
            t, static_cast<int>(s), matrix->CharToDatum(rows[static_cast<size_t>(t)][s]));
    }
    matrix->Summarize();
    matrix->Compress();
    matrix->FindConstantPatterns();
    matrix->MakeTipStrings();
    return *matrix;
  }

  std::unique_ptr<HKYData> matrix;
};

// Rows with some tree-like signal (a taxon often copies the base of the one before it), a
// few ambiguities and missing cells, drawn apart from the program's random stream.
std::vector<std::string> RandomRows(int taxa, int sites, unsigned seed) {
  std::mt19937 draw(seed);
  const char bases[] = "ACGT", odd[] = "RYKMSWN?-";
  std::vector<std::string> rows(
      static_cast<size_t>(taxa), std::string(static_cast<size_t>(sites), 'A'));
  for (int s = 0; s < sites; ++s)
    for (int t = 0; t < taxa; ++t) {
      const unsigned r = draw() % 100;
      char& cell = rows[static_cast<size_t>(t)][static_cast<size_t>(s)];
      if (t > 0 && r < 45)
        cell = rows[static_cast<size_t>(t - 1)][static_cast<size_t>(s)];
      else if (r < 92)
        cell = bases[draw() % 4];
      else
        cell = odd[draw() % 9];
    }
  return rows;
}

std::string Splits(Tree& tree) {
  tree.CalcBipartitions();
  tree.StandardizeBipartitions();
  std::set<std::string> splits;
  for (const auto& node : tree.allNodes)
    if (node.get() != tree.root && !node->IsTip()) splits.insert(node->bipart.Output());
  std::string text;
  for (const auto& s : splits) text += s + " ";
  return text;
}

// A finished tree: 2n-2 nodes in the slots of their numbers, the root with three children,
// every other internal node with two, each taxon reached exactly once from the root, every
// length the default.
void ExpectFinishedTree(const Tree& tree) {
  const int n = tree.numTipsTotal;
  ASSERT_EQ(tree.allNodes.size(), static_cast<size_t>(2 * n - 2));
  EXPECT_EQ(tree.numNodesTotal, 2 * n - 2);
  EXPECT_EQ(tree.numNodesAdded, 2 * n - 2);
  EXPECT_EQ(tree.numTipsAdded, n);
  EXPECT_EQ(tree.numBranchesAdded, 2 * n - 3);
  EXPECT_EQ(tree.root, tree.Node(0));
  EXPECT_EQ(tree.root->anc, nullptr);
  std::vector<int> reached(static_cast<size_t>(2 * n - 2), 0);
  std::vector<const TreeNode*> stack = {tree.root};
  while (!stack.empty()) {
    const TreeNode* node = stack.back();
    stack.pop_back();
    ++reached[static_cast<size_t>(node->nodeNum)];
    EXPECT_EQ(node, tree.Node(node->nodeNum));
    EXPECT_TRUE(node->attached) << node->nodeNum;
    if (node != tree.root) {
      EXPECT_EQ(node->dlen, TreeSettings::defaultBrlen) << node->nodeNum;
    }
    EXPECT_EQ(node->IsTip(), node->nodeNum >= 1 && node->nodeNum <= n) << node->nodeNum;
    int children = 0;
    const TreeNode* last = nullptr;
    for (const TreeNode* c = node->left; c != nullptr; c = c->next) {
      EXPECT_EQ(c->anc, node);
      EXPECT_EQ(c->prev, last);
      last = c;
      ++children;
      stack.push_back(c);
    }
    if (!node->IsTip()) {
      EXPECT_EQ(children, node == tree.root ? 3 : 2) << node->nodeNum;
      EXPECT_EQ(node->right, last) << node->nodeNum;
    }
  }
  for (int k = 0; k < 2 * n - 2; ++k) EXPECT_EQ(reached[static_cast<size_t>(k)], 1) << "node " << k;
}

// An unrooted copy of a tree to move one tip around without the tree code.
struct Graph {
  std::vector<std::vector<int>> links;  // by node number

  explicit Graph(const Tree& tree) : links(tree.allNodes.size()) {
    for (const auto& node : tree.allNodes)
      if (node.get() != tree.root) Link(node->nodeNum, node->anc->nodeNum);
  }
  void Link(int a, int b) {
    links[static_cast<size_t>(a)].push_back(b);
    links[static_cast<size_t>(b)].push_back(a);
  }
  void Unlink(int a, int b) {
    auto& la = links[static_cast<size_t>(a)];
    auto& lb = links[static_cast<size_t>(b)];
    la.erase(std::find(la.begin(), la.end(), b));
    lb.erase(std::find(lb.begin(), lb.end(), a));
  }
  // Fitch's set of the part of the tree at v seen from `from` (-1 for v as the root).
  int Set(int v, int from, int p, const HKYData& data, int64_t& steps) const {
    const bool tip = v >= 1 && v <= data.NTax();
    if (tip && from != -1) return data.Datum(v - 1, p);
    int set = tip ? data.Datum(v - 1, p) : -1;
    for (const int w : links[static_cast<size_t>(v)]) {
      if (w == from) continue;
      const int other = Set(w, v, p, data, steps);
      if (set == -1)
        set = other;
      else if ((set & other) != 0)
        set &= other;
      else {
        set |= other;
        steps += data.Count(p);
      }
    }
    return set;
  }
  // Fitch's count rooted at taxon 1.
  int64_t Length(const HKYData& data) const {
    int64_t steps = 0;
    for (int p = 0; p < data.NChar(); ++p) Set(1, -1, p, data, steps);
    return steps;
  }
};

// ---------------------------------------------------------------------------------------

// Over sizes from the smallest tree to more than one word of taxon bits, with weights that
// include bootstrap zeros: the tree is finished, its parsimony length is the one returned,
// the same seed gives the same tree, and the taxon added last sits where no other branch
// would cost fewer steps (so each taxon went on a best branch of the tree it met).
TEST_F(StepwiseAdditionTest, BuildsAFinishedTreeOfTheLengthItReturnsWithTheLastTaxonOnABestBranch) {
  int seed = 0;
  for (const int n : {3, 4, 5, 8, 17, 33, 70}) {
    for (int round = 0; round < 6; ++round) {
      ++seed;
      SCOPED_TRACE("n " + std::to_string(n) + " seed " + std::to_string(seed));
      HKYData& data = SetRows(RandomRows(n, 60, static_cast<unsigned>(seed)));
      if (round % 2 == 1) {
        data.SaveWeights();
        data.ResampleWeights(moves.random);
      }
      moves.random.SetSeed(seed);
      Tree tree(data);
      const int64_t steps = BuildStepwiseTree(tree, moves.random, moves.constraints);
      ExpectFinishedTree(tree);
      EXPECT_EQ(steps, FitchLength(tree));

      moves.random.SetSeed(seed);
      Tree again(data);
      EXPECT_EQ(BuildStepwiseTree(again, moves.random, moves.constraints), steps);
      EXPECT_EQ(again.MakeTopologyString(), tree.MakeTopologyString());
      if (n < 4) continue;

      // The last connector is the highest internal node, its first child the last taxon.
      Graph graph(tree);
      const int connector = 2 * n - 3, last = tree.Node(connector)->left->nodeNum;
      EXPECT_EQ(graph.Length(data), steps);
      const std::vector<int> around = [&] {
        std::vector<int> others;
        for (const int w : graph.links[static_cast<size_t>(connector)])
          if (w != last) others.push_back(w);
        return others;
      }();
      graph.Unlink(connector, around[0]);
      graph.Unlink(connector, around[1]);
      graph.Link(around[0], around[1]);
      int64_t best = -1;
      for (size_t a = 0; a < graph.links.size(); ++a)
        for (const int b : std::vector<int>(graph.links[a])) {
          if (static_cast<int>(a) > b || static_cast<int>(a) == connector || b == connector)
            continue;
          graph.Unlink(static_cast<int>(a), b);
          graph.Link(static_cast<int>(a), connector);
          graph.Link(connector, b);
          const int64_t length = graph.Length(data);
          best = best < 0 ? length : std::min(best, length);
          graph.Unlink(static_cast<int>(a), connector);
          graph.Unlink(connector, b);
          graph.Link(static_cast<int>(a), b);
        }
      EXPECT_EQ(best, steps);
    }
  }
}

// Counted by hand. Columns 1, 2 and 5 group (1,2) against (3,4), column 4 groups (1,4)
// against (2,3), column 3 has one taxon apart, column 6 has an ambiguity (R: A or G) and a
// missing cell, and column 7 repeats column 1, so that pattern weighs 2:
//   (1,2),(3,4): 1 + 1 + 1 + 2 + 1 + 1 + 1 = 8
//   (1,3),(2,4): 2 + 2 + 1 + 2 + 2 + 1 + 2 = 12
//   (1,4),(2,3): 2 + 2 + 1 + 1 + 2 + 1 + 2 = 11
// Whichever three taxa come first, the fourth goes where it makes (1,2),(3,4).
TEST_F(StepwiseAdditionTest, FourTaxaGiveTheShortestTreeOfAHandCountedLength) {
  const HKYData& data = SetRows({"AACGTAA", "AACTTRA", "GCCTA?G", "GCAGAGG"});
  for (int seed = 1; seed <= 12; ++seed) {
    moves.random.SetSeed(seed);
    Tree tree(data);
    EXPECT_EQ(BuildStepwiseTree(tree, moves.random, moves.constraints), 8) << seed;
    EXPECT_EQ(Splits(tree), "**-- ") << seed;
  }
}

// Columns without a step on any tree (all codes sharing a base, through ambiguities and
// missing cells too) leave every branch tied, so the tree is drawn among all of them.
TEST_F(StepwiseAdditionTest, DataWithoutStepsGiveLengthZeroAndVariedTrees) {
  const HKYData& data = SetRows({"AR?", "ANC", "RA?", "RAM", "?AC"});
  std::set<std::string> seen;
  for (int seed = 1; seed <= 300; ++seed) {
    moves.random.SetSeed(seed);
    Tree tree(data);
    EXPECT_EQ(BuildStepwiseTree(tree, moves.random, moves.constraints), 0);
    seen.insert(Splits(tree));
  }
  EXPECT_EQ(seen.size(), 15u);  // every unrooted tree of five taxa
}

// The data favour (1,2,3) strongly and contradict (1,4,7,10). Over many seeds the negative
// constraint keeps the favoured split out and the positive ones bring the contradicted
// splits in; without constraints the tree is the data's, so the constraints did the work.
TEST_F(StepwiseAdditionTest, HonoursPositiveAndNegativeConstraintsAgainstTheData) {
  std::vector<std::string> rows = RandomRows(12, 80, 5);
  for (int t = 0; t < 12; ++t) rows[static_cast<size_t>(t)] += std::string(30, t < 3 ? 'A' : 'C');
  const HKYData& data = SetRows(rows);
  const Constraint favoured{Bipartition::FromString("***---------", 12), false};
  const std::vector<Constraint> contradicted = {
      Constraint{Bipartition::FromString("*--*--*--*--", 12), true},
      Constraint{Bipartition::FromString("*--*--------", 12), true}};
  const auto build = [&](int seed) {
    moves.random.SetSeed(seed);
    auto tree = std::make_unique<Tree>(data);
    const int64_t steps = BuildStepwiseTree(*tree, moves.random, moves.constraints);
    ExpectFinishedTree(*tree);
    EXPECT_EQ(steps, FitchLength(*tree));
    tree->CalcBipartitions();
    tree->StandardizeBipartitions();
    return tree;
  };
  for (int seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    moves.constraints.Clear();
    const auto unconstrained = build(seed);
    EXPECT_TRUE(ContainsSplit(*unconstrained, favoured.split));
    EXPECT_FALSE(ContainsSplit(*unconstrained, contradicted[0].split));

    moves.constraints.Replace({favoured});
    EXPECT_FALSE(ContainsSplit(*build(seed), favoured.split));

    moves.constraints.Replace(contradicted);
    const auto held = build(seed);
    for (const Constraint& c : contradicted) EXPECT_TRUE(ContainsSplit(*held, c.split));
  }
}

// Random constraint sets (a random share of a random tree's splits, or one random negative
// split) over random data: every stepwise tree meets all of them.
TEST_F(StepwiseAdditionTest, MeetsRandomConstraintSets) {
  RandomSource& random = moves.random;
  for (int round = 0; round < 60; ++round) {
    const int n = 5 + round % 30;
    const HKYData& data = SetRows(RandomRows(n, 40, static_cast<unsigned>(100 + round)));
    random.SetSeed(round + 1);
    moves.constraints.Clear();
    std::vector<Constraint> constraints;
    Tree source(data);
    source.BuildRandomTree(moves.random, moves.constraints);
    source.CalcBipartitions();
    source.StandardizeBipartitions();
    if (round % 3 == 0) {
      const TreeNode* node = source.Node(n + 1 + static_cast<int>(random.UniformInt(n - 3)));
      if (node->bipart.CountTaxa() >= 2 && node->bipart.CountTaxa() <= n - 2)
        constraints.push_back(Constraint{node->bipart, false});
    } else {
      const double share = random.Uniform();
      for (const auto& node : source.allNodes)
        if (node.get() != source.root && !node->IsTip() && random.Uniform() < share)
          constraints.push_back(Constraint{node->bipart, true});
    }
    moves.constraints.Replace(constraints);
    for (int k = 0; k < 4; ++k) {
      Tree tree(data);
      const int64_t steps = BuildStepwiseTree(tree, moves.random, moves.constraints);
      ExpectFinishedTree(tree);
      EXPECT_EQ(steps, FitchLength(tree));
      tree.CalcBipartitions();
      tree.StandardizeBipartitions();
      for (const Constraint& c : constraints)
        EXPECT_TRUE(TreeMeetsConstraint(tree, c)) << tree.MakeTopologyString() << " round " << round
                                                  << (c.positive ? " +" : " -") << c.split.Output();
    }
  }
}

// Lists the reader refuses cannot reach the builder; if one did, it ends in a message.
TEST_F(StepwiseAdditionTest, PlacementThatNoBranchAllowsEndsInAMessage) {
  const HKYData& data = SetRows({"A", "C", "G", "T"});
  moves.constraints.Replace({Constraint{Bipartition::FromString("**--", 4), true},
      Constraint{Bipartition::FromString("*-*-", 4), true}});
  Tree tree(data);
  try {
    BuildStepwiseTree(tree, moves.random, moves.constraints);
    ADD_FAILURE() << "built " << tree.MakeTopologyString();
  } catch (const ErrorException& e) {
    EXPECT_EQ(std::string(e.Message())
                  .rfind("No branch of the partial stepwise-addition tree can take taxon ", 0),
        0u)
        << e.Message();
  }
}

}  // namespace
