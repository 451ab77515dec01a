/*
 * Checks how user settings for a nucleotide model become a specification: which flags and counts
 * they set, which combinations are refused with which exact message, and what text the finished
 * specification reports about itself. Settings go through the fixture's Specify, which either
 * gives back a ModelSpecification or ends in an ErrorException. Plain tests read the flags, while
 * two parameterised suites run tables of refused settings and of expected reports. The brace lists
 * fill ModelSettings in the order state frequencies, rate matrix, invariant proportion, rate
 * heterogeneity, number of categories.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/ErrorException.h"
#include "base/MessageLog.h"
#include "model/ModelFixture.h"
#include "model/ModelSpecification.h"
#include "support/RunProgram.h"
#include "support/Settings.h"

namespace {

class ModelSpecificationTest : public ModelTestBase {};

TEST_F(ModelSpecificationTest, DefaultSettingsGiveSixRatesEstimatedFrequenciesGammaAndInvariants) {
  // An empty brace list keeps the default member values of ModelSettings, so this test pins those
  // defaults.
  const ModelSpecification spec = Specify({});
  EXPECT_EQ(spec.nstates, 4);
  EXPECT_EQ(spec.nst, 6);
  EXPECT_EQ(spec.numRateCats, 4);
  // Estimation has no flag of its own: frequencies count as estimated when all three flags are
  // clear, so a single set flag breaks the expectation.
  EXPECT_FALSE(spec.equalStateFreqs || spec.empiricalStateFreqs || spec.fixStateFreqs);
  EXPECT_FALSE(spec.fixRelativeRates || spec.flexRates || spec.fixAlpha || spec.fixInvariantSites);
  EXPECT_TRUE(spec.includeInvariantSites);
}

TEST_F(ModelSpecificationTest, EachFrequencySettingSetsItsThreeFlags) {
  struct Row {
    const char* value;
    bool equal, empirical, fixed;
  };
  // The flags overlap. Equal and empirical frequencies are also marked fixed, so fixStateFreqs
  // alone separates "estimate" from the other three values.
  for (const Row& row : {Row{"equal", true, false, true}, Row{"estimate", false, false, false},
           Row{"empirical", false, true, true}, Row{"fixed", false, false, true}}) {
    ModelSettings settings;
    settings.statefrequencies = row.value;
    const ModelSpecification spec = Specify(settings);
    EXPECT_EQ(spec.equalStateFreqs, row.equal) << row.value;
    EXPECT_EQ(spec.empiricalStateFreqs, row.empirical) << row.value;
    EXPECT_EQ(spec.fixStateFreqs, row.fixed) << row.value;
  }
}

TEST_F(ModelSpecificationTest, FixedRateMatrixStaysSixRate) {
  ModelSettings settings;
  settings.ratematrix = "fixed";
  const ModelSpecification spec = Specify(settings);
  // A fixed matrix still has six separate rates; it differs from "6rate" through fixRelativeRates,
  // not through nst.
  EXPECT_EQ(spec.nst, 6);
  EXPECT_TRUE(spec.fixRelativeRates);
}

TEST_F(ModelSpecificationTest, AcceptsNoneWithOneCategoryAndFlexWithoutInvariants) {
  // One category goes with "none", and an estimated invariant proportion may still be combined
  // with it. The result is stored in the fixture's modelSpec so that it can be read after the
  // macro ends.
  EXPECT_NO_THROW(modelSpec = Specify({"estimate", "6rate", "estimate", "none", 1}));
  EXPECT_EQ(modelSpec.numRateCats, 1);
  EXPECT_NO_THROW(modelSpec = Specify({"estimate", "6rate", "none", "flex", 6}));
  EXPECT_TRUE(modelSpec.flexRates);
  EXPECT_EQ(modelSpec.numRateCats, 6);
}

struct BadSetting {
  const char* name;
  ModelSettings settings;
  const char* message;
};
// GoogleTest finds this overload by argument lookup and prints the row's name in its messages
// instead of the bytes of the struct.
void PrintTo(const BadSetting& c, std::ostream* out) { *out << c.name; }

class BadModelSettings : public ModelTestBase, public ::testing::WithParamInterface<BadSetting> {};

TEST_P(BadModelSettings, EndWithTheirMessage) {
  try {
    Specify(GetParam().settings);
    // FAIL records the failure and leaves the function without an ErrorException, so the handler
    // below cannot take an accepted setting for a refused one.
    FAIL() << "accepted";
  } catch (const ErrorException& e) {
    EXPECT_STREQ(e.Message(), GetParam().message);
  }
}

// Where a row breaks two rules, its message shows which check wins: -3 categories with "none"
// gives the minimum message, not the one about "none" with more than one category. The range 1 to
// 20 is probed from just outside, with 0 and 21.
INSTANTIATE_TEST_SUITE_P(Settings, BadModelSettings,
    ::testing::Values(
        BadSetting{"frequenciesAreCaseSensitive", {"Equal", "6rate", "estimate", "gamma", 4},
            "Unknown setting for statefrequencies: Equal"},
        BadSetting{"unknownMatrix", {"estimate", "3rate", "estimate", "gamma", 4},
            "Unknown setting for ratematrix: 3rate"},
        BadSetting{"unknownInvariants", {"estimate", "6rate", "some", "gamma", 4},
            "Unknown setting for proportioninvariant: some"},
        BadSetting{"unknownRateHet", {"estimate", "6rate", "estimate", "Gamma", 4},
            "Unknown setting for ratehetmodel: Gamma"},
        BadSetting{"flexWithInvariants", {"estimate", "6rate", "estimate", "flex", 4},
            "Sorry, invariant sites models cannot be used with the \"flex\" model of rate "
            "heterogeneity"},
        BadSetting{"noneWithFourCategories", {"estimate", "6rate", "estimate", "none", 4},
            "ratehetmodel set to \"none\", but numratecats is equal to 4!"},
        BadSetting{"flexWithOneCategory", {"estimate", "6rate", "none", "flex", 1},
            "ratehetmodel set to \"flex\", but numratecats is equal to 1!"},
        BadSetting{"gammafixedWithOneCategory", {"estimate", "6rate", "estimate", "gammafixed", 1},
            "ratehetmodel set to \"gammafixed\", but numratecats is equal to 1!"},
        BadSetting{"gammaWithOneCategory", {"estimate", "6rate", "estimate", "gamma", 1},
            "ratehetmodel set to \"gamma\", but numratecats is equal to 1!"},
        BadSetting{"zeroCategories", {"estimate", "6rate", "estimate", "gamma", 0},
            "1 is the minimum value for numratecats."},
        BadSetting{"negativeCategoriesWithNone", {"estimate", "6rate", "estimate", "none", -3},
            "1 is the minimum value for numratecats."},
        BadSetting{"beyondCapacity", {"estimate", "6rate", "estimate", "gamma", 21},
            "20 is the maximum value for numratecats."}),
    [](const auto& row) { return std::string(row.param.name); });

// One configuration with the pieces of report text that depend on it; the test supplies the labels
// around them.
struct ReportCase {
  const char* name;
  ModelSettings settings;
  const char* rateHetLines;  // what follows "\tRate Heterogeneity Model:\n"
  const char* matrix;
  const char* freqs;
};
void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class ModelReport : public ModelTestBase, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ModelReport, DescribesTheSpecification) {
  const ReportCase& c = GetParam();
  const ModelSpecification spec = Specify(c.settings);
  std::ostringstream console;
  // The report is written through the shared log, so the console must be redirected before
  // PrintModelReport runs.
  MessageLog::Instance().SetConsole(&console);
  spec.PrintModelReport();
  // The whole text is compared, including tabs and line ends. Since rateHetLines closes its own
  // last line, the final two line breaks stand for two empty lines.
  EXPECT_EQ(console.str(),
      std::string("\nMODEL REPORT:\n\tNumber of states = 4 (nucleotide data)\n") +
          "\tRelative Rate Matrix: " + c.matrix + "\n" + "\tEquilibrium State Frequencies: " +
          c.freqs + "\n" + "\tRate Heterogeneity Model:\n" + c.rateHetLines + "\n\n");
}

// The rows with "none" cover three wordings: no invariant sites, a fixed proportion and an
// estimated one. The name field becomes the test's suffix, so names must be unique and made of
// characters GoogleTest allows.
INSTANTIATE_TEST_SUITE_P(Configurations, ModelReport,
    ::testing::Values(ReportCase{"defaults", {},
                          "\t\t4 discrete gamma distributed rate cats, alpha param estimated\n"
                          "\t\twith an invariant (invariable) site category\n",
                          "6 rates", "estimated"},
        ReportCase{"twoRateEqualNoHeterogeneity", {"equal", "2rate", "none", "none", 1},
            "\t\tno rate heterogeneity\n", "2 rates (transition and transversion)",
            "equal (0.25, fixed)"},
        ReportCase{"oneRateEmpiricalFixedInvariants", {"empirical", "1rate", "fixed", "none", 1},
            "\t\tonly an invariant (invariable) site category,\n"
            "\t\tproportion specified by user (fixed)\n",
            "1 rate", "empirical values (fixed)"},
        ReportCase{"userMatrixUserFrequencies", {"fixed", "fixed", "estimate", "none", 1},
            "\t\tonly an invariant (invariable) site category,\n\t\tproportion estimated\n",
            "specified by user (fixed)", "specified by user (fixed)"},
        ReportCase{"fixedShapeWithoutInvariants", {"estimate", "6rate", "none", "gammafixed", 6},
            "\t\t6 discrete gamma distributed rate cats, alpha param specified by user (fixed)\n",
            "6 rates", "estimated"},
        ReportCase{"flex", {"estimate", "6rate", "none", "flex", 5},
            "\t\t5 FLEX rate categories, rate and proportion of each estimated\n", "6 rates",
            "estimated"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
