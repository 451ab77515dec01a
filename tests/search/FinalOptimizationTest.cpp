#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/SearchSupport.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An alignment of modelopt/ with a tree of it as the starting file and no search (stopgen =
// 0): the run is the final optimisation alone, from the starting model values. The replicase
// alignment with IQ-TREE's search tree unless named.
class FixedTreeDir : public ScratchDir {
 public:
  explicit FixedTreeDir(Entries master, const std::string& alignment = "replicase.phy",
      const std::string& tree = "replicase.start.tree") {
    const std::string dir = TEST_DATA_DIR "/modelopt/";
    Write(alignment, ReadFile(dir + alignment));
    Write("start.tre", ReadFile(dir + tree));
    const Entries general =
        With(With(With(With(kSearchGeneral, "datafname", alignment), "streefname", "start.tre"),
                 "refinestart", "0"),
            "outputmostlyuselessfiles", "0");
    Write("ormel.conf", Render(general, With(master, "stopgen", "0")));
  }
  int Run(std::string& output) const { return RunOrmel(Path(), "-b ormel.conf", output); }
};

double PrintedFinalScore(const std::string& output) {
  const size_t at = output.find("Final score = ");
  return at == std::string::npos ? 0.0 : std::stod(output.substr(at + 14));
}

// The model comment of the best-tree file.
std::string ModelComment(const std::string& bestTree) {
  std::smatch match;
  const std::regex comment(R"(tree best = \[&U\]\[[-0-9.]+\]\[ (.*) \]\()");
  return std::regex_search(bestTree, match, comment) ? match[1].str() : std::string();
}

// The first value of item `item` ("r", "a", ...) of a model string.
double ItemValue(const std::string& model, const std::string& item) {
  const std::string spaced = " " + model;
  const size_t at = spaced.find(" " + item + " ");
  return at == std::string::npos ? -1.0 : std::stod(spaced.substr(at + 3));
}

// IQ-TREE's joint optimum of branch lengths and GTR+I+G4 values on this topology is
// -5685.38761932, alpha 0.9961, pinv 0.09736 (data_files/modelopt/README.md).
TEST(FinalOptimization, FixedTreeEndsAtThePeersJointOptimum) {
  const FixedTreeDir dir(kSearchMaster);
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  EXPECT_TRUE(Contains(output, "Performing final model and branch optimization...\n\tround 1 -"))
      << output;
  EXPECT_FALSE(Contains(output, "\tpass 1 "));
  EXPECT_NEAR(PrintedFinalScore(output), -5685.38761932, 1e-3) << output;
  const std::string model = ModelComment(dir.Read("out.best.tre"));
  EXPECT_NEAR(ItemValue(model, "a") / 0.996100811, 1.0, 0.02) << model;
  EXPECT_NEAR(ItemValue(model, "p"), 0.09735549401, 0.005) << model;
  EXPECT_NEAR(ItemValue(model, "r") / 2.017598477, 1.0, 0.02) << model;
  // The run log's final line carries the same optimum.
  EXPECT_TRUE(Contains(dir.Read("out.log00.log"), "Score after final optimization: -5685.38"));
}

// Lengths a search left in a cluster of nearly identical sequences (a cherry branch long, the
// tips below and beside it at the floor) are an optimum of their own that rounds of one
// branch at a time never leave: they stopped at -524.1860. PhyML from lengths of 0.01 reaches
// -524.11613 (data_files/modelopt/README.md); 0.002 is allowed because PhyML takes the C-T rate
// to its cap of 10000 where the rates here stop at 999.9 (ORMEL from lengths of 0.01:
// -524.1172).
TEST(FinalOptimization, LeavesTheOptimumOfLengthsStuckAtTheFloor) {
  const FixedTreeDir dir(kSearchMaster, "batrabv18.phy", "batrabv18.search.tree");
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  EXPECT_TRUE(Contains(output, "\t15 branches at the floor lengthened to 0.010526: -")) << output;
  EXPECT_NEAR(PrintedFinalScore(output), -524.11613, 0.002) << output;
  EXPECT_TRUE(Contains(dir.Read("out.log00.log"), "Score after final optimization: -524.11"));
}

// From lengths of 0.01 the rounds reach the optimum at once; the second start from the floor
// branches lengthened ends no higher, and the first optimum is what remains, to the digit.
TEST(FinalOptimization, KeepsTheFirstOptimumWhenTheSecondStartEndsNoHigher) {
  const FixedTreeDir dir(kSearchMaster, "batrabv18.phy", "batrabv18.flat.tree");
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(output, match,
      std::regex(R"(\tround [0-9]+ (-[0-9.]+) [^\n]*\n\t[0-9]+ branches at the floor lengthened)")))
      << output;
  const std::string first = match[1].str();
  EXPECT_TRUE(
      Contains(output, "\tthe lengths before are kept: " + first + "\nFinal score = " + first))
      << output;
}

// finalmodelopt = 0: the branch-length passes of halving precision alone, with the model
// values exactly as the starting file and the data left them.
TEST(FinalOptimization, SwitchedOffLeavesTheModelAndRunsTheBranchPasses) {
  Entries master = kSearchMaster;
  master.emplace_back("finalmodelopt", "0");
  const FixedTreeDir dir(master);
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  EXPECT_TRUE(Contains(output, "Performing final branch optimization...\n\tpass 1 -")) << output;
  for (int pass = 1; pass <= 9; ++pass)
    EXPECT_TRUE(Contains(output, "\tpass " + std::to_string(pass) + " -")) << pass;
  EXPECT_FALSE(Contains(output, "round"));
  const std::string model = ModelComment(dir.Read("out.best.tre"));
  EXPECT_TRUE(Contains(model, "r 1 4 1 1 4 b ")) << model;
  EXPECT_TRUE(Contains(model, " a 0.5 p ")) << model;
  EXPECT_LT(PrintedFinalScore(output), -5685.38761932 - 1.0);
}

// Every replicate of a bootstrap run ends with its own rounds.
TEST(FinalOptimization, RunsAfterEveryBootstrapReplicate) {
  const FixedTreeDir dir(With(kSearchMaster, "bootstrapreps", "2"));
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  const size_t first = output.find("Performing final model and branch optimization...");
  ASSERT_NE(first, std::string::npos) << output;
  const size_t second = output.find("Performing final model and branch optimization...", first + 1);
  ASSERT_NE(second, std::string::npos) << output;
  EXPECT_LT(output.find("finished with bootstrap rep 1"), second);
  EXPECT_NE(output.find("finished with bootstrap rep 2", second), std::string::npos);
}

}  // namespace
