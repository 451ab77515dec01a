#include "search/SprRound.h"

#include <algorithm>
#include <utility>

#include "likelihood/BranchOptimizer.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/LikelihoodContext.h"
#include "search/SearchContext.h"
#include "tree/Bipartition.h"
#include "tree/Tree.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

namespace {

// A trial move that scores this far below the climb's start after the branches next to it
// are optimised is abandoned: the rest of the local optimisation gains a few units at most,
// and the full optimisation of every hopeless move would make a round several times dearer.
constexpr double kTrialRejection = 5.0;

// Passes over all branches of a kicked copy after its climb; the first gains most, and a pass
// costs about as much as two dozen trial moves.
constexpr int kMaxKickPasses = 3;

// Makes the move, keeping the tree's holders consistent, and optimises the branches around
// it, giving up early below `bestScore` less the rejection threshold; false when the move is
// impossible.
bool MoveAndOptimize(SearchContext& context, Tree& tree, TreeNode* pruned,
    const SwapCandidate& candidate, double precision, double bestScore) {
  LikelihoodContext& lc = context.likelihood;
  CondLikePool& pool = lc.pool;
  const MovedRegion moved = candidate.insideSubtree
                                ? SubtreeRerootMove(context.moves, tree, pruned, candidate, &pool)
                                : SPRMove(tree, pruned, candidate, &pool);
  if (moved.distance == 0) return false;
  OptimizeBranchesAroundMove(lc, tree, moved.connector, moved.cutNode, precision, bestScore);
  return true;
}

}  // namespace

SprRound::SprRound(
    SearchContext& searchContext, int r, int moves, int kickR, int numNodes, bool floorFree)
    : context(searchContext),
      lc(searchContext.likelihood),
      radius(r),
      kickMoves(moves),
      kickRadius(kickR),
      freeBelow(floorFree ? TreeSettings::floorLikeBrlen : 0.0),
      trial(searchContext.modelSpec),
      kicked(searchContext.modelSpec) {
  candidates.reserve(static_cast<size_t>(2 * numNodes));
  splitsA.reserve(static_cast<size_t>(numNodes));
  splitsB.reserve(static_cast<size_t>(numNodes));
}

void SprRound::TakeTree(Individual& individual, Individual& from, Tree*& spare) const {
  Tree* previous = individual.tree;
  individual.tree = from.tree;
  from.tree = nullptr;
  individual.score = individual.tree->lnL;
  individual.dirty = false;
  individual.AttachModel();
  lc.pool.ReturnAllHolders(*previous);
  spare = previous;
}

SprRoundOutcome SprRound::ClimbFrom(
    Individual& start, Tree*& spare, double precision, double minGain) {
  CondLikePool& pool = lc.pool;
  // The optimisation gives up below its best score less the run's threshold; this makes it
  // give up kTrialRejection below the start (or sooner, with a smaller threshold).
  const double threshold = lc.treeRejectionThreshold;
  const double rejectionShift = threshold - std::min(threshold, kTrialRejection);
  SprRoundOutcome outcome;
  outcome.startScore = start.score;
  for (bool improved = true; improved;) {
    improved = false;
    const int numNodes = start.tree->numNodesTotal;
    for (int p = 1; p < numNodes; ++p) {
      const auto& found =
          GatherCandidates(context.moves, *start.tree, radius, start.tree->Node(p), freeBelow);
      candidates.assign(found.begin(), found.end());
      for (const SwapCandidate& candidate : candidates) {
        trial.CopyFrom(pool, start, spare);
        if (!MoveAndOptimize(context, *trial.tree, trial.tree->Node(p), candidate, precision,
                start.score + rejectionShift)) {
          pool.ReturnAllHolders(*trial.tree);
          continue;
        }
        ++outcome.movesTried;
        // The local optimisation leaves the tree scored, also when it gave up early.
        if (!(trial.tree->lnL > start.score + minGain)) {
          pool.ReturnAllHolders(*trial.tree);
          continue;
        }
        ++outcome.movesTaken;
        TakeTree(start, trial, spare);
        improved = true;
        // The candidates were those of the tree before the move.
        break;
      }
      trial.tree = nullptr;  // its arrays are back in the pool
    }
  }
  start.tree->CalcBipartitions();
  start.tree->StandardizeBipartitions();
  outcome.climbedScore = start.score;
  return outcome;
}

SprRoundOutcome SprRound::Climb(Individual& best, Tree*& spare, double precision, double minGain) {
  SprRoundOutcome outcome = ClimbFrom(best, spare, precision, minGain);
  // Every move gives another tree.
  outcome.improved = outcome.newTopology = outcome.movesTaken > 0;
  return outcome;
}

bool SprRound::SameSplits(Tree& a, Tree& b) {
  for (auto [tree, splits] : {std::pair{&a, &splitsA}, std::pair{&b, &splitsB}}) {
    tree->CalcBipartitions();
    tree->StandardizeBipartitions();
    splits->clear();
    for (int i = tree->numTipsTotal + 1; i < tree->numNodesTotal; ++i)
      splits->push_back(&tree->Node(i)->bipart);
    std::sort(splits->begin(), splits->end(), [](const Bipartition* x, const Bipartition* y) {
      return Bipartition::Compare(*x, *y) < 0;
    });
  }
  return std::equal(splitsA.begin(), splitsA.end(), splitsB.begin(), splitsB.end(),
      [](const Bipartition* x, const Bipartition* y) { return Bipartition::Equals(*x, *y); });
}

SprRoundOutcome SprRound::Kick(
    Individual& best, Tree*& spare, Tree*& otherSpare, double precision, double minGain) {
  RandomSource& random = context.moves.random;
  kicked.CopyFrom(lc.pool, best, spare);
  spare = nullptr;
  Tree& tree = *kicked.tree;
  const int numBranches = tree.numNodesTotal - 1;
  for (int m = 0; m < kickMoves; ++m) {
    // A prune point without targets (possible under constraints) is drawn again; a tree in
    // which few have any gives up after as many draws as it has branches.
    for (int draw = 0; draw < numBranches; ++draw) {
      TreeNode* pruned = tree.Node(random.UniformInt(numBranches) + 1);
      const auto& found = GatherCandidates(context.moves, tree, kickRadius, pruned);
      if (found.empty()) continue;
      const SwapCandidate candidate =
          found[static_cast<size_t>(random.UniformInt(static_cast<int>(found.size())))];
      // Judged against the best like the population's own mutations: a kick that lands far
      // below it is left for the climb to repair.
      if (!MoveAndOptimize(context, tree, pruned, candidate, precision, best.score)) continue;
      break;
    }
  }
  tree.CalcBipartitions();
  tree.StandardizeBipartitions();
  kicked.score = tree.lnL;
  kicked.dirty = false;
  SprRoundOutcome outcome = ClimbFrom(kicked, otherSpare, precision, minGain);
  // The climb optimised branches only around its moves, while the best has had every branch
  // optimised at this precision: without the same here, the comparison would favour the best.
  for (int pass = 0; pass < kMaxKickPasses; ++pass)
    if (OptimizeAllBranches(lc, *kicked.tree, precision) < precision) break;
  kicked.dirty = true;
  kicked.UpdateScore(lc);
  outcome.climbedScore = kicked.score;
  if (kicked.score > best.score + minGain) {
    outcome.improved = true;
    outcome.newTopology = !SameSplits(*kicked.tree, *best.tree);
    TakeTree(best, kicked, spare);
  } else {
    lc.pool.ReturnAllHolders(*kicked.tree);
    spare = kicked.tree;
    kicked.tree = nullptr;
  }
  return outcome;
}
