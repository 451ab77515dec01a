#pragma once
#include <memory>
#include <string>
#include <vector>

#include "tree/Bipartition.h"

class ConstraintList;
class HKYData;
class Model;
class RandomSource;
class StaleMarker;

// One node of a Tree. Children form a doubly linked list from `left` to `right` through
// `next` and `prev`; with exactly two children the first child's `next` is the last child.
// Nodes are created with their tree and never reallocated while it lives; mutations only
// relink them.
struct TreeNode {
  TreeNode* left = nullptr;   // first child; null for a tip
  TreeNode* right = nullptr;  // last child; null for a tip and for a node with one child
  TreeNode* next = nullptr;   // next sibling; null for the last child
  TreeNode* prev = nullptr;   // previous sibling; null for the first child
  TreeNode* anc = nullptr;    // parent; null for the root
  int nodeNum = 0;            // equals the node's slot in Tree::allNodes
  // Holder indices in the conditional-likelihood pool, -1 when none: the subtree below the
  // node, and the two up directions (everything but the first / the last child's subtree,
  // seen from that child). Only the root and internal nodes carry them.
  int claIndexDown = -1;
  int claIndexUL = -1;
  int claIndexUR = -1;
  double dlen = 0.0;  // length of the branch to the parent, expected substitutions per site
  bool attached = false;
  Bipartition bipart;  // the taxa below the node, once CalcBipartitions has run
  // Tips only: the taxon's coded tip string (one code per pattern); null otherwise.
  const signed char* tipData = nullptr;

  bool IsTip() const { return left == nullptr; }
  // The last child, also for a node that has only one (whose `right` is null).
  TreeNode* LastChild() const { return right != nullptr ? right : left; }
};

// An unrooted binary tree over the taxa of the data matrix, stored rooted at a basal node
// with three children. Node 0 is always the root; nodes 1..n are the taxa in data order;
// n+1..2n-3 are the other internal nodes, so a finished tree has 2n-2 nodes and 2n-3
// branches (one above every node but the root).
//
// A tree is built once (a fresh tree filled by BuildRandomTree, a tree read from Newick
// text, or one CopyTopology fills) and then changed in place. Trees are built without
// conditional-likelihood holders: whoever builds one for scoring gives it fresh holders from
// the pool. Not copyable: topologies are copied node by node with CopyTopology.
class Tree {
 public:
  // An unrooted binary tree with a basal node of three children needs this many taxa.
  static constexpr int kMinTaxa = 3;
  // A fresh tree: 2n-2 unattached nodes without links, lengths 0, holders -1, zeroed
  // bipartitions of the data's taxa; the root attached. The data must have its tip strings
  // (MakeTipStrings) and at least three taxa.
  explicit Tree(const HKYData& data);
  // A tree read from Newick text (ReadNewick); raises ErrorException for a description that
  // cannot be read.
  Tree(const HKYData& data, const std::string& newick, bool numericalTaxa, bool allowPolytomies);
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  TreeNode* Node(int number) const { return allNodes[static_cast<size_t>(number)].get(); }
  const HKYData& Data() const { return data; }

  // Appends the text of the subtree at `node` to `out`: taxa as numbers, lengths in "%.8f"
  // (or "%.17g" with highPrecision, which reads back exactly). On the root it writes the
  // whole tree without the closing semicolon. Internal numbers other than 0 precede their "(" with withInternalLabels.
  void MakeNewick(const TreeNode* node, std::string& out, bool withInternalLabels,
      bool withLengths, bool highPrecision) const;
  // The whole tree, taxon numbers only, ending in ";".
  std::string MakeTopologyString() const;

  // A random tree by stepwise addition of the taxa in a random order. Draws from `random`
  // in a fixed order, so a seed gives one tree. With `constraints` every taxon goes only
  // where they allow (AddRandomTaxonConstrained, tree/Constraint.h). Any holders must have
  // been returned first.
  void BuildRandomTree(RandomSource& random, const ConstraintList& constraints);
  // Attaches one taxon on a branch drawn uniformly (below the root while fewer than three
  // branches exist), through a new internal node whose length is defaultBrlen times a
  // gamma(100) multiplier of mean 1.
  void AddRandomTaxon(RandomSource& random, int taxon);
  // Attaches `taxon` (not yet attached) with length defaultBrlen: as the root's last child
  // while fewer than three branches exist (`branch` is then ignored), otherwise through the
  // next unused internal node, of length `connectorLength`, which takes the place of `branch`
  // (an attached node other than the root) with the tip as its first child and `branch` as
  // its last. Returns that connector, or null for a child of the root.
  TreeNode* AttachTaxon(int taxon, TreeNode* branch, double connectorLength);

  // Makes this tree's links, lengths and attached flags those of `from` (same taxa), node by
  // node with equal numbers. Holder indices are not touched (the pool copies them).
  void CopyTopology(const Tree& from);
  // `newNode` takes the place of `oldNode` under its parent and among its siblings and is
  // attached; `oldNode` is detached with null parent and siblings and returned.
  TreeNode* ReplaceNode(TreeNode* oldNode, TreeNode* newNode);
  // Child-list splicing under the convention above (`right` is null while a node has one
  // child): `child` becomes the last child of `parent`, or leaves it with its links cleared.
  static void AddChild(TreeNode* parent, TreeNode* child);
  static void RemoveChild(TreeNode* parent, TreeNode* child);
  // The node reached when walking in preorder from `start` (the node, its children, then its
  // following siblings) with a count k that goes down by one per node: position k, from 0.
  // Null when the walk ends first.
  static TreeNode* FindNodeByPreorderPosition(TreeNode* start, int k);
  // Clears `attached` on the node and its subtree, and on its following siblings and their
  // subtrees unless onlyThis.
  static void ClearAttached(TreeNode* node, bool onlyThis);

  // Every non-root node's set of taxa below it (CalcBipartitions), then brought into standard
  // orientation (StandardizeBipartitions); the root's set is not computed.
  void CalcBipartitions();
  void StandardizeBipartitions();

  // Moves the root towards the centre of the tree while that makes the largest of its three
  // subtrees smaller; done once on starting trees, before they are scored. Each step is
  // reported to `stale` as RerootAt does.
  void RebalanceRoot(StaleMarker* stale);
  // `child`, an internal child of the root, becomes the root (node 0); the old root becomes
  // its middle child with the child's former number and branch length. The two nodes
  // exchange their holders, which no longer describe them: both nodes' are reported to
  // `stale` (may be null).
  void RerootAt(TreeNode* child, StaleMarker* stale);

  // Raises "Error: Input tree has polytomies!!..." when a non-root internal node does not
  // have exactly two children.
  void CheckForPolytomies() const;

  // Puts every internal node into the slot of its number.
  void SortNodesByNumber();
  // Deletes node k; every later node moves down one slot and takes its new slot as number.
  void RemoveNode(int k);

  int numTipsTotal = 0;      // n
  int numTipsAdded = 0;      // taxa attached so far while building
  int numNodesAdded = 1;     // nodes attached so far, the root included
  int numBranchesAdded = 0;  // branches present so far
  int numNodesTotal = 0;     // node objects: 2n-2 for a finished tree
  // Log-likelihood of tree and model: 0 when built, -1 whenever anything changed since it
  // was last computed.
  double lnL = 0.0;
  Model* mod = nullptr;  // the model used for scoring, set by the owning individual
  TreeNode* root = nullptr;
  std::vector<std::unique_ptr<TreeNode>> allNodes;  // slot = node number

 private:
  // Allocates `count` nodes numbered 0..count-1 with the tips' strings; the root attached.
  void AllocateNodes(int count);
  // Back to the state of a fresh tree (links, lengths, flags, counters), holders untouched.
  void ResetLinks();
  void ReadNewick(const std::string& text, bool numericalTaxa, bool allowPolytomies);
  // Unroots a tree whose root has two children; returns the node object left over.
  TreeNode* DerootTree();

  const HKYData& data;
};
