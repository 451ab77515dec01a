/*
 * Implements one candidate solution of the search: scoring it, copying it, giving it a starting
 * tree, mutating it and refining its start. The methods share two signs of staleness: `dirty` says
 * that `score` can't be used, and a tree `lnL` of -1 says that the tree is unscored. Methods that
 * change the tree or the model set these, and UpdateScore rescores only when `dirty` is set. A
 * starting tree must be in place before Mutate or RefineStart, since both dereference `tree`
 * without a check. Copying and building also point the tree's `mod` at this individual's model,
 * because the tree may have served another individual before.
 */
#include "search/Individual.h"

#include "base/MessageLog.h"
#include "likelihood/BranchOptimizer.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Evaluation.h"
#include "likelihood/LikelihoodContext.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"
#include "search/MutationSchedule.h"
#include "search/SearchContext.h"
#include "search/StartingConditions.h"
#include "tree/Tree.h"
#include "tree/TreeMutations.h"
#include "util/RandomSource.h"

namespace {

// Before the first pass the gain counts as this, so a precision at or above it runs no pass.
constexpr double kGainBeforeFirstPass = 999.9;

// The code of a topology move from the distance TopologyMutate returns (negative for a move
// inside the pruned subtree), for a move requested with a limited or an unlimited range.
int LimitedMoveCode(int distance) {
  if (distance == 1 || distance == -1) return MUT_RANDNNI;
  return distance < 0 ? MUT_LIMSPR_NEG : MUT_LIMSPR;
}

// The sign tells the side of the move and the size is compared with `range`. With a range of 6,
// distance 6 gives MUT_LIMSPR and 7 gives MUT_RANDSPR, while -6 gives MUT_LIMSPR_NEG and -7 gives
// MUT_RANDSPR_NEG.
int UnlimitedMoveCode(int distance, int range) {
  if (distance == 1 || distance == -1) return MUT_RANDNNI;
  if (distance >= 0) return distance <= range ? MUT_LIMSPR : MUT_RANDSPR;
  return distance >= -range ? MUT_LIMSPR_NEG : MUT_RANDSPR_NEG;
}

}  // namespace

Individual::Individual(const ModelSpecification& modelSpec)
    : model(std::make_unique<Model>(modelSpec)) {}

// Defined here because destroying the unique_ptr needs the complete Model type, which the header
// only forward-declares.
Individual::~Individual() = default;

void Individual::AttachModel() {
  if (tree != nullptr) tree->mod = model.get();
}

void Individual::UpdateScore(LikelihoodContext& lc) {
  if (dirty) {
    Score(lc, *tree, 0);
    score = tree->lnL;
    dirty = false;
  }
  // Runs even when no scoring was needed, so reservations left on the tree by an earlier step,
  // such as a topology move that scored it, are released too.
  CondLikePool& pool = lc.pool;
  if (pool.MemLevel() > 0) pool.ClearTempReservations(*tree);
}

void Individual::CopyFrom(CondLikePool& pool, const Individual& source, Tree* spare) {
  score = source.score;
  model->CopyModel(*source.model);
  dirty = source.dirty;
  topologyIndex = source.topologyIndex;
  tree = spare;
  // The spare still carries the marks of its former topology, so its internal nodes, numbered
  // after the tips, are detached before the new topology is copied in.
  for (int i = tree->numTipsTotal + 1; i < tree->numNodesTotal; ++i)
    tree->Node(i)->attached = false;
  tree->CopyTopology(*source.tree);
  // The spare holds no arrays, so there is nothing to give back first.
  pool.CopyClaIndices(*tree, *source.tree, false);
  // The copy counts as scored whatever the source's flag was, so the source's score must be up to
  // date before the call.
  dirty = false;
  tree->lnL = score;
  tree->mod = model.get();
}

void Individual::CopyReusingTree(CondLikePool& pool, const Individual& source, Individual& holder) {
  score = source.score;
  model->CopyModel(*source.model);
  dirty = source.dirty;
  topologyIndex = source.topologyIndex;
  // Until the caller marks the holder, both individuals point at this one Tree object, whose `mod`
  // is redirected below to this individual's model.
  tree = holder.tree;
  // Same topology, same node numbers: the lengths are all that can differ.
  for (int i = 1; i < tree->numNodesTotal; ++i) tree->Node(i)->dlen = source.tree->Node(i)->dlen;
  pool.CopyClaIndices(*tree, *source.tree, true);
  dirty = false;
  tree->lnL = score;
  tree->mod = model.get();
}

void Individual::MakeRandomTree(
    SearchContext& context, std::unique_ptr<Tree>& slot, const HKYData& data) {
  BuildRandomStartingTree(context, slot, data);
  // Fetched from the slot only after the build, which may have put a different Tree object there.
  tree = slot.get();
  tree->mod = model.get();
  tree->lnL = -1;
  dirty = true;
}

int64_t Individual::MakeStepwiseTree(
    SearchContext& context, std::unique_ptr<Tree>& slot, const HKYData& data) {
  const int64_t steps = BuildStepwiseStartingTree(context, slot, data);
  tree = slot.get();
  tree->mod = model.get();
  tree->lnL = -1;
  dirty = true;
  return steps;
}

bool Individual::ReadStartingConditions(SearchContext& context, std::unique_ptr<Tree>& slot,
    const HKYData& data, const std::string& fileName, int lineIndex, bool restart) {
  // The leading `::` selects the free function, which the member of the same name would otherwise
  // hide. It is handed this individual's model to fill in.
  const StartingConditions found =
      ::ReadStartingConditions(context, *model, slot, data, fileName, lineIndex, restart);
  tree = slot.get();
  tree->mod = model.get();
  tree->lnL = -1;
  dirty = true;
  return found.treeFound;
}

void Individual::ReadCheckpointText(SearchContext& context, std::unique_ptr<Tree>& slot,
    const HKYData& data, const std::string& text, const std::string& name, int lineIndex) {
  ::ReadCheckpointText(context, *model, slot, data, text, name, lineIndex);
  tree = slot.get();
  tree->mod = model.get();
  tree->lnL = -1;
  dirty = true;
}

void Individual::Mutate(
    SearchContext& context, const MutationSchedule& schedule, double precision, double bestScore) {
  LikelihoodContext& lc = context.likelihood;
  MoveContext& moves = context.moves;
  RandomSource& random = moves.random;
  const double r = random.Uniform();
  // One draw picks the kind of mutation, and branch lengths get what the other two leave. With
  // topoProb 0.2 and modelProb 0.05, r = 0.6 changes branch lengths, r = 0.1 the topology and r =
  // 0.22 the model.
  if (r >= schedule.topoProb + schedule.modelProb) {
    brlenMutationCount = BrlenMutate(moves, *tree, &lc.pool);
    // When no branch changed, neither the code nor `dirty` is set, so the present score stands.
    if (brlenMutationCount > 0) {
      mutationType |= MUT_BRLEN;
      dirty = true;
    }
  } else if (r <= schedule.topoProb) {
    const double r2 = random.Uniform();
    enum class Reach { kLimited, kNni, kUnlimited };
    // With limSprProb 0.3 and randSprProb 0.2, r2 below 0.3 is limited, from 0.3 up to 0.5
    // unlimited, and from 0.5 an NNI.
    const Reach reach = r2 < schedule.limSprProb                           ? Reach::kLimited
                        : r2 >= schedule.randSprProb + schedule.limSprProb ? Reach::kNni
                                                                           : Reach::kUnlimited;
    const int range = reach == Reach::kLimited ? schedule.limSprRange
                      : reach == Reach::kNni   ? 1
                                               : -1;
    const MovedRegion moved = TopologyMutate(moves, *tree, range, &lc.pool);
    // Distance 0 gives no region to optimise around, yet a code is still recorded for the attempt
    // below.
    if (moved.distance != 0)
      OptimizeBranchesAroundMove(lc, *tree, moved.connector, moved.cutNode, precision, bestScore);
    const int distance = moved.distance;
    const int code = reach == Reach::kLimited ? LimitedMoveCode(distance)
                     : reach == Reach::kNni   ? MUT_RANDNNI
                                              : UnlimitedMoveCode(distance, schedule.limSprRange);
    mutationType |= code;
    // The move optimises the branches around it and usually scores the tree on the way.
    if (tree->lnL != -1) {
      score = tree->lnL;
      dirty = false;
    } else {
      dirty = true;
    }
  } else {
    mutationType |= model->Mutate(random, context.modelMutationShape);
    // The conditional arrays were computed under the old model values, so none can be reused;
    // without this the rescoring would mix old and new values.
    lc.pool.MakeAllHoldersStale(*tree);
    dirty = true;
  }
  UpdateScore(lc);
}

void Individual::RefineStart(SearchContext& context, bool optimizeModel, double precision) {
  LikelihoodContext& lc = context.likelihood;
  const ModelSpecification& modelSpec = context.modelSpec;
  const bool rateHet = optimizeModel && modelSpec.numRateCats > 1;
  if (rateHet && !modelSpec.gotFlexFromFile)
    MessageLog::Print("optimizing starting branch lengths and rate heterogeneity parameters...");
  else
    MessageLog::Print("optimizing starting branch lengths...");
  UpdateScore(lc);

  double totalGain = kGainBeforeFirstPass;
  // Stops once a pass gains no more than `precision`. At 0.5, gains of 0.3, 0.1 and 0.2 add up to
  // 0.6 and bring another pass, while a total of exactly 0.5 ends the loop.
  for (int pass = 1; totalGain > precision; ++pass) {
    UpdateScore(lc);
    const double before = score;
    OptimizeAllBranches(lc, *tree, precision);
    // Forces a full rescoring, so that the branch gain is the difference of two scores taken in
    // the same way.
    dirty = true;
    UpdateScore(lc);
    double branchGain = score - before;
    // A small loss counts as no gain, so it can't cancel the scale or rate gain in the total:
    // -5000.0 followed by -5000.2 gives 0, not -0.2.
    if (branchGain < 0) branchGain = 0;
    const double scaleGain = OptimizeTreeScale(lc, *tree, precision);
    double rateGain = 0;
    if (rateHet && !modelSpec.fixAlpha && !modelSpec.gotFlexFromFile)
      rateGain = OptimizeAlpha(lc, *tree);
    // Scale and shape optimisation leave the tree scored under the new values.
    if (tree->lnL != -1) score = tree->lnL;
    // If the optimisers left the tree unscored, the UpdateScore that opens the next pass scores it
    // before `before` is taken.
    dirty = tree->lnL == -1;
    totalGain = branchGain + scaleGain + rateGain;
    if (rateHet && !modelSpec.flexRates)
      MessageLog::Print("pass %-2d: +%10.4f (branch=%8.2f scale=%8.2f alpha=%8.2f)", pass,
          totalGain, branchGain, scaleGain, rateGain);
    else if (rateHet && !modelSpec.gotFlexFromFile)
      MessageLog::Print("pass %-2d: +%10.4f (branch=%8.2f scale=%8.2f flex rates=%8.2f)", pass,
          totalGain, branchGain, scaleGain, rateGain);
    else
      MessageLog::Print(
          "pass %-2d: +%10.4f (branch=%8.2f scale=%8.2f)", pass, totalGain, branchGain, scaleGain);
  }
  lc.pool.MakeAllHoldersStale(*tree);
  ClearRevisitList(lc);
  dirty = true;
}
