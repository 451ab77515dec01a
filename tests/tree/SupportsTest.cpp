#include "tree/Supports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/ErrorException.h"

namespace {

struct TreeSet {
  TaxonNames taxa;
  std::vector<LabelledTree> trees;
  SplitCounts counts;
};

// Reads the trees and counts them; the first tree names the taxa.
TreeSet Count(const std::string& text) {
  TreeSet set;
  set.trees = ReadTreeFile(text, "trees.txt", set.taxa, false);
  for (const LabelledTree& tree : set.trees) set.counts.Add(tree);
  return set;
}

Bipartition Split(const TaxonNames& taxa, const std::string& side) {
  Bipartition b(taxa.Count());
  for (const char name : side) b.AddTaxon(taxa.Find(std::string(1, name)));
  b.Standardize();
  return b;
}

// Six taxa; the supports below were worked out by hand. The first tree is the reference, with
// splits AB, ABC|DHF and DH. The second shares none of them: its nearest split to ABC is CHF
// (two moves away: the most a split with three taxa on its smaller side can be), its nearest
// to AB and to DH are one move away. The third holds AB and lies one move from ABC (move C).
// ACF is in no tree, but one move from DH (move B), two from CHF.
constexpr const char* kSixTaxa =
    "((A,B),C,((D,H),F));\n"
    "((A,D),B,((C,H),F));\n"
    "((A,B),D,((C,H),F));\n";

TEST(Supports, ProportionsAndTransferSupportsAsWorkedOutByHand) {
  const TreeSet set = Count(kSixTaxa);
  ASSERT_EQ(set.counts.NumTrees(), 3);
  struct Expected {
    const char* side;
    double proportion, transfer;
  };
  for (const Expected& e : {Expected{"AB", 2.0 / 3, 1 - 1.0 / 3}, Expected{"ABC", 1.0 / 3, 0.5},
           Expected{"DH", 1.0 / 3, 1 - 2.0 / 3}, Expected{"CHF", 2.0 / 3, 1 - 1.0 / 3 / 2},
           Expected{"ACF", 0.0, 1 - 5.0 / 3 / 2}}) {
    const Bipartition s = Split(set.taxa, e.side);
    EXPECT_DOUBLE_EQ(BootstrapProportion(set.counts, s), e.proportion) << e.side;
    EXPECT_DOUBLE_EQ(TransferSupport(set.counts, s), e.transfer) << e.side;
  }
  EXPECT_EQ(WriteLabelledTree(WithSupports(set.trees[0], set.counts,
                                  SupportMeasure::kBootstrapProportion),
                set.taxa),
      "((A,B)67,C,((D,H)33,F)33);");
  EXPECT_EQ(WriteLabelledTree(
                WithSupports(set.trees[0], set.counts, SupportMeasure::kTransfer), set.taxa),
      "((A,B)0.667,C,((D,H)0.333,F)0.500);");
}

// AB, CH and CHF (two trees each) fit together; every split of one tree conflicts with one of
// them. Rooted at A, with children by their lowest taxon.
TEST(Supports, ConsensusTakesCompatibleSplitsByFrequency) {
  const TreeSet set = Count(kSixTaxa);
  EXPECT_EQ(WriteLabelledTree(set.counts.Consensus(), set.taxa), "(A,B,(((C,H)67,F)67,D)67);");
}

// The extended rule goes below half: 4 of 10 trees hold a split that no commoner one
// contradicts, and the tree resolves it; a split of 3 trees that conflicts with it stays out.
TEST(Supports, ConsensusResolvesCompatibleMinoritySplits) {
  std::string text;
  for (int k = 0; k < 4; ++k) text += "((A,B),(C,D),(H,F));\n";
  for (int k = 0; k < 3; ++k) text += "((A,C),(B,D),(H,F));\n";
  for (int k = 0; k < 3; ++k) text += "((A,H),(B,F),(C,D));\n";
  const TreeSet set = Count(text);
  EXPECT_EQ(WriteLabelledTree(set.counts.Consensus(), set.taxa), "(A,B,((C,D)70,(H,F)70)40);");
}

TEST(Supports, ConsensusLengthsAreMeansOverTheTreesThatHoldTheSplit) {
  const TreeSet set = Count(
      "((A:1,B:2):0.5,C:3,(D:4,H:5):1);\n"
      "((A:3,B:2):1.5,C:1,(D:2,H:1):0.25);\n"
      "((A:1,C:2):9,B:1,(D:2,H:3):2);\n");
  EXPECT_EQ(WriteLabelledTree(set.counts.Consensus(), set.taxa),
      "(A:1.66666667,B:1.66666667,(C:2.00000000,(D:2.66666667,H:3.00000000)100:1.08333333)67:"
      "1.00000000);");
}

// The Nexus form this program writes, with its translate table and comments; names with
// blanks match their underscored forms; a root of two children is one branch.
TEST(Supports, ReadsNexusWithTranslateAndRootedTrees) {
  TaxonNames taxa({"Homo sapiens", "Pan", "Gorilla", "Pongo", "Hylobates"});
  const std::vector<LabelledTree> trees = ReadTreeFile(
      "#NEXUS\nbegin trees;\ntranslate\n  1  Homo_sapiens,\n  2  Pan,\n  3  Gorilla,\n"
      "  4  Pongo,\n  5  Hylobates;\n  tree bootrep1= [&U] [-12.5 r 1 2 3] "
      "((1:0.1,2:0.2):0.3,3:0.4,(4:0.5,5:0.6):0.7);\n"
      "  tree bootrep2= [&U] (((1,2)99,3),(4,5));\nend;\n",
      "boot.tre", taxa, false);
  ASSERT_EQ(trees.size(), 2u);
  SplitCounts counts;
  for (const LabelledTree& tree : trees) counts.Add(tree);
  Bipartition homoPan(5);
  homoPan.AddTaxon(1);
  homoPan.AddTaxon(2);
  EXPECT_EQ(counts.Count(homoPan), 2);
  EXPECT_EQ(TreeSplits(trees[1]).InternalSplits().size(), 2u);
  EXPECT_EQ(WriteLabelledTree(WithSupports(trees[1], counts, SupportMeasure::kBootstrapProportion),
                taxa),
      "((('Homo sapiens',Pan)100,Gorilla)100,(Pongo,Hylobates)100);");
}

TEST(Supports, TreesThatDoNotMatchTheFirstAreRefusedNamingThem) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c :
      {Case{"(A,B,(C,D));\n(A,B,(C,E));\n",
           "Tree 2 of trees.txt cannot be read: the tip E is not a taxon of the first tree"},
          Case{"(A,B,(C,D));\n(A,B,(C,C));\n",
              "Tree 2 of trees.txt cannot be read: the taxon C appears twice"},
          Case{"(A,B,(C,D));\n(A,B,C);\n",
              "Tree 2 of trees.txt cannot be read: it holds 3 taxa, the first tree 4"},
          Case{"(A,B,(C,D)",
              "Tree 1 of trees.txt cannot be read: it ends before its closing \";\""},
          Case{"(A,B,(C,D):x);",
              "Tree 1 of trees.txt cannot be read: the branch length \"x\""},
          Case{"  \n", "No tree found in trees.txt!"}}) {
    TaxonNames taxa;
    try {
      ReadTreeFile(c.text, "trees.txt", taxa, false);
      ADD_FAILURE() << c.text;
    } catch (const ErrorException& e) {
      EXPECT_STREQ(e.Message(), c.message);
    }
  }
}

// Random trees on eight taxa, against counts made without the module: clades read off the
// text by bracket depth, and the transfer distance by trying every set of taxa to move.
std::string RandomTree(std::mt19937& random, int n) {
  std::vector<std::string> parts;
  for (int t = 0; t < n; ++t) parts.push_back(std::string(1, static_cast<char>('a' + t)));
  while (parts.size() > 3) {
    std::shuffle(parts.begin(), parts.end(), random);
    const std::string joined = "(" + parts[0] + "," + parts[1] + ")";
    parts.erase(parts.begin(), parts.begin() + 2);
    parts.push_back(joined);
  }
  return "(" + parts[0] + "," + parts[1] + "," + parts[2] + ");";
}

// Every branch of the tree as a mask of taxa ('a' is bit 0) on the side without taxon 'a'.
std::vector<unsigned> BruteSplits(const std::string& newick, int n, bool withTips) {
  const unsigned all = (1u << n) - 1;
  std::vector<unsigned> open, splits;
  for (const char c : newick) {
    if (c == '(') open.push_back(0);
    if (c >= 'a' && c <= 'z') {
      const unsigned tip = 1u << (c - 'a');
      if (withTips) splits.push_back(tip & 1u ? all ^ tip : tip);
      open.back() |= tip;
    }
    if (c == ')') {
      const unsigned clade = open.back();
      open.pop_back();
      if (open.empty()) break;
      open.back() |= clade;
      splits.push_back(clade & 1u ? all ^ clade : clade);
    }
  }
  return splits;
}

TEST(Supports, AgreeWithBruteForceCountsOnRandomTrees) {
  constexpr int n = 8, numTrees = 40;
  std::mt19937 random(7);
  std::string text;
  std::vector<std::string> newicks;
  for (int k = 0; k <= numTrees; ++k) {
    newicks.push_back(RandomTree(random, n));
    text += newicks.back() + "\n";
  }
  TaxonNames taxa;
  for (int t = 0; t < n; ++t) taxa.Add(std::string(1, static_cast<char>('a' + t)));
  const std::vector<LabelledTree> trees = ReadTreeFile(text, "random", taxa, false);
  SplitCounts counts;  // trees 1..numTrees; tree 0 is the reference
  for (size_t k = 1; k < trees.size(); ++k) counts.Add(trees[k]);

  const TreeSplits reference(trees[0]);
  int checked = 0;
  for (size_t node = 1; node < trees[0].nodes.size(); ++node) {
    if (!reference.Internal(static_cast<int>(node))) continue;
    const Bipartition& s = reference.Split(static_cast<int>(node));
    unsigned mask = 0;
    for (int t = 1; t <= n; ++t)
      if (!s.ContainsTaxon(t)) mask |= 1u << (t - 1);
    int holding = 0;
    double distances = 0;
    const int p = std::min(__builtin_popcount(mask), n - __builtin_popcount(mask));
    for (int k = 1; k <= numTrees; ++k) {
      const std::vector<unsigned> own = BruteSplits(newicks[static_cast<size_t>(k)], n, false);
      holding += std::count(own.begin(), own.end(), mask) > 0 ? 1 : 0;
      int fewest = n;
      for (const unsigned other : BruteSplits(newicks[static_cast<size_t>(k)], n, true))
        for (unsigned moved = 0; moved < (1u << n); ++moved) {
          const unsigned result = mask ^ moved;
          if (result == other || result == (((1u << n) - 1) ^ other))
            fewest = std::min(fewest, __builtin_popcount(moved));
        }
      distances += fewest;
    }
    EXPECT_DOUBLE_EQ(BootstrapProportion(counts, s), static_cast<double>(holding) / numTrees);
    EXPECT_NEAR(TransferSupport(counts, s), 1 - distances / numTrees / (p - 1), 1e-12);
    ++checked;
  }
  EXPECT_EQ(checked, n - 3);
}

}  // namespace
