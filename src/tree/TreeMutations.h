#pragma once
#include <cstddef>
#include <vector>

class Tree;
struct TreeNode;

// The mutations the genetic algorithm applies to an individual's tree: branch lengths
// multiplied by random factors (a few branches, or now and then the whole tree), and
// subtree prune-and-regraft moves whose reach is bounded by a range (1 gives the
// nearest-neighbour interchanges, a negative range no bound). Moves keep the tree's
// conditional-likelihood holders consistent (exactly the arrays the change touched go stale)
// and optimise the branch lengths around the change, which leaves the tree scored.
//
// Every move honours the loaded constraints. Draws come from the RandomSource in a fixed
// order, so a seed gives one sequence of trees.

// Multiplies every branch length by `factor` (a factor of -1 draws it: gamma-distributed
// with shape gammaShapeBrlen and mean 1), keeping each within [minBrlen, maxBrlen]. Every
// array of the tree goes stale.
void ScaleWholeTree(Tree& tree, double factor);

// Multiplies a binomial number of branches (mean meanBrlenMuts, at least 1, at most the
// number of branches) by gamma factors of shape gammaShapeBrlen, or with probability
// defaultBrlen scales the whole tree. Returns the number of branches changed (never 0); the
// tree's lnL is stale afterwards.
int BrlenMutate(Tree& tree);

// One admissible target of a move: attach the pruned node on the branch above `target`.
struct SwapCandidate {
  int target = 0;              // node number
  int distance = 0;            // branch steps from the prune point, 1 and up
  double weight = 0;           // selection weight
  double cumulative = 0;       // cumulative normalised weight, in list order
  bool insideSubtree = false;  // the target lies inside the pruned subtree
};

// Every target within `range` branch steps (no bound when negative) of the branch above
// `pruned` (never the root) that gives another tree and that the loaded constraints allow:
// first those outside the pruned subtree, then, unless range is 1, those inside it, each in
// order of distance. Computes and standardizes the tree's node sets. The list is valid
// until the next call.
const std::vector<SwapCandidate>& GatherCandidates(Tree& tree, int range, TreeNode* pruned);

// Draws one of `candidates`, the list GatherCandidates made for `pruned`: uniformly when
// uniqueSwapBias is 1 and distanceSwapBias 0, or when the range is unbounded; otherwise by the
// weight uniqueSwapBias^c x distanceSwapBias^-(distance - 1), c being how often the swap list
// has seen the move (a distanceSwapBias of 0 leaves distance out), filling each candidate's
// weight and cumulative share, and then records the move in the swap list. Returns its index.
size_t ChooseCandidate(
    Tree& tree, TreeNode* pruned, std::vector<SwapCandidate>& candidates, int range);

// Moves the subtree below `pruned` onto the branch above the candidate's target (outside
// that subtree); returns 1, or -1 when the move is impossible (pruned hangs from the root
// and both other root children are tips). With a negative precision only the links change;
// otherwise the holders are kept consistent and the branches around the move optimised,
// leaving the tree scored.
int SPRMove(Tree& tree, TreeNode* pruned, const SwapCandidate& candidate, double precision);
// Moves the rest of the tree into the subtree below `pruned`: the subtree is re-rooted at the
// branch above the candidate's target (inside it). Returns 1; precision as for SPRMove.
int SubtreeRerootMove(
    Tree& tree, TreeNode* pruned, const SwapCandidate& candidate, double precision);

// Prunes a random node, draws one of its candidates (weighted by the swap list through
// uniqueSwapBias and distanceSwapBias, unless both are neutral or the range is unbounded)
// and makes the move. Returns the move's distance, negative for a move inside the pruned
// subtree; 0 when no node of the tree has any admissible target (the tree is unchanged).
// The tree's node sets are computed and standardized afterwards.
int TopologyMutate(Tree& tree, int range, double precision);
