#pragma once

class LikelihoodContext;
class Tree;
struct TreeNode;
struct CondLikeArray;

// Likelihood evaluation over the arrays of the context's pool (prepared for the tree's data): the
// three directions of every internal node's conditional likelihoods, computed lazily (only holders
// without an array are computed, so after a local change only the stale arrays on the way to the
// evaluation node are rebuilt), and the log-likelihood at any internal node.
//
// Directions at node X (for the root: first, middle and last child):
// - down: the subtree below X, from its first and last child (the root: not the middle one);
// - up-left: everything but the first child's subtree, seen from that child: the parent side
//   of X with X's last child (the root: middle and last child);
// - up-right: everything but the last child's subtree: the parent side with X's first child
//   (the root: first and middle child).
// The parent side of X is the parent's up-left array when X is its first child, its up-right
// array when X is its last child, and its down array when X is the root's middle child.
//
// Failures to keep values representable (and a pool that cannot reclaim) are raised as
// FailureCode; Score recovers from them.
enum class ClaDirection { kDown, kUpLeft, kUpRight };

// The array of one direction of `node` (the root or an internal node). With `calc` a missing
// array is computed (recursively through its inputs); without, a missing one gets a free
// array for the caller to fill. Down arrays are reserved for the computation under way when
// the memory level is above 1, up arrays when it is above 0.
CondLikeArray* GetClaDown(LikelihoodContext& lc, Tree& tree, TreeNode* node, bool calc);
CondLikeArray* GetClaUpLeft(LikelihoodContext& lc, Tree& tree, TreeNode* node, bool calc);
CondLikeArray* GetClaUpRight(LikelihoodContext& lc, Tree& tree, TreeNode* node, bool calc);

// Computes one direction of `node` into a fresh array of its holder.
void ConditionalLikelihood(
    LikelihoodContext& lc, Tree& tree, ClaDirection direction, TreeNode* node);
// The log-likelihood of tree and model with `node` (the root or an internal node) as the
// evaluation point, stored in tree.lnL and returned. May raise FailureCode.
double EvaluateAt(LikelihoodContext& lc, Tree& tree, TreeNode* node);
// The two sides of the evaluation at `node` combined per pattern, category and state (no
// frequencies, no weights), in a new holder with its own array, reclaim level 4 and reserved
// for the caller, who returns it with DecrementHolder. Returns the holder index.
int MakeTemporaryCla(LikelihoodContext& lc, Tree& tree, TreeNode* node);

// The recovery from a FailureCode (values out of range, or no array to reclaim): makes every
// array of the tree stale and rescales more often for the rest of the run, logged to the
// rescale log. Returns the new threshold; below 2 rescaling cannot be made more frequent and
// the caller ends the run.
int RescaleMoreOften(LikelihoodContext& lc, Tree& tree);

// The scoring entry used everywhere: EvaluateAt node `nodeNum`, and on a FailureCode
// RescaleMoreOften and retry; raises ErrorException once rescaling cannot be made more
// frequent.
void Score(LikelihoodContext& lc, Tree& tree, int nodeNum);

// The ln L of a tree whose arrays are all stale (after a change that touches every branch),
// at its root, exactly as Score(lc, tree, 0) gives it, stored in tree.lnL; but no array is
// stored (ScoreStreamed), so the arrays stay stale for the next evaluation to compute. For
// scores that the next change of the model throws away. Recovers from failures as Score
// does. Returns false, having done nothing, where the context does not stream scores (data
// of one block of patterns, or more threads than its scratch was sized for).
bool ScoreWithoutArrays(LikelihoodContext& lc, Tree& tree);
