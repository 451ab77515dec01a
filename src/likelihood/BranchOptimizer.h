#pragma once

class LikelihoodContext;
class Tree;
struct TreeNode;

// Branch-length optimisation over the arrays of a likelihood context prepared for the tree's
// data: a safeguarded Newton-Raphson on the analytic first and second derivatives of ln L for
// one branch at a time, driven over the whole tree or over the neighbourhood of a topology
// change, and finite-difference Newton on a multiplier of all branch lengths and on the gamma
// shape.
//
// A precision is the smallest log-likelihood gain worth another step (the search hands in a
// value that shrinks over the run). Every branch stays within [minBrlen, maxBrlen].
//
// Failures to keep values representable (Failure::kUnrepresentable) and a pool that cannot
// reclaim (Failure::kNothingToReclaim) are recovered from inside OptimizeBranch by recomputing with
// more frequent rescaling (logged to "rescale.log"); the run ends with an ErrorException only when
// rescaling cannot be made more frequent, or when one branch needs more than 50 steps.

// The derivatives of ln L with respect to the length of the branch above `node` (never the
// root), from the parent-side array and the node's own side. Computes the arrays it needs
// when they are missing; may raise FailureCode. ln L itself is not formed (Score gives it).
// For an internal node it builds the branch's eigenbasis buffer on the way, from which
// OptimizeBranch takes the derivatives of its further steps on that branch.
struct BranchDerivatives {
  double d1 = 0;
  double d2 = 0;
};
BranchDerivatives GetDerivs(LikelihoodContext& lc, Tree& tree, TreeNode* node);

// One Newton iteration's safeguards for one branch: the bracket that the signs of d1 have
// narrowed, the steps that fell below it, and the number of steps taken.
struct NewtonBracket {
  double lo;  // starts at minBrlen
  double hi;  // starts at maxBrlen
  int negCount = 0;
  int iteration = 0;
  NewtonBracket();
};
struct NewtonStep {
  bool stop = false;
  double length = 0;  // the next length; meaningful when not stopping
  double gain = 0;    // the gain this step is credited with
};
// The step from length v given the derivatives there. Narrows the bracket and counts
// steps below it; does not advance the iteration counter.
NewtonStep NextBranchLength(
    NewtonBracket& bracket, double v, double d1, double d2, double precision);

// Optimises the length of the branch above `node` (never the root); returns the estimated
// gain. The tree's lnL is stale afterwards.
double OptimizeBranch(LikelihoodContext& lc, Tree& tree, TreeNode* node, double precision);

// Optimises the branch of `node` unless it was optimised in this pass already, then goes on
// into its first child while gains reach the precision (always with alwaysDescend), up to
// `range` branches down, and unless `single` into its next sibling.
double OptimizeBranchesDown(LikelihoodContext& lc, Tree& tree, TreeNode* node, int range,
    bool single, bool alwaysDescend, double precision);
// One pass over every branch of the tree, each exactly once; returns the summed gain.
double OptimizeAllBranches(LikelihoodContext& lc, Tree& tree, double precision);
// From a changed region towards and past the root: optimises the branch of `node`, reached
// from its child `from`, then the other child's side and, while gains reach the precision,
// the parent's. Stops at `stopNode` (may be null).
double OptimizeBranchesUp(LikelihoodContext& lc, Tree& tree, TreeNode* node, TreeNode* from,
    TreeNode* stopNode, int range, double precision);
// After a subtree was attached at `connector` (an internal node) and taken away next to
// `cutNode` (null when there is none): optimises the branches around both places, revisits
// those that still gain, and leaves the tree scored (lnL valid). Stops early, scored, when the
// tree falls below `bestScore` (the population's best; the lowest finite double rejects
// nothing) by more than treeRejectionThreshold.
void OptimizeBranchesAroundMove(LikelihoodContext& lc, Tree& tree, TreeNode* connector,
    TreeNode* cutNode, double precision, double bestScore);

// Finite-difference Newton on a multiplier of every branch length; returns the gain. Every
// scaling makes all of the tree's arrays stale, so they are all stale afterwards too.
double OptimizeTreeScale(LikelihoodContext& lc, Tree& tree, double precision);
// Finite-difference Newton on the gamma shape of the tree's model (rate categories follow);
// returns the gain. Leaves every array of the tree stale.
double OptimizeAlpha(LikelihoodContext& lc, Tree& tree);

// Forgets the nodes whose branches still gained in the current local optimisation
// (lc.branch.revisit).
void ClearRevisitList(LikelihoodContext& lc);
// Whether the branch above `node` was optimised in the current pass.
bool OptimizedThisPass(const LikelihoodContext& lc, const TreeNode* node);
