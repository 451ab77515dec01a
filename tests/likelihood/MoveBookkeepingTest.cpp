#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/HKYData.h"
#include "likelihood/BranchOptimizer.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Evaluation.h"
#include "likelihood/LikelihoodContext.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"
#include "tree/Constraint.h"
#include "tree/SwapList.h"
#include "tree/Tree.h"
#include "tree/TreeFixture.h"
#include "tree/TreeMutations.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

// The tree's mutations report what they change to the conditional-likelihood pool, and the
// branch lengths around a topology move are optimised afterwards: together they must leave
// exactly the arrays that a computation from nothing gives.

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
  Scene(MoveContext& context, int n, int sites)
      : data(RandomAlignment(n, sites, 1000u + static_cast<unsigned>(n))), moves(context) {
    const ModelSpecification modelSpec =
        ModelSpecification::FromSettings("fixed", "fixed", "fixed", "gammafixed", 4);
    model = std::make_unique<Model>(modelSpec);
    const double rates[5] = {1, 3, 1, 1, 3}, freqs[4] = {0.3, 0.2, 0.2, 0.3};
    model->SetRmat(rates);
    model->SetPis(freqs);
    model->SetPinv(0.2);
    model->SetAlpha(0.6);
    lc.pool.Build(n, data->NChar(), 4, 2, 9 * (n - 2), 0);
    lc.Prepare(*data);
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // A random tree with holders, or a copy of `from` sharing all of its arrays.
  std::unique_ptr<Tree> NewTree(const Tree* from = nullptr) {
    auto tree = std::make_unique<Tree>(*data);
    if (from == nullptr) {
      tree->BuildRandomTree(moves.random, moves.constraints);
      lc.pool.AssignFreshHolders(*tree);
    } else {
      tree->CopyTopology(*from);
      lc.pool.CopyClaIndices(*tree, *from, false);
      tree->lnL = from->lnL;
    }
    tree->mod = model.get();
    return tree;
  }
  void Release(Tree& tree) { lc.pool.ReturnAllHolders(tree); }

  std::unique_ptr<HKYData> data;
  std::unique_ptr<Model> model;
  LikelihoodContext lc;
  MoveContext& moves;  // random trees draw from the stream of the moves
};

// Every array the tree's holders still hold equals the array of the same node and direction
// computed from nothing on a copy of the tree; returns the copy's score.
double ExpectArraysAreCurrent(Scene& scene, Tree& tree) {
  auto fresh = std::make_unique<Tree>(*scene.data);
  fresh->CopyTopology(tree);
  scene.lc.pool.AssignFreshHolders(*fresh);
  fresh->mod = scene.model.get();
  CondLikePool& pool = scene.lc.pool;
  int compared = 0;
  const auto compare = [&](TreeNode* node, int index,
                           CondLikeArray* (*get)(LikelihoodContext&, Tree&, TreeNode*, bool),
                           const char* direction) {
    if (index < 0 || pool.Holder(index).theArray == nullptr) return;
    const CondLikeArray* kept = pool.Holder(index).theArray;
    const CondLikeArray* truth = get(scene.lc, *fresh, fresh->Node(node->nodeNum), true);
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
  Score(scene.lc, *fresh, 0);
  const double lnL = fresh->lnL;
  pool.ReturnAllHolders(*fresh);
  return lnL;
}

class MoveBookkeepingTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    moves.settings.gammaShapeBrlen = 20;
    moves.settings.meanBrlenMuts = 5;
  }
};

// Each kind of mutation on random trees of 4 to 100 taxa: the tree stays a valid tree, the
// arrays the move left are those a computation from nothing gives, the score it left is the
// score from nothing, and a tree that shared its arrays before the move keeps its own.
TEST_F(MoveBookkeepingTest, EveryMoveKeepsTheTreeValidAndItsArraysCurrent) {
  struct Kind {
    const char* name;
    bool topology;
    std::function<int(Tree&)> mutate;
  };
  // The context of the scene under way.
  LikelihoodContext* lc = nullptr;
  // The population's best, which the optimisation after a topology move compares against.
  double bestScore = std::numeric_limits<double>::lowest();
  // A move as the search makes it: its changes reported to the pool, then the branches around
  // it optimised, which leaves the tree scored.
  const auto optimized = [&](Tree& t, const MovedRegion& moved) {
    if (moved.distance != 0)
      OptimizeBranchesAroundMove(*lc, t, moved.connector, moved.cutNode, 0.01, bestScore);
    return moved.distance;
  };
  const auto scaleWholeTree = [&](Tree& t) {
    ScaleWholeTree(t, moves.random.GammaMultiplier(moves.settings.gammaShapeBrlen), &lc->pool);
    return 0;
  };
  // A move of one kind (inside the pruned subtree, or else from a root child or not) from a
  // random prune point that has one; none on trees without such a move (returns 0, the tree
  // unchanged and still scored).
  const auto moveWhere = [&](Tree& t, bool inside, bool fromRoot) {
    RandomSource& random = moves.random;
    for (int attempt = 0; attempt < 200; ++attempt) {
      TreeNode* pruned = t.Node(1 + random.UniformInt(t.numNodesTotal - 1));
      if (!inside && (pruned->anc == t.root) != fromRoot) continue;
      std::vector<SwapCandidate> list = GatherCandidates(moves, t, -1, pruned);
      list.erase(std::remove_if(list.begin(), list.end(),
                     [&](const SwapCandidate& c) { return c.insideSubtree != inside; }),
          list.end());
      if (list.empty()) continue;
      const SwapCandidate c =
          list[static_cast<size_t>(random.UniformInt(static_cast<int>(list.size())))];
      if (inside) return optimized(t, SubtreeRerootMove(moves, t, pruned, c, &lc->pool));
      if (const int distance = optimized(t, SPRMove(t, pruned, c, &lc->pool)); distance != 0)
        return distance;
    }
    return 0;
  };
  const std::vector<Kind> kinds = {
      {"nni", true, [&](Tree& t) { return optimized(t, TopologyMutate(moves, t, 1, &lc->pool)); }},
      {"limited spr", true,
          [&](Tree& t) { return optimized(t, TopologyMutate(moves, t, 4, &lc->pool)); }},
      {"unlimited spr", true,
          [&](Tree& t) { return optimized(t, TopologyMutate(moves, t, -1, &lc->pool)); }},
      {"inside the pruned subtree", true, [&](Tree& t) { return moveWhere(t, true, true); }},
      {"from a root child", true, [&](Tree& t) { return moveWhere(t, false, true); }},
      {"branch lengths", false, [&](Tree& t) { return BrlenMutate(moves, t, &lc->pool); }},
      {"whole tree", false, scaleWholeTree}};
  for (int n : {4, 5, 7, 12, 40, 100}) {
    Scene scene(moves, n, n == 100 ? 60 : 150);
    lc = &scene.lc;
    auto tree = scene.NewTree();
    Score(*lc, *tree, 0);
    const int rounds = n == 100 ? 3 : 8;
    int insideMoves = 0;
    for (int round = 0; round < rounds; ++round)
      for (const Kind& kind : kinds) {
        // Every other round the population's best is far above, so that local optimisation
        // stops right after the branches at the move.
        bestScore = round % 2 == 1 ? 0.0 : std::numeric_limits<double>::lowest();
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
        if (tree->lnL == -1.0) Score(*lc, *tree, 0);
        const double lnL = tree->lnL;
        const double truth = ExpectArraysAreCurrent(scene, *tree);
        EXPECT_NEAR(lnL / truth, 1.0, 1e-9);
        EXPECT_NEAR(ExpectArraysAreCurrent(scene, *sibling) / siblingScore, 1.0, 1e-9);
        scene.Release(*sibling);
        lc->pool.ClearTempReservations(*tree);
      }
    if (n >= 12) {
      EXPECT_GE(insideMoves, rounds) << n << " taxa";
    }
    scene.Release(*tree);
  }
}

}  // namespace
