#pragma once
#include <cstddef>
#include <vector>

#include "tree/Constraint.h"
#include "tree/SwapList.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

class StaleMarker;
struct MoveContext;
class Tree;
struct TreeNode;

// The mutations the genetic algorithm applies to an individual's tree: branch lengths
// multiplied by random factors (a few branches, or now and then the whole tree), and
// subtree prune-and-regraft moves whose reach is bounded by a range (1 gives the
// nearest-neighbour interchanges, a negative range no bound). Every change is reported to
// the StaleMarker handed in, so that exactly the arrays it touched go stale; a move returns
// the region it changed, whose branch lengths the caller then optimises.
//
// Every move honours the constraints of the MoveContext it is handed and draws from its
// random stream in a fixed order, so a seed gives one sequence of trees.

// Multiplies every branch length by `factor`, keeping each within [minBrlen, maxBrlen].
// Every array of the tree goes stale (reported to `stale`, which may be null); so does lnL.
void ScaleWholeTree(Tree& tree, double factor, StaleMarker* stale);

// Multiplies a binomial number of branches (mean meanBrlenMuts, at least 1, at most the
// number of branches) by gamma factors of shape gammaShapeBrlen, or with probability
// defaultBrlen scales the whole tree. Returns the number of branches changed (never 0); the
// tree's lnL is stale afterwards and every changed branch is reported to `stale` (may be null).
int BrlenMutate(MoveContext& moves, Tree& tree, StaleMarker* stale);

// One admissible target of a move: attach the pruned node on the branch above `target`.
struct SwapCandidate {
  int target = 0;              // node number
  int distance = 0;            // branch steps from the prune point, 1 and up
  double weight = 0;           // selection weight
  double cumulative = 0;       // cumulative normalised weight, in list order
  bool insideSubtree = false;  // the target lies inside the pruned subtree
};

// Work space of the topology moves; vectors keep their capacity, so after the first move on
// a tree of this size nothing allocates.
struct MutationScratch {
  std::vector<SwapCandidate> candidates;
  std::vector<unsigned char> listed;     // per node number: already a candidate
  std::vector<unsigned char> exhausted;  // per node number: known to have no candidate
  std::vector<TreeNode*> path;
};

// What the tree operations of one search draw from, read and remember beyond the trees: its
// random stream (from which the model mutations and bootstrap draws take their numbers too,
// so that one seed fixes the whole search), the settings of the moves, the constraints every
// tree must honour, the memory of rearrangements tried and the moves' scratch.
struct MoveContext {
  RandomSource random;
  TreeSettings settings;
  ConstraintList constraints;
  SwapList swaps;
  MutationScratch scratch;
};

// Every target within `range` branch steps (no bound when negative) of the branch above
// `pruned` (never the root) that gives another tree and that the context's constraints allow:
// first those outside the pruned subtree, then, unless range is 1, those inside it, each in
// order of distance. Computes and standardizes the tree's node sets. The list lives in the
// context's scratch and is valid until the next call. With freeBelow above 0, a step off a
// branch shorter than it counts no distance: the distance is in branches of real length.
const std::vector<SwapCandidate>& GatherCandidates(
    MoveContext& moves, Tree& tree, int range, TreeNode* pruned, double freeBelow = 0.0);

// Draws one of `candidates`, the list GatherCandidates made for `pruned`: uniformly when
// uniqueSwapBias is 1 and distanceSwapBias 0, or when the range is unbounded; otherwise by the
// weight uniqueSwapBias^c x distanceSwapBias^-(distance - 1), c being how often the swap list
// has seen the move (a distanceSwapBias of 0 leaves distance out), filling each candidate's
// weight and cumulative share, and then records the move in the swap list. Returns its index.
size_t ChooseCandidate(MoveContext& moves, Tree& tree, TreeNode* pruned,
    std::vector<SwapCandidate>& candidates, int range);

// Where a topology move changed the tree, for the branch-length optimisation that follows
// it: the subtree was attached at `connector` (an internal node) and taken away next to
// `cutNode` (null when the move spans a single branch step). `distance` is the move's
// distance, negative for a move inside the pruned subtree, 0 when no move was made (the
// nodes are then null).
struct MovedRegion {
  int distance = 0;
  TreeNode* connector = nullptr;
  TreeNode* cutNode = nullptr;
};

// Moves the subtree below `pruned` onto the branch above the candidate's target (outside
// that subtree); no move is made when it is impossible (pruned hangs from the root and both
// other root children are tips). Each change of links is reported to `stale` (may be null);
// the tree's lnL is then stale.
MovedRegion SPRMove(
    Tree& tree, TreeNode* pruned, const SwapCandidate& candidate, StaleMarker* stale);
// Moves the rest of the tree into the subtree below `pruned`: the subtree is re-rooted at the
// branch above the candidate's target (inside it). Always makes the move; `stale` as for
// SPRMove.
MovedRegion SubtreeRerootMove(MoveContext& moves, Tree& tree, TreeNode* pruned,
    const SwapCandidate& candidate, StaleMarker* stale);

// Prunes a random node, draws one of its candidates (weighted by the swap list through
// uniqueSwapBias and distanceSwapBias, unless both are neutral or the range is unbounded)
// and makes the move, reporting its changes to `stale` (may be null). Returns where it
// changed the tree; a distance of 0 when no node of the tree has any admissible target (the
// tree is unchanged). The tree's node sets are computed and standardized afterwards.
MovedRegion TopologyMutate(MoveContext& moves, Tree& tree, int range, StaleMarker* stale);
