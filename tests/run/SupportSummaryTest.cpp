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
  Bipartition::SetSizes(taxa.Count());
  const TreeSplits splits(tree);
  std::map<std::string, std::string> labels;
  for (size_t k = 1; k < tree.nodes.size(); ++k)
    if (splits.Internal(static_cast<int>(k)))
      labels[splits.Split(static_cast<int>(k)).Output()] = tree.nodes[k].label;
  return labels;
}

// IQ-TREE's 100 bootstrap trees of DS4 on its ML tree: the same percentages on every branch,
// the same transfer supports (it prints six decimals, the program three), and its consensus
// wherever more than half the trees decide.
TEST(SupportSummary, GivesIqTreesSupportsAndConsensusOfItsOwnBootstrapTrees) {
  ScratchDir dir;
  for (const char* file : {"DS4.b100.treefile", "DS4.b100.boottrees"})
    dir.Write(file, ReadFile(kPeerDir + file));
  std::string output;
  ASSERT_EQ(RunOrmel(dir.Path(),
                "--support DS4.b100.treefile --trees DS4.b100.boottrees --prefix fbp", output),
      0)
      << output;
  EXPECT_EQ(output,
      "Supports (fbp) of 100 trees on the tree of DS4.b100.treefile written to fbp.support.tre\n"
      "Consensus of 100 trees written to fbp.consensus.tre\n");
  ASSERT_EQ(RunOrmel(dir.Path(),
                "--trees DS4.b100.boottrees --measure tbe --support DS4.b100.treefile", output),
      0)
      << output;

  TaxonNames taxa;
  const auto peerProportions = LabelsBySplit(ReadFile(kPeerDir + "DS4.b100.treefile"), taxa);
  ASSERT_EQ(peerProportions.size(), 38u);
  EXPECT_EQ(LabelsBySplit(dir.Read("fbp.support.tre"), taxa), peerProportions);

  const auto peerTransfer = LabelsBySplit(ReadFile(kPeerDir + "DS4.b100.tbe.tree"), taxa);
  const auto transfer = LabelsBySplit(dir.Read("DS4.b100.boottrees.support.tre"), taxa);
  ASSERT_EQ(transfer.size(), peerTransfer.size());
  for (const auto& [split, label] : peerTransfer)
    EXPECT_NEAR(std::atof(transfer.at(split).c_str()), std::atof(label.c_str()), 5e-4) << split;

  std::map<std::string, std::string> peerMajority, majority;
  for (const auto& [split, label] : LabelsBySplit(ReadFile(kPeerDir + "DS4.b100.contree"), taxa))
    if (std::atoi(label.c_str()) > 50) peerMajority[split] = label;
  for (const auto& [split, label] : LabelsBySplit(dir.Read("fbp.consensus.tre"), taxa))
    if (std::atoi(label.c_str()) > 50) majority[split] = label;
  EXPECT_EQ(majority, peerMajority);
  EXPECT_EQ(dir.Read("fbp.consensus.tre"), dir.Read("DS4.b100.boottrees.consensus.tre"));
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
