/*
 * Compares the text written for a model, character by character, with the expected strings. Two
 * writers are covered: OutputModel, which lists the parameter values on one line, and
 * OutputPaupBlock, which writes a PAUP block that loads a tree file and sets the same model. Each
 * table row goes from settings to a specification, then to a model whose values are changed by the
 * row's function, and last to a string stream. Two further tests set a number format on the stream
 * and expect both writers to keep to it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <sstream>
#include <string>

#include "model/ModelFixture.h"
#include "model/ModelOutput.h"

namespace {

class ModelOutput : public ModelTestBase {};

// An empty `settings` means the defaults of ModelSettings, and an empty `set` function keeps the
// values the model starts with. Spaces in `expected` count, including those at both ends.
struct ModelStringCase {
  const char* name;
  ModelSettings settings;
  std::function<void(Model&)> set;
  const char* expected;
};
void PrintTo(const ModelStringCase& c, std::ostream* out) { *out << c.name; }

// The fixture already derives from a test class, so only the parameter interface is added;
// TestWithParam would bring in a second test base.
class ModelString : public ModelOutput, public ::testing::WithParamInterface<ModelStringCase> {};

TEST_P(ModelString, ListsTheValuesTheModelHas) {
  modelSpec = Specify(GetParam().settings);
  Model model(modelSpec);
  GetParam().set(model);
  std::ostringstream out;
  OutputModel(model, out);
  EXPECT_EQ(out.str(), GetParam().expected);
}

// Every rate differs from its starting value (1 4 1 1 4), so one that is not stored or not written
// shows up. These fractions are exact in binary and print without rounding.
const double kRates[5] = {1.5, 4.25, 0.5, 1.25, 3.5};
// Three frequencies are given and the fourth is the rest: 1 - (0.375 + 0.125 + 0.25) = 0.25, which
// OutputModel writes as well.
const double kFreqs[3] = {0.375, 0.125, 0.25};

INSTANTIATE_TEST_SUITE_P(Kinds, ModelString,
    ::testing::Values(ModelStringCase{"GammaWithInvariableSites", {}, [](Model&) {},
                          " r 1 4 1 1 4 b 0.25 0.25 0.25 0.25 a 0.5 p 0.2 "},
        ModelStringCase{"SetValuesSixRates", {},
            [](Model& m) {
              m.SetRmat(kRates);
              m.SetPis(kFreqs);
              m.SetAlpha(0.75);
              m.SetPinv(0.125);
            },
            " r 1.5 4.25 0.5 1.25 3.5 b 0.375 0.125 0.25 0.25 a 0.75 p 0.125 "},
        // Without invariable sites the string ends with the shape and " ", without " p ".
        ModelStringCase{"GammaOnly", {"estimate", "6rate", "none", "gamma", 4},
            [](Model& m) { m.SetAlpha(2.0); }, " r 1 4 1 1 4 b 0.25 0.25 0.25 0.25 a 2 "},
        // A proportion of 0 is not written even when invariable sites are part of the model.
        ModelStringCase{"ZeroProportion", {"estimate", "2rate", "estimate", "none", 1},
            [](Model& m) { m.SetPinv(0.0); }, " r 1 4 1 1 4 b 0.25 0.25 0.25 0.25 "},
        ModelStringCase{"OneCategoryWithInvariableSites", {"equal", "1rate", "estimate", "none", 1},
            [](Model&) {}, " r 1 1 1 1 1 b 0.25 0.25 0.25 0.25 p 0.2 "},
        ModelStringCase{"Flex", {"estimate", "6rate", "none", "flex", 2},
            [](Model& m) {
              // The probabilities sum to 1 and the mean rate is 0.5 * 0.5 + 1.5 * 0.5 = 1, so
              // scaling to a mean of 1 would leave these values as they are. The string lists them
              // in pairs, rate before probability.
              const double rates[2] = {0.5, 1.5}, probs[2] = {0.5, 0.5};
              m.SetFlexRates(rates, probs);
            },
            " r 1 4 1 1 4 b 0.25 0.25 0.25 0.25 f  0.5\t0.5\t 1.5\t0.5\t "}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ModelOutput, NumbersFollowTheStreamFormat) {
  modelSpec = Specify({});
  Model model(modelSpec);
  std::ostringstream out;
  // The writer must leave the caller's format alone: with three fixed decimals the proportion 0.2
  // becomes 0.200.
  out << std::fixed << std::setprecision(3);
  OutputModel(model, out);
  EXPECT_EQ(
      out.str(), " r 1.000 4.000 1.000 1.000 4.000 b 0.250 0.250 0.250 0.250 a 0.500 p 0.200 ");
}

struct PaupCase {
  const char* name;
  ModelSettings settings;
  std::function<void(Model&)> set;
  // The whole block. Unlike the model string it writes a proportion of 0, as "pinv= 0", and lists
  // three frequencies, not four.
  const char* expected;
};
void PrintTo(const PaupCase& c, std::ostream* out) { *out << c.name; }

class PaupBlock : public ModelOutput, public ::testing::WithParamInterface<PaupCase> {};

TEST_P(PaupBlock, SetsTheModelForTheTreeFile) {
  modelSpec = Specify(GetParam().settings);
  Model model(modelSpec);
  GetParam().set(model);
  std::ostringstream out;
  OutputPaupBlock(model, "run.best.tre", out);
  EXPECT_EQ(out.str(), GetParam().expected);
}

// The frequency setting chooses the form of base: "eq" for equal, "emp" for empirical, and the
// values in parentheses for estimated ones.
INSTANTIATE_TEST_SUITE_P(Kinds, PaupBlock,
    ::testing::Values(
        PaupCase{"JukesCantor", {"equal", "1rate", "none", "none", 1}, [](Model&) {},
            "begin paup;\nclear;\ngett file=run.best.tre storebr;\nlset userbr nst=1  base=eq  "
            "rates=equal pinv= 0;\nend;\n"},
        // trat = kappa (piA piG + piC piT) / (piR piY): 4 (0.4 0.25 + 0.2 0.15) / (0.65 0.35).
        PaupCase{"HKYWithInvariableSites", {"estimate", "2rate", "estimate", "none", 1},
            [](Model& m) {
              // T gets the remaining 0.15, so purines sum to 0.65 and pyrimidines to 0.35. With
              // kappa at its starting value of 4, trat is 4 * 0.13 / 0.2275 = 2.28571 in the
              // stream's default six digits.
              const double freqs[3] = {0.4, 0.2, 0.25};
              m.SetPis(freqs);
              m.SetPinv(0.25);
            },
            "begin paup;\nclear;\ngett file=run.best.tre storebr;\nlset userbr nst=2 trat= "
            "2.28571 base=(0.4 0.2 0.25) rates=equal pinv= 0.25;\nend;\n"},
        PaupCase{"GTRGammaInvariableSites", {},
            [](Model& m) {
              m.SetRmat(kRates);
              m.SetPis(kFreqs);
              m.SetAlpha(0.75);
              m.SetPinv(0.125);
            },
            "begin paup;\nclear;\ngett file=run.best.tre storebr;\nlset userbr nst=6 rmat=(1.5 "
            "4.25 0.5 1.25 3.5) base=(0.375 0.125 0.25) rates=gamma shape= 0.75 ncat=4 pinv= "
            "0.125;\nend;\n"},
        PaupCase{"EmpiricalFrequencies", {"empirical", "6rate", "none", "gamma", 5}, [](Model&) {},
            "begin paup;\nclear;\ngett file=run.best.tre storebr;\nlset userbr nst=6 rmat=(1 4 "
            "1 1 4) base=emp  rates=gamma shape= 0.5 ncat=5 pinv= 0;\nend;\n"},
        PaupCase{"Flex", {"equal", "6rate", "none", "flex", 2},
            [](Model& m) {
              // Flex rates have no rates= setting in the block. They stand in square brackets,
              // which NEXUS reads as a comment, so PAUP does not apply them, and the closing note
              // says so.
              const double rates[2] = {0.5, 1.5}, probs[2] = {0.5, 0.5};
              m.SetFlexRates(rates, probs);
            },
            "begin paup;\nclear;\ngett file=run.best.tre storebr;\nlset userbr nst=6 rmat=(1 4 "
            "1 1 4) base=eq  pinv= 0 [FLEX RATES:\t0.5\t0.5\t1.5\t0.5\t];\nend;\n[!THIS TREE "
            "INFERRED UNDER FLEX RATE MODEL WITH ORMEL.\nNO COMPARABLE MODEL IS AVAILABLE IN "
            "PAUP!]\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ModelOutput, PaupBlockBeginsWithTheTreeFileAndFollowsTheStreamFormat) {
  modelSpec = Specify({"estimate", "6rate", "estimate", "gamma", 4});
  Model model(modelSpec);
  std::ostringstream out;
  // Fixed notation affects only floating-point values, so nst=6 and ncat=4 stay plain integers
  // while the shape becomes 0.50.
  out << std::fixed << std::setprecision(2);
  OutputPaupBlock(model, "out.best.tre", out);
  EXPECT_EQ(out.str(),
      std::string("begin paup;\nclear;\ngett file=out.best.tre storebr;\nlset userbr ") +
          "nst=6 rmat=(1.00 4.00 1.00 1.00 4.00) base=(0.25 0.25 0.25) rates=gamma shape= 0.50 "
          "ncat=4 pinv= 0.20;\nend;\n");
}

}  // namespace
