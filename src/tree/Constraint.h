#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tree/Bipartition.h"

class HKYData;
class RandomSource;
class Tree;
struct TreeNode;

// One split that every tree of the run must contain (positive) or must not contain
// (negative).
struct Constraint {
  Bipartition split;  // standard orientation, never empty nor all taxa
  bool positive = true;
};

// The constraints of a search, in file order: none, any number of mutually compatible
// positive ones, or exactly one negative one. LoadConstraints fills it once, before any
// starting tree exists; bootstrap replicates share it.
class ConstraintList {
 public:
  ConstraintList() = default;

  const std::vector<Constraint>& Items() const { return items; }
  bool Empty() const { return items.empty(); }
  // The one way in. The list must obey the rule above (ReadConstraints makes sure of it);
  // the tree tests rely on it.
  void Replace(std::vector<Constraint> constraints) { items = std::move(constraints); }
  void Clear() { items.clear(); }

  ConstraintList(const ConstraintList&) = delete;
  ConstraintList& operator=(const ConstraintList&) = delete;

 private:
  std::vector<Constraint> items;
};

// Reads the constraint file `name` (the setting `constraintfile`) into `list` (emptied
// first). An empty name or "none" loads nothing and prints nothing; otherwise prints
// "Loading constraints from file %s" and reads the file with ReadConstraints. A file that cannot be
// opened or read, and every problem ReadConstraints finds, raises ErrorException. The data must
// have its tip strings.
void LoadConstraints(ConstraintList& list, const std::string& name, const HKYData& data);

// The constraints of a constraint file's text, one per line, in file order:
//   +**..*.   a row of n marks after the sign: '*' puts taxon i (column i) on the marked
//             side, any other mark on the other side;
//   -((1,2),3,(4,5));   a Newick tree after the sign (polytomies allowed, taxon numbers, or
//             names when a label has a letter): each internal branch is one constraint, in
//             postorder.
// A line ending in CR LF reads like one ending in LF; blanks at the end of a line and inside
// a Newick tree are ignored; empty lines are skipped. Raises ErrorException with the
// file's messages for a line that is neither form, a row of the wrong length, a tree that
// cannot be read, a split no tree can satisfy, and for lists that mix signs, hold more than
// one negative split, or hold incompatible positive ones. `fileName` names the file in the
// messages about a Nexus tree file.
std::vector<Constraint> ReadConstraints(
    const std::string& text, const HKYData& data, const std::string& fileName = "of constraints");

// True when a node of the tree other than the root has the set `split` (standardized).
// The tree's node sets must be computed and standardized (CalcBipartitions,
// StandardizeBipartitions).
bool ContainsSplit(const Tree& tree, const Bipartition& split);

// The move test: may the part of the tree on the far side of `pruned`'s branch (seen from
// `target`) be attached on the branch above `target`? That covers both kinds of move: a
// prune-and-regraft of the subtree below `pruned` to a target outside it, and a re-rooting
// of that subtree at a target inside it, which moves the rest of the tree there. The node
// sets must be computed and standardized and `target` must be neither `pruned` nor the
// root. A negative constraint is judged exactly for any tree; a positive one for a tree
// that holds its split, as every tree of a run does. Moves no tree and allocates only a
// few sets.
bool ConstraintAllowsMove(
    const Tree& tree, const Constraint& constraint, const TreeNode* pruned, const TreeNode* target);
// The move test for every constraint of the list, in list order.
bool ConstraintsAllowMove(const ConstraintList& constraints, const Tree& tree,
    const TreeNode* pruned, const TreeNode* target);

// The starting-tree test: the tree holds `constraint`'s split when positive and lacks it
// when negative. The node sets must be computed and standardized.
bool TreeMeetsConstraint(const Tree& tree, const Constraint& constraint);
// Raises "Starting tree not compatible with constraint number %d!!!" (numbered from 1) for
// the first constraint of the list the tree does not meet. The node sets must be computed and
// standardized.
void CheckStartingTreeConstraints(const ConstraintList& constraints, const Tree& tree);

// The placement test of random stepwise addition, for one tip not yet attached: may it go
// on the branch above `branch` of the partial tree? Restricted to the taxa placed so far
// and the tip, the new partial tree must hold every positive split and must lack the
// negative one as soon as it has two taxa on each side; so the finished tree meets every
// constraint, and some branch always passes. Made once per tip, since all but the branch is
// the same for every branch drawn.
class PlacementTest {
 public:
  // `taxaAdded` holds the taxa placed so far and the tip's own; the partial tree's node
  // sets must be computed and standardized, and the partial tree must have been built by
  // such placements from three taxa. The constraints are read here.
  PlacementTest(const ConstraintList& constraints, const Tree& tree, const TreeNode* tip,
      const Bipartition& taxaAdded);
  bool Allows(const TreeNode* branch) const;

 private:
  // A constraint that can refuse a branch: `other` is its side away from the tip, among the
  // taxa placed so far. A positive one refuses the branches inside `other`, the negative one
  // every other branch.
  struct Deciding {
    std::vector<uint32_t> other;
    bool positive;
  };
  std::vector<uint32_t> placed;  // the taxa placed so far, without the tip
  std::vector<Deciding> deciding;
};

// Attaches `taxon` like Tree::AddRandomTaxon, but redraws the branch until the placement
// test passes for every constraint of the list; adds the taxon to `taxaAdded` first. Raises
// ErrorException when no branch of the partial tree passes, instead of drawing forever.
// The draws are those of AddRandomTaxon, plus one branch draw per refused branch.
void AddRandomTaxonConstrained(Tree& tree, RandomSource& random, const ConstraintList& constraints,
    int taxon, Bipartition& taxaAdded);
