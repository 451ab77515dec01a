#pragma once

class Tree;
struct TreeNode;

// Where an operation on a tree reports which conditional-likelihood arrays its change made
// stale. The arrays belong to the likelihood's pool, a layer above the tree; the operations
// report at the moment of each change because the arrays that depend on a branch are found
// by following the links as they are then. An operation handed no marker changes only links
// and lengths.
class StaleMarker {
 public:
  // Every array that depends on the branch above `node`, arriving from `from` (null on the
  // first call for a change). The tree's lnL becomes stale.
  virtual void SweepStaleness(Tree& tree, TreeNode* node, TreeNode* from) = 0;
  // The three arrays of `node` itself (down, up-left, up-right, in that order).
  virtual void MakeNodeHoldersStale(TreeNode* node) = 0;
  // Every array of the tree, after a change that touches every branch; lnL becomes stale.
  virtual void MakeAllHoldersStale(Tree& tree) = 0;

 protected:
  ~StaleMarker() = default;
};
