/*
 * Runs ReadStartingConditions on small text files and checks what comes out: the values in the
 * Model, the tree, the console text, or the message of the exception. ReadText writes its content
 * to a scratch file and hands the path to Read, and ErrorOf wraps ReadText to turn an
 * ErrorException into a string. Read builds the Model from context.modelSpec only when there is
 * none, so a test that wants other settings must assign the specification before it reads. Tables
 * of values, line indices, round trips and messages go through the same helpers as parameterised
 * suites.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/ErrorException.h"
#include "data/HKYData.h"
#include "likelihood/CondLikePool.h"
#include "model/ModelFixture.h"
#include "model/ModelOutput.h"
#include "search/SearchContext.h"
#include "search/StartingConditions.h"
#include "support/RunProgram.h"
#include "tree/Constraint.h"
#include "tree/Tree.h"
#include "tree/TreeFixture.h"

namespace {

std::string Fixture(const std::string& name) {
  return std::string(TEST_DATA_DIR) + "/startcond/" + name;
}

// Four taxa named so that trees may use numbers or names; a pool with room for two trees.
class StartingConditionsTest : public ModelTestBase {
 protected:
  void SetUp() override {
    ModelTestBase::SetUp();
    // WithoutATreeTheRandomTreeOfTheSeedIsBuilt sets this same seed again to rebuild the random
    // tree, so the two numbers must stay equal.
    context.moves.random.SetSeed(12345);
    data = MakeTaxa({"human", "chimp", "gorilla", "orang"});
    pool.Build(4, 1, 4, 2, 8, 0);
    // The log prints into this stream, so tests can compare its text as a whole and change its
    // number format.
    MessageLog::Instance().SetConsole(&console);
  }
  void TearDown() override {
    // `tree` starts out null, and a read that throws may leave it so.
    if (tree != nullptr) pool.ReturnAllHolders(*tree);
    ModelTestBase::TearDown();
  }

  // A second call reuses the Model of the first, values included, unless the test resets `model`.
  // `tree` goes in as the unique_ptr itself, which lets the reader replace the tree of an earlier
  // call.
  StartingConditions Read(const std::string& path, int line = 0, bool restart = false) {
    if (model == nullptr) model = std::make_unique<Model>(context.modelSpec);
    return ReadStartingConditions(context, *model, tree, *data, path, line, restart);
  }
  // Writes `content` to a scratch file and reads it.
  StartingConditions ReadText(const std::string& content, int line = 0, bool restart = false) {
    scratch.Write("start.txt", content);
    return Read(scratch.File("start.txt"), line, restart);
  }
  // The message of the ErrorException reading raises, "" when it succeeds.
  std::string ErrorOf(const std::string& content, int line = 0, bool restart = false) {
    // An exception of another type is not caught and fails the running test, which
    // RandomBytesNeverEscapeTheErrorMessage relies on.
    try {
      ReadText(content, line, restart);
    } catch (const ErrorException& e) {
      return e.Message();
    }
    return "";
  }
  std::string Topology() const { return tree->MakeTopologyString(); }

  std::unique_ptr<HKYData> data;
  SearchContext context;
  // A reference into `context`, so `context` has to be declared first. Likewise `tree` comes after
  // `model`: members are destroyed in reverse order, and the tree, whose `mod` points at the
  // model, goes first.
  CondLikePool& pool = context.likelihood.pool;
  std::unique_ptr<Model> model;
  std::unique_ptr<Tree> tree;
  std::ostringstream console;
  ScratchDir scratch;
};

TEST_F(StartingConditionsTest, TreeAloneKeepsTheDefaultModelAndSaysSo) {
  const std::string path = Fixture("tree_only.txt");
  const StartingConditions got = Read(path);
  EXPECT_FALSE(got.modelFound);
  EXPECT_TRUE(got.treeFound);
  EXPECT_EQ(Topology(), "(1,(2,3),4);");
  EXPECT_EQ(tree->mod, model.get());
  // An index of 0 or more shows that reading has already given the root a holder from the pool.
  EXPECT_GE(tree->root->claIndexDown, 0);
  // Five rates are printed, not six: the sixth is the 1 that the others are relative to.
  EXPECT_EQ(console.str(), "Obtained starting tree from file " + path +
                               "\nNo starting model found in " + path +
                               "\nUsing default parameter values:\n r 1 4 1 1 4 b 0.25 0.25 0.25 "
                               "0.25 a 0.5 p 0.2 \n\n");
}

TEST_F(StartingConditionsTest, FullLineSetsEveryGroupAndTheTree) {
  const std::string path = Fixture("full.txt");
  MessageLog::Instance().OpenLogFile(scratch.File("screen.log"));
  const StartingConditions got = Read(path);
  // Closed before screen.log is read back below, so that no buffered text is missing from the
  // comparison.
  MessageLog::Instance().CloseLogFile();
  EXPECT_TRUE(got.modelFound);
  EXPECT_TRUE(got.treeFound);
  const double rates[6] = {1, 4, 1, 1, 4, 1}, freqs[4] = {0.3, 0.2, 0.2, 0.3};
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(model->Rate(i), rates[i]) << i;
  // A tolerance is needed because the last frequency is worked out as 1 - 0.3 - 0.2 - 0.2, which
  // may differ from 0.3 in its last bits.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(model->StateFreq(i), freqs[i], 1e-15) << i;
  EXPECT_DOUBLE_EQ(model->Alpha(), 0.5);
  EXPECT_DOUBLE_EQ(model->PropInvar(), 0.1);
  const ModelSpecification& found = context.modelSpec;
  EXPECT_TRUE(found.gotRmatFromFile && found.gotStateFreqsFromFile && found.gotAlphaFromFile &&
              found.gotPinvFromFile);
  EXPECT_FALSE(found.gotFlexFromFile);
  EXPECT_EQ(Topology(), "(1,2,(3,4));");
  const std::string expected = "Obtained starting tree from file " + path +
                               "\nObtained starting model from file " + path +
                               ":\n r 1 4 1 1 4 b 0.3 0.2 0.2 0.3 a 0.5 p 0.1 \n\n";
  EXPECT_EQ(console.str(), expected);
  // The screen log repeats the console, model string included.
  EXPECT_EQ(scratch.Read("screen.log"), expected);
}

TEST_F(StartingConditionsTest, ModelStringIsPrintedInTheConsoleFormat) {
  // The model string takes its format from the console stream: with two fixed digits, a rate of 4
  // becomes 4.00 and an alpha of 0.5 becomes 0.50.
  console << std::fixed << std::setprecision(2);
  ReadText("(1,2,(3,4));");
  EXPECT_NE(
      console.str().find(" r 1.00 4.00 1.00 1.00 4.00 b 0.25 0.25 0.25 0.25 a 0.50 p 0.20 \n"),
      std::string::npos)
      << console.str();
}

TEST_F(StartingConditionsTest, WithoutATreeTheRandomTreeOfTheSeedIsBuilt) {
  // Index 0 selects "a 0.7" alone. The tree stands on the next line, index 1, and so does not
  // count as found.
  const StartingConditions got = ReadText("a 0.7\n(1,2,(3,4));\n");
  EXPECT_TRUE(got.modelFound);
  EXPECT_FALSE(got.treeFound);
  EXPECT_DOUBLE_EQ(model->Alpha(), 0.7);
  EXPECT_EQ(tree->mod, model.get());
  EXPECT_GE(tree->root->claIndexDown, 0);
  const std::string path = scratch.File("start.txt");
  EXPECT_EQ(console.str().substr(0, console.str().find(" r ")),
      "No starting tree found in file " + path +
          ", creating random tree\nObtained starting model from file " + path + ":\n");
  // With the seed set back, a tree built directly must match the one from reading. It would differ
  // if reading drew a random number before it built the tree, or ignored the constraints.
  context.moves.random.SetSeed(12345);
  Tree direct(*data);
  direct.BuildRandomTree(context.moves.random, context.moves.constraints);
  EXPECT_EQ(Topology(), direct.MakeTopologyString());
}

TEST_F(StartingConditionsTest, EmptyFileGivesRandomTreeAndDefaults) {
  // A file without a single line is no error under the default settings. With a fixed parameter it
  // is one, as the FixedPinvMissing row of LineErrors shows.
  const StartingConditions got = ReadText("");
  EXPECT_FALSE(got.modelFound);
  EXPECT_FALSE(got.treeFound);
  EXPECT_EQ(tree->numTipsAdded, 4);
  EXPECT_NE(console.str().find("\nNo starting model found in "), std::string::npos);
}

// Which values a line gives, under which settings.
struct ValuesCase {
  const char* name;
  ModelSettings settings;
  const char* line;
  // Relative to the sixth rate, which the test expects to be exactly 1.
  double rates[5];
  double freqs[4];
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the struct. Without it, a failure would show the parameter as raw bytes.
void PrintTo(const ValuesCase& c, std::ostream* out) { *out << c.name; }

class LineValues : public StartingConditionsTest,
                   public ::testing::WithParamInterface<ValuesCase> {};

TEST_P(LineValues, ReachTheModel) {
  context.modelSpec = Specify(GetParam().settings);
  ReadText(GetParam().line);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(model->Rate(i), GetParam().rates[i], 1e-15) << i;
  EXPECT_EQ(model->Rate(5), 1.0);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(model->StateFreq(i), GetParam().freqs[i], 1e-15) << i;
}

// The last frequency is what the first three leave over: 0.1, 0.2 and 0.3 give 0.4, whether the
// fourth value is absent or written as 0.9. In SixthRateScales the division by 2 turns 2 8 2 2 8
// into 1 4 1 1 4. Rows without a tree still succeed, since a random one is built. Upper-case R and
// B are accepted, while F and N are refused in LineErrors.
INSTANTIATE_TEST_SUITE_P(Lines, LineValues,
    ::testing::Values(ValuesCase{"SixthRateOfOne", {}, "r 1 2 3 4 5 1 (1,2,(3,4));",
                          {1, 2, 3, 4, 5}, {0.25, 0.25, 0.25, 0.25}},
        // Relative rates are relative: a G-T value scales the other five.
        ValuesCase{
            "SixthRateScales", {}, "r 2 8 2 2 8 2", {1, 4, 1, 1, 4}, {0.25, 0.25, 0.25, 0.25}},
        ValuesCase{"FourthFrequencySkipped", {}, "b 0.1 0.2 0.3 0.9 (1,2,(3,4));", {1, 4, 1, 1, 4},
            {0.1, 0.2, 0.3, 0.4}},
        ValuesCase{"UpperCaseLettersAndGluedValues", {}, "R1 2 3 4 5 B.1 .2 .3", {1, 2, 3, 4, 5},
            {0.1, 0.2, 0.3, 0.4}},
        ValuesCase{"ExponentsAndStrayCharacters", {}, "r 1e0 4 1 1 4 ; n b 2.5e-1 0.25 0.25 ,",
            {1, 4, 1, 1, 4}, {0.25, 0.25, 0.25, 0.25}},
        ValuesCase{"TwoRates", {"estimate", "2rate", "estimate", "gamma", 4}, "r 1 6 1 1 6",
            {1, 6, 1, 1, 6}, {0.25, 0.25, 0.25, 0.25}},
        ValuesCase{"FixedRatesGiven", {"estimate", "fixed", "estimate", "gamma", 4}, "r 1 2 3 4 5",
            {1, 2, 3, 4, 5}, {0.25, 0.25, 0.25, 0.25}},
        ValuesCase{"FixedFrequenciesGiven", {"fixed", "6rate", "estimate", "gamma", 4},
            "b 0.4 0.3 0.2", {1, 4, 1, 1, 4}, {0.4, 0.3, 0.2, 0.1}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(StartingConditionsTest, FlexRatesAfterAnotherLetterAreNormalised) {
  context.modelSpec = Specify({"estimate", "6rate", "none", "flex", 2});
  // The pairs are rate, then proportion: (1, 1) and (3, 1). The proportions sum to 2, so each
  // becomes 0.5. The mean rate is then 0.5 * 1 + 0.5 * 3 = 2, and dividing by it turns the rates 1
  // and 3 into 0.5 and 1.5.
  ReadText("r 1 4 1 1 4 f 1 1 3 1 (1,2,(3,4));");
  EXPECT_TRUE(context.modelSpec.gotFlexFromFile);
  EXPECT_DOUBLE_EQ(model->RateProbs()[0], 0.5);
  EXPECT_DOUBLE_EQ(model->RateProbs()[1], 0.5);
  EXPECT_DOUBLE_EQ(model->RateMults()[0], 0.5);
  EXPECT_DOUBLE_EQ(model->RateMults()[1], 1.5);
}

TEST_F(StartingConditionsTest, LettersInTheTreeMeanTaxonNames) {
  Read(Fixture("names.txt"));
  // MakeTopologyString writes taxon numbers even when the file used names, so the expected text
  // has the same form as in the other tests.
  EXPECT_EQ(Topology(), "(1,2,(3,4));");
  EXPECT_DOUBLE_EQ(tree->Node(2)->dlen, 1e-05);
}

TEST_F(StartingConditionsTest, ExponentsInBranchLengthsKeepTaxonNumbers) {
  // Letters in a tree mean taxon names, so the "e" of 1e-05 and the "E" of 2E-3 must not count as
  // such. Otherwise 1 to 4 would be looked up as names.
  ReadText("(1:0.1,2:1e-05,(3:2E-3,4):0.2);");
  EXPECT_DOUBLE_EQ(tree->Node(2)->dlen, 1e-05);
  EXPECT_DOUBLE_EQ(tree->Node(3)->dlen, 2e-3);
}

TEST_F(StartingConditionsTest, ByteOrderMarkAndWindowsLineEndsAreText) {
  // The literal is split after \xBF on purpose: a hex escape takes in as many hex digits as
  // follow, and the "a" of the model line is one.
  ReadText(
      "\xEF\xBB\xBF"
      "a 1.25 (1,3,(2,4));\r\n");
  EXPECT_DOUBLE_EQ(model->Alpha(), 1.25);
  EXPECT_EQ(Topology(), "(1,3,(2,4));");
}

// three_lines.txt: alpha 0.5, 1.5, 2.5 on lines 0, 1, 2, apart by blank lines and "\r\n".
struct LineCase {
  int index;
  double alpha;
  const char* topology;
};
void PrintTo(const LineCase& c, std::ostream* out) { *out << "line " << c.index; }

class LineIndex : public StartingConditionsTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineIndex, WrapsModuloTheNumberOfLines) {
  Read(Fixture("three_lines.txt"), GetParam().index);
  EXPECT_DOUBLE_EQ(model->Alpha(), GetParam().alpha);
  EXPECT_EQ(Topology(), GetParam().topology);
}

// With three lines the index is taken modulo 3: 3 gives 0, 5 gives 2 and 301 gives 1. Blank lines
// take no index, or 1 and 2 would not reach the second and third model.
INSTANTIATE_TEST_SUITE_P(Indices, LineIndex,
    ::testing::Values(LineCase{0, 0.5, "(1,2,(3,4));"}, LineCase{1, 1.5, "(1,3,(2,4));"},
        LineCase{2, 2.5, "(1,4,(2,3));"}, LineCase{3, 0.5, "(1,2,(3,4));"},
        LineCase{5, 2.5, "(1,4,(2,3));"}, LineCase{301, 1.5, "(1,3,(2,4));"}),
    [](const auto& row) { return "Line" + std::to_string(row.param.index); });

TEST_F(StartingConditionsTest, RestartSkipsTheHeaderAndPrintsNothing) {
  const std::string checkpoint =
      "12345\t7\t300\t2\t1\n"
      " r 1 4 1 1 4 b 0.25 0.25 0.25 0.25 a 0.5 p 0.2 (1:0.1,2:0.2,5(3:0.3,4:0.4):0.5);\n"
      " r 1 4 1 1 4 b 0.25 0.25 0.25 0.25 a 0.75 p 0.2 (1:0.1,3:0.2,5(2:0.3,4:0.4):0.5);\n";
  const StartingConditions got = ReadText(checkpoint, 1, true);
  EXPECT_TRUE(got.modelFound && got.treeFound);
  EXPECT_DOUBLE_EQ(model->Alpha(), 0.75);
  EXPECT_EQ(Topology(), "(1,3,(2,4));");
  EXPECT_EQ(console.str(), "");
  // Individual 2 wraps round to the header line, which has no tree.
  EXPECT_EQ(ErrorOf(checkpoint, 2, true),
      "No tree found on line 1 of starting model/tree file \"" + scratch.File("start.txt") + "\"!");
}

// A checkpoint holds the frequencies a search worked with, whose T need not be 1 - A - C - G
// to the last bit: the search goes on with T as written. Elsewhere, and for a T that is no
// rounding away, the fourth value is passed over.
TEST_F(StartingConditionsTest, ACheckpointKeepsTheLastBitsOfT) {
  const double a = 0.33241757830031415, c = 0.39076671078265462, g = 0.056902600802312145;
  // The subtractions must run in the same order as in the reader, because rounding depends on the
  // order and the comparison below is exact.
  const double left = 1.0 - a - c - g;
  // The closest double above `left`, so the two differ by a single step in the last place.
  const double nextT = std::nextafter(left, 1.0);
  struct Case {
    double t;
    bool checkpoint;
    double expected;
  };
  // The neighbouring value is kept in a checkpoint but replaced by the remainder in an ordinary
  // file. A value 1e-6 away is too far for rounding and is replaced even in a checkpoint.
  for (const Case& row :
      {Case{nextT, true, nextT}, Case{nextT, false, left}, Case{left + 1e-6, true, left}}) {
    char line[200];
    // Seventeen significant digits identify a double uniquely, so reading the text gives back the
    // very bits that the exact comparisons need. The "header" line is there for the restart to
    // skip.
    std::snprintf(line, sizeof line,
        "%sb %.17g %.17g %.17g %.17g (1:0.1,2:0.2,(3:0.3,4:0.4):0.5);\n",
        row.checkpoint ? "header\n " : "", a, c, g, row.t);
    // Read keeps an existing Model, so without this the frequencies of the previous row could hide
    // a value that was not set.
    model.reset();
    ReadText(line, 0, row.checkpoint);
    EXPECT_EQ(model->StateFreq(3), row.expected) << line;
    EXPECT_EQ(model->StateFreq(0), a);
  }
}

TEST_F(StartingConditionsTest, ReadingAgainGivesTheOldTreesHoldersBack) {
  ReadText("(1,2,(3,4));");
  const int free = pool.NumFreeHolders();
  EXPECT_EQ(free, pool.NumHolders() - 3 * 2);  // the root and one internal node
  // Four taxa need the same six holders whatever the topology. An unchanged free count thus means
  // that the replaced tree gave its six back; a leak would lower the count by 6 with each read.
  // The last read, which finds no tree, checks the same for a random one.
  ReadText("(1,3,(2,4));");
  EXPECT_EQ(pool.NumFreeHolders(), free);
  ReadText("a 0.5");
  EXPECT_EQ(pool.NumFreeHolders(), free);
}

// A model written by OutputModel with a tree in checkpoint form reads back as it was.
struct RoundTripCase {
  const char* name;
  ModelSettings settings;
  const char* line;
};
void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }

class RoundTrip : public StartingConditionsTest,
                  public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTrip, GivesTheSameValuesAndTree) {
  context.modelSpec = Specify(GetParam().settings);
  ReadText(GetParam().line);
  std::ostringstream written;
  // Sets the ten significant digits on which the tolerances below are based.
  written << std::setprecision(10);
  OutputModel(*model, written);
  std::string newick;
  tree->MakeNewick(tree->root, newick, true, true, true);
  written << newick << ";\n";

  // Moving leaves `model` and `tree` null, so the next read builds both afresh and cannot pass by
  // finding old values. Both trees then hold their likelihood holders at once, which is why the
  // pool has room for two.
  const std::unique_ptr<Model> first = std::move(model);
  std::unique_ptr<Tree> firstTree = std::move(tree);
  ReadText("header\n" + written.str(), 0, true);
  // Ten significant digits are what a checkpoint keeps.
  for (int i = 0; i < 6; ++i)
    EXPECT_NEAR(model->Rate(i), first->Rate(i), 1e-9 * first->Rate(i)) << i;
  // Ten significant digits of a number below 1 are off by less than 1e-10, so a fixed bound will
  // do. Rates may exceed 1 and are compared relative to their size.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(model->StateFreq(i), first->StateFreq(i), 1e-10) << i;
  for (int c = 0; c < model->NRateCats(); ++c) {
    EXPECT_NEAR(model->RateMults()[c], first->RateMults()[c], 1e-9) << c;
    EXPECT_NEAR(model->RateProbs()[c], first->RateProbs()[c], 1e-9) << c;
  }
  // Alpha belongs to gamma categories only: a line that gives one under flex or without
  // heterogeneity is refused, as LineErrors shows.
  if (model->NRateCats() > 1 && !context.modelSpec.flexRates) {
    EXPECT_NEAR(model->Alpha(), first->Alpha(), 1e-9);
  }
  EXPECT_NEAR(model->PropInvar(), first->PropInvar(), 1e-10);
  std::string again;
  tree->MakeNewick(tree->root, again, true, true, true);
  EXPECT_EQ(again, newick);
  // TearDown returns the holders of `tree` only, so those of the first tree have to go back here.
  pool.ReturnAllHolders(*firstTree);
}

// Some values have more digits than are written: 1.23456789012 comes back as 1.23456789, off by
// about 1.2e-10 and within the relative bound of 1e-9. The Flex pairs have a mean rate of 0.2 *
// 0.3 + 1.1 * 0.5 + 2.3 * 0.2 = 1.07, so the first read rescales them and the second must leave
// them as they are.
INSTANTIATE_TEST_SUITE_P(Kinds, RoundTrip,
    ::testing::Values(
        RoundTripCase{"SixRatesGammaInvariable", {},
            "r 1.23456789012 4.5 0.3333333333333 1.1 3.9 b 0.31 0.19 0.2345678901234 a 0.4321 p "
            "0.1234567 (1:0.012345678901,2:0.2,(3:0.3,4:1e-08):0.123456789);"},
        RoundTripCase{"TwoRatesNoInvariable", {"estimate", "2rate", "none", "gamma", 5},
            "r 1 7.654321 1 1 7.654321 b 0.4 0.1 0.3 a 3.21 (1,3,(2,4));"},
        RoundTripCase{"OneRateEqualNoHeterogeneity", {"equal", "1rate", "estimate", "none", 1},
            "p 0.05 (1,4,(2,3));"},
        RoundTripCase{"Flex", {"estimate", "6rate", "none", "flex", 3},
            "f 0.2 0.3 1.1 0.5 2.3 0.2 (1,2,(3,4));"},
        // The model string leaves out a proportion of 0, which then must not read back as
        // the starting value.
        RoundTripCase{"InvariableAtZero", {}, "a 0.4 p 0 (1,2,(3,4));"}),
    [](const auto& row) { return std::string(row.param.name); });

// Every message a starting-conditions line can end in; FILE stands for the file's path.
struct ErrorCase {
  const char* name;
  ModelSettings settings;
  // A std::string, unlike the other texts, because the ZeroByte row holds a '\0' at which a C
  // string would end.
  std::string content;
  const char* expected;
  bool restart = false;
};
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class LineErrors : public StartingConditionsTest,
                   public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(LineErrors, EndInTheirMessage) {
  context.modelSpec = Specify(GetParam().settings);
  std::string expected = GetParam().expected;
  // Only the first FILE is replaced, so a message may name the path once. Messages without it are
  // compared as they stand.
  const size_t at = expected.find("FILE");
  if (at != std::string::npos) expected.replace(at, 4, scratch.File("start.txt"));
  EXPECT_EQ(ErrorOf(GetParam().content, 0, GetParam().restart), expected);
}

// Two categories, so a complete "f" item has four numbers.
constexpr ModelSettings kFlex{"estimate", "6rate", "none", "flex", 2};
constexpr const char* kRatesProblem =
    "Problem reading rate matrix parameters in file FILE!\nExamine file and check manual for "
    "format.\n";
constexpr const char* kFreqsProblem =
    "Problem reading base frequency parameters in file FILE!\nExamine file and check manual for "
    "format.\n";
constexpr const char* kAlphaProblem =
    "Problem reading alpha parameter in file FILE!\nExamine file and check manual for format.\n";
constexpr const char* kPinvProblem =
    "Problem reading proportion of invariant sites parameter in file FILE!\nExamine file and "
    "check manual for format.\n";
// For an unknown letter after a valid item. When the first letter of the line is unknown, the
// message quotes the letter and does not name the file.
constexpr const char* kUnknownInFile =
    "Unknown model parameter specification in file FILE!\nExamine file and check manual for "
    "format.\n";
constexpr const char* kFlexProblem =
    "Problem with flex rates specification in starting condition file";

INSTANTIATE_TEST_SUITE_P(Messages, LineErrors,
    ::testing::Values(
        ErrorCase{"NexusWithoutEnd", {}, "#NEXUS\nbegin trees;\n",
            "The TREES block of FILE ends without \"end;\"!"},
        ErrorCase{"NexusWithoutTree", {}, "#NEXUS\nbegin trees;\nend;\n",
            "No tree found in the Nexus file FILE!"},
        ErrorCase{"HashLineThatIsNotNexus", {}, "#PHYLIP\n(1,2,(3,4));\n",
            "The starting-conditions file FILE starts with \"#\" but not with \"#NEXUS\": it is "
            "neither a Nexus tree file nor a model line and/or Newick tree.  See manual for "
            "starting tree/model format."},
        ErrorCase{"UpperCaseFFirst", kFlex, "F 1 0.5 1 0.5",
            "Unknown model parameter specification! \"F\""},
        ErrorCase{"UpperCaseNFirst", {}, "N (1,2,(3,4));",
            "Unknown model parameter specification! \"N\""},
        ErrorCase{
            "OtherLetterFirst", {}, "1 . x 0.5", "Unknown model parameter specification! \"x\""},
        ErrorCase{"RatesTruncated", {}, "r 1 4 1 1\n4 (1,2,(3,4));", kRatesProblem},
        ErrorCase{"RateWithLetter", {}, "r 1 4 1 x 4", kRatesProblem},
        ErrorCase{"RateFollowedByTree", {}, "r 1 4 1 1 4(1,2,(3,4));", kRatesProblem},
        ErrorCase{"SixthRateZero", {}, "r 1 4 1 1 4 0", kRatesProblem},
        ErrorCase{"FrequenciesTruncated", {}, "b 0.3 0.2", kFreqsProblem},
        ErrorCase{
            "FourthFrequencyFollowedByTree", {}, "b 0.3 0.2 0.2 0.3(1,2,(3,4));", kFreqsProblem},
        ErrorCase{"NegativeAlpha", {}, "a -0.5", kAlphaProblem},
        ErrorCase{"AlphaFollowedByTree", {}, "a 0.5(1,2,(3,4));", kAlphaProblem},
        ErrorCase{"AlphaWithDecimalComma", {}, "a 0,5 (1,2,(3,4));", kAlphaProblem},
        ErrorCase{"PinvMissing", {}, "a 0.5 p", kPinvProblem},
        ErrorCase{"LaterUnknownLetter", {}, "a 0.5 x 1", kUnknownInFile},
        ErrorCase{"LaterUpperCaseN", {}, "a 0.5 N", kUnknownInFile},
        ErrorCase{"AlphaUnderFlex", kFlex, "a 0.5",
            "Config file specifies ratehetmodel = flex, but starting model contains alpha!\n"},
        ErrorCase{"FlexWordWithLetter", kFlex, "f 1 0.5 x 0.5", kFlexProblem},
        ErrorCase{"FlexTruncated", kFlex, "f 1 0.5 1.5", kFlexProblem},
        ErrorCase{"FlexProportionsZero", kFlex, "f 1 0 2 0", kFlexProblem},
        ErrorCase{"FlexUnderGamma", {}, "r 1 4 1 1 4 f 1 0.5 1 0.5 1 0.5 1 0.5",
            "Config file specifies ratehetmodel = gamma, but starting model contains flex "
            "rates!\n"},
        ErrorCase{"UnequalRatesUnderOneRate", {"estimate", "1rate", "estimate", "gamma", 4},
            "r 1 4 1 1 4 b 0.3 0.2 0.2 a 0.5 p 0.1 (1,2,(3,4));",
            "Config file specifies ratematrix = 1rate, but starting model has nonequal rates!\n"},
        ErrorCase{"AlphaWithoutHeterogeneity", {"estimate", "6rate", "estimate", "none", 1},
            "a 0.5",
            "Config file specifies ratehetmodel = none, but starting model contains alpha!\n"},
        ErrorCase{"FixedRatesMissing", {"estimate", "fixed", "estimate", "gamma", 4},
            "b 0.3 0.2 0.2 (1,2,(3,4));",
            "ratematrix = fixed in conf file, but parameter values not found in FILE."},
        ErrorCase{"FixedFrequenciesMissing", {"fixed", "6rate", "estimate", "gamma", 4},
            "(1,2,(3,4));",
            "statefrequencies = fixed in conf file, but parameter values not found in FILE."},
        ErrorCase{"FixedAlphaMissing", {"estimate", "6rate", "estimate", "gammafixed", 4},
            "r 1 4 1 1 4",
            "ratehetmodel = gammafixed in conf file, but no parameter value for alpha found in "
            "FILE."},
        ErrorCase{"FixedPinvMissing", {"estimate", "6rate", "fixed", "gamma", 4}, "",
            "invariantsites = fixed in conf file, but no parameter value found in FILE."},
        ErrorCase{"EverythingFixedNamesTheRatesFirst", {"fixed", "fixed", "fixed", "gammafixed", 4},
            "a 0.5 p 0.1",
            "ratematrix = fixed in conf file, but parameter values not found in FILE."},
        ErrorCase{"CheckpointLineWithoutTree", {}, "header\n r 1 4 1 1 4 b 0.25 0.25 0.25 0.25 \n",
            "No tree found on line 2 of starting model/tree file \"FILE\"!", true},
        ErrorCase{"ZeroByte", {}, std::string("a 0.5\n") + '\0' + "(1,2,(3,4));",
            "starting model/tree file \"FILE\" holds binary data, not text!"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(StartingConditionsTest, ATreeFromTheFileMustMeetEveryConstraint) {
  // "**.." groups taxa 1 and 2 against 3 and 4, and `true` demands that split. "*.*." groups 1 and
  // 3, and `false` forbids it. The tree (1,2,(3,4)) satisfies both constraints, while (1,3,(2,4))
  // breaks either one.
  Constraint together{Bipartition::FromString("**..", 4), true};
  Constraint apart{Bipartition::FromString("*.*.", 4), false};
  together.split.Standardize();
  apart.split.Standardize();
  context.moves.constraints.Replace({together});
  EXPECT_EQ(ErrorOf("(1,2,(3,4));"), "");
  EXPECT_EQ(ErrorOf("(1,3,(2,4));"), "Starting tree not compatible with constraint number 1!!!");
  // Replace drops `together`, so this constraint is again number 1 in the message.
  context.moves.constraints.Replace({apart});
  EXPECT_EQ(ErrorOf("(1,2,(3,4));"), "");
  EXPECT_EQ(ErrorOf("(1,3,(2,4));"), "Starting tree not compatible with constraint number 1!!!");
  // Without a tree in the file the random tree honours the constraint.
  context.moves.constraints.Replace({together});
  // Four taxa have three unrooted topologies, and just one contains this split. An unconstrained
  // draw would miss it about two times in three, so twenty seeds in a row cannot realistically
  // pass by luck.
  for (int seed = 1; seed <= 20; ++seed) {
    context.moves.random.SetSeed(seed);
    ASSERT_EQ(ErrorOf("a 0.5"), "");
    EXPECT_TRUE(ContainsSplit(*tree, together.split)) << Topology();
  }
}

TEST_F(StartingConditionsTest, FilesThatCannotBeReadAreNamed) {
  const std::string missing = scratch.File("missing.txt");
  try {
    Read(missing);
    // Without this line a read that raises nothing would let the test pass.
    ADD_FAILURE() << "a missing file was read";
  } catch (const ErrorException& e) {
    EXPECT_EQ(
        std::string(e.Message()), "starting model/tree file \"" + missing + "\" does not exist!");
  }
  try {
    // The folder exists but is no readable file, so its message differs from the one for a missing
    // path.
    Read(scratch.Path());
    ADD_FAILURE() << "a folder was read";
  } catch (const ErrorException& e) {
    EXPECT_EQ(std::string(e.Message()),
        "starting model/tree file \"" + scratch.Path() + "\" could not be opened!");
  }
  try {
    Read(Fixture("binary.gz"));
    ADD_FAILURE() << "a binary file was read";
  } catch (const ErrorException& e) {
    EXPECT_EQ(std::string(e.Message()),
        "starting model/tree file \"" + Fixture("binary.gz") + "\" holds binary data, not text!");
  }
}

TEST_F(StartingConditionsTest, HugeLinesAreReadOrRefusedWithAMessage) {
  // Spaces are plain separators in any number, so the tree behind five million of them must still
  // be found.
  EXPECT_EQ(ErrorOf("a 0.5 " + std::string(5000000, ' ') + "(1,2,(3,4));"), "");
  EXPECT_EQ(Topology(), "(1,2,(3,4));");
  // A taxon number and a rate of five million digits fit no numeric type. Only the presence of a
  // message is checked, not its wording.
  EXPECT_NE(ErrorOf("(" + std::string(5000000, '1') + ",2,(3,4));"), "");
  EXPECT_NE(ErrorOf("r " + std::string(5000000, '9') + " 4 1 1 4"), "");
}

// Lines of random bytes, without the zero byte that marks binary data: read, or refused with
// an ErrorException, never anything else.
TEST_F(StartingConditionsTest, RandomBytesNeverEscapeTheErrorMessage) {
  // The standard fixes the sequence of mt19937 for a given seed, so a failing line comes up again
  // on the next run.
  std::mt19937 generator(20240611);
  // Letters, digits and signs that occur in model lines and trees, so that some of the lines get
  // past the first check.
  const std::string alphabet = "rbapfn()0123456789.,:; \t\r\ne-E#xAPRBF";
  int read = 0;
  for (int trial = 0; trial < 300; ++trial) {
    std::string text;
    const size_t length = generator() % 60;
    // Even trials draw from the alphabet, odd ones any byte from 1 to 255. A length of 0 can occur
    // and gives an empty file.
    for (size_t i = 0; i < length; ++i)
      text += trial % 2 == 0 ? alphabet[generator() % alphabet.size()]
                             : static_cast<char>(1 + generator() % 255);
    // The settings change between trials, and a Model kept from the last one would have been built
    // from another specification.
    model.reset();
    context.modelSpec = Specify(trial % 3 == 0 ? kFlex : ModelSettings{});
    if (ErrorOf(text, static_cast<int>(generator() % 4), trial % 5 == 0).empty()) {
      ++read;
      // Four tips, the root and one internal node, whether the tree was read or built at random.
      EXPECT_EQ(tree->numNodesTotal, 6) << text;
    }
  }
  // If all lines were refused, the check on the tree would never have run.
  EXPECT_GT(read, 0);
}

}  // namespace
