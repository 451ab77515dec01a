#pragma once
#include <map>
#include <string>
#include <vector>

#include "tree/Bipartition.h"

// Branch supports from a set of trees: split frequencies (Felsenstein's bootstrap
// proportions), the transfer bootstrap expectation (Lemoine et al. 2018) and the extended
// majority-rule consensus. Trees come as Newick text from this program or from any other, so
// they are read here into a form of their own that knows taxa only by name; no data matrix is
// needed.
//
// Splits are Bipartitions of the trees' number of taxa.

// The names of the taxa of a tree set, numbered from 1.
class TaxonNames {
 public:
  TaxonNames() = default;
  explicit TaxonNames(std::vector<std::string> names);
  // The taxon of `name`, with "_" and " " taken as the same; 0 when unknown.
  int Find(const std::string& name) const;
  // Appends an unknown name and returns its number.
  int Add(const std::string& name);
  const std::string& Name(int taxon) const { return names[static_cast<size_t>(taxon - 1)]; }
  int Count() const { return static_cast<int>(names.size()); }

 private:
  std::vector<std::string> names;
  std::map<std::string, int> byName;  // names with blanks as "_"
};

// A tree as Newick text gives it: any number of children per node, tips as taxa 1..n.
struct LabelledTree {
  struct Node {
    int parent = -1;  // -1 for the root
    std::vector<int> children;
    int taxon = 0;           // a tip's taxon; 0 for internal nodes
    std::string lengthText;  // the branch length above the node as written; empty for none
    std::string label;       // an internal node's label (a support); empty for none
  };
  std::vector<Node> nodes;  // nodes[0] is the root; every node comes after its parent

  int NumTips() const;
};

// Reads one Newick tree from `text` at `at` (past blanks and [comments]) up to its ";",
// leaving `at` after it. Tip labels name taxa: through `translate` first, then, with
// `numbered`, as a number 1..taxa.Count(), then by name in `taxa`. With `growTaxa` unknown names
// are added to `taxa`; otherwise they, a taxon twice, and a tree without every taxon of `taxa`
// raise ErrorException naming `where`.
LabelledTree ReadLabelledTree(const std::string& text, size_t& at, TaxonNames& taxa,
    bool growTaxa, bool numbered, const std::string& where,
    const std::map<std::string, std::string>& translate = {});

// Every tree of a file's text: a Nexus TREES block (with its translate table), or Newick
// trees one after another (one per line as usual, but any layout). The first tree fixes the
// taxa when `taxa` is empty; every tree must then hold exactly those. Raises ErrorException
// naming `fileName` for a file without a tree or a tree that cannot be read.
std::vector<LabelledTree> ReadTreeFile(
    const std::string& text, const std::string& fileName, TaxonNames& taxa, bool numbered);

// Newick text of `tree` ending in ";": names from `taxa` (quoted where needed), internal
// labels and lengths as held.
std::string WriteLabelledTree(const LabelledTree& tree, const TaxonNames& taxa);

// The splits of a tree's branches, standardized: for each node but the root its own split,
// trivial (a tip's) or not; the two branches at a root of two children are one split.
// Internal(k) is false for the root and for nodes whose split is trivial or one already
// given by the other child of a two-child root.
class TreeSplits {
 public:
  explicit TreeSplits(const LabelledTree& tree);
  const Bipartition& Split(int node) const { return splits[static_cast<size_t>(node)]; }
  bool Internal(int node) const { return internal[static_cast<size_t>(node)] != 0; }
  // The non-trivial splits of the tree, once each.
  const std::vector<Bipartition>& InternalSplits() const { return internalSplits; }

 private:
  std::vector<Bipartition> splits;
  std::vector<char> internal;
  std::vector<Bipartition> internalSplits;
};

// The splits of a set of trees with how many trees hold each, and their mean branch lengths.
class SplitCounts {
 public:
  void Add(const LabelledTree& tree);
  int NumTrees() const { return numTrees; }
  // Trees holding split `s` (standardized).
  int Count(const Bipartition& s) const;
  // Every tree's non-trivial splits, in the order the trees were added.
  const std::vector<std::vector<Bipartition>>& SplitsPerTree() const { return perTree; }

  // The extended majority-rule consensus: splits in decreasing order of their count (equal
  // counts in Bipartition::Compare order), each taken when it is compatible with every split
  // taken before; so every split of more than half the trees is in it. Internal labels are
  // the splits' percentages (whole numbers), lengths the mean over the trees that hold the
  // split (of every branch, tips too, when every tree has lengths). Children are ordered by
  // their lowest taxon; taxon 1 is a child of the root. Needs at least one tree.
  LabelledTree Consensus() const;

 private:
  struct Tally {
    int count = 0;
    double lengthSum = 0.0;
    int lengths = 0;  // trees that gave this split a length
  };
  struct Less {
    bool operator()(const Bipartition& a, const Bipartition& b) const {
      return Bipartition::Compare(a, b) < 0;
    }
  };
  std::map<Bipartition, Tally, Less> tallies;  // every split, trivial ones too
  std::vector<std::vector<Bipartition>> perTree;
  int numTrees = 0;
  int numTaxa = 0;  // of every tree added
};

// Proportion (0..1) of the trees of `counts` holding split `s`.
double BootstrapProportion(const SplitCounts& counts, const Bipartition& s);

// The transfer bootstrap expectation of split `s` (non-trivial, standardized; its smaller
// side holds p >= 2 taxa): 1 - the mean over the trees of their transfer distance to `s`
// divided by p - 1. A tree's transfer distance is the fewest taxa that must move to turn one
// of its splits into `s`, and never more than p - 1 (a tip's split). 1 when every tree
// holds `s`, 0 when no tree comes closer than its tips.
double TransferSupport(const SplitCounts& counts, const Bipartition& s);

// Which measure a support tree carries.
enum class SupportMeasure { kBootstrapProportion, kTransfer };

// `reference` with every internal branch labelled by its support among `counts`' trees:
// bootstrap proportions as whole percentages, transfer supports as fractions with three
// decimals. Labels of other nodes are removed.
LabelledTree WithSupports(
    const LabelledTree& reference, const SplitCounts& counts, SupportMeasure measure);
