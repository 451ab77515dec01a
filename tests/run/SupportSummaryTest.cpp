// The summary mode: supports and a consensus from tree files, without data or a search.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/SearchSupport.h"
#include "tree/Supports.h"

namespace {

const std::string kPeerDir = TEST_DATA_DIR "/bootstrap/";

// Each branch of the tree's non-trivial splits ('*'/'-' over the taxa of `taxa`) with its label.
std::map<std::string, std::string> LabelsBySplit(const std::string& newick, TaxonNames& taxa) {
  const LabelledTree tree = ReadTreeFile(newick, "tree", taxa, false)[0];
  const TreeSplits splits(tree);
  std::map<std::string, std::string> labels;
  for (size_t k = 1; k < tree.nodes.size(); ++k)
    if (splits.Internal(static_cast<int>(k)))
      labels[splits.Split(static_cast<int>(k)).Output()] = tree.nodes[k].label;
  return labels;
}

// A hundred bootstrap trees of DS1 on IQ-TREE's ML tree: the percentages IQ-TREE puts on its
// branches, and IQ-TREE's consensus of them wherever more than half the trees decide.
TEST(SupportSummary, GivesIqTreesSupportsAndConsensusOfTheSameTrees) {
  ScratchDir dir;
  for (const char* file : {"DS1.ml.tree", "DS1.boot.trees"})
    dir.Write(file, ReadFile(kPeerDir + file));
  std::string output;
  ASSERT_EQ(
      RunOrmel(dir.Path(), "--support DS1.ml.tree --trees DS1.boot.trees --prefix fbp", output), 0)
      << output;
  EXPECT_EQ(output,
      "Supports (fbp) of 100 trees on the tree of DS1.ml.tree written to fbp.support.tre\n"
      "Consensus of 100 trees written to fbp.consensus.tre\n");
  ASSERT_EQ(
      RunOrmel(dir.Path(), "--trees DS1.boot.trees --measure tbe --support DS1.ml.tree", output), 0)
      << output;

  TaxonNames taxa;
  const auto peer = LabelsBySplit(ReadFile(kPeerDir + "DS1.iqtree-sup.tree"), taxa);
  ASSERT_EQ(peer.size(), 24u);
  EXPECT_EQ(LabelsBySplit(dir.Read("fbp.support.tre"), taxa), peer);
  // The transfer support is never below the proportion: a tree that holds the branch counts 1.
  for (const auto& [split, label] : LabelsBySplit(dir.Read("DS1.boot.trees.support.tre"), taxa))
    EXPECT_GE(std::atof(label.c_str()) + 1e-9, std::atof(peer.at(split).c_str()) / 100) << split;

  std::map<std::string, std::string> peerMajority, majority;
  for (const auto& [split, label] : LabelsBySplit(ReadFile(kPeerDir + "DS1.iqtree-con.tree"), taxa))
    if (std::atoi(label.c_str()) > 50) peerMajority[split] = label;
  for (const auto& [split, label] : LabelsBySplit(dir.Read("fbp.consensus.tre"), taxa))
    if (std::atoi(label.c_str()) > 50) majority[split] = label;
  EXPECT_FALSE(peerMajority.empty());
  EXPECT_EQ(majority, peerMajority);
  EXPECT_EQ(dir.Read("fbp.consensus.tre"), dir.Read("DS1.boot.trees.consensus.tre"));
}

// IQ-TREE's own bootstrap of primates: both of its measures on its ML tree, from its trees.
TEST(SupportSummary, GivesIqTreesProportionsAndTransferSupportsOfItsOwnBootstrap) {
  ScratchDir dir;
  for (const char* file : {"primates.iqtree-b100.treefile", "primates.iqtree-b100.boottrees"})
    dir.Write(file, ReadFile(kPeerDir + file));
  std::string output;
  for (const char* measure : {"fbp", "tbe"})
    ASSERT_EQ(RunOrmel(dir.Path(),
                  std::string("--support primates.iqtree-b100.treefile --trees "
                              "primates.iqtree-b100.boottrees --measure ") +
                      measure + " --prefix " + measure,
                  output),
        0)
        << output;
  TaxonNames taxa;
  const auto proportions = LabelsBySplit(ReadFile(kPeerDir + "primates.iqtree-b100.treefile"), taxa);
  ASSERT_EQ(proportions.size(), 9u);
  EXPECT_EQ(LabelsBySplit(dir.Read("fbp.support.tre"), taxa), proportions);
  const auto transfer = LabelsBySplit(ReadFile(kPeerDir + "primates.iqtree-b100.tbe.tree"), taxa);
  const auto ours = LabelsBySplit(dir.Read("tbe.support.tre"), taxa);
  ASSERT_EQ(ours.size(), transfer.size());
  // Three decimals here, six there.
  for (const auto& [split, label] : transfer)
    EXPECT_NEAR(std::atof(ours.at(split).c_str()), std::atof(label.c_str()), 5e-4) << split;
}

TEST(SupportSummary, ProblemsEndInTheirOwnMessage) {
  ScratchDir dir;
  dir.Write("ref.tre", "(A,B,(C,D));\n");
  dir.Write("boot.trees", "(A,B,(C,D));\n(A,C,(B,E));\n");
  struct Case {
    const char* arguments;
    int code;
    const char* output;
  };
  for (const Case& c : {Case{"--support ref.tre", 1,
                            "\nERROR: --support ref.tre needs the trees to count: give them with "
                            "--trees FILE\n\n\n"},
           Case{"--support ref.tre --trees", 2, "The option --trees needs a value\n"},
           Case{"--trees ref.tre --measure bp", 2,
               "The option --measure takes fbp (bootstrap proportions) or tbe (transfer "
               "bootstrap expectation), not bp\n"},
           Case{"--support ref.tre --trees none.trees", 1,
               "\nERROR: Could not open tree file none.trees: No such file or directory\n\n\n"},
           Case{"--support ref.tre --trees boot.trees", 1,
               "\nERROR: Tree 2 of boot.trees cannot be read: the tip E is not a taxon of the "
               "first tree\n\n\n"}}) {
    std::string output;
    EXPECT_EQ(RunOrmel(dir.Path(), c.arguments, output), c.code) << c.arguments;
    EXPECT_EQ(output, c.output) << c.arguments;
  }
  EXPECT_EQ(dir.Read("boot.trees.support.tre"), "");
}

}  // namespace
