/*
 * Checks the substitution model numerically and as an object that holds state. Cases are turned
 * into a Model by Build, and Pmat collects its transition matrices, which are compared with
 * general properties, finite differences, a separate matrix exponential, and each other across the
 * eigen and closed-form routes. Further tests cover construction, setters and their refusals,
 * copying, and defaults taken from data. Much of this turns on the eigen system being recalculated
 * when it is out of date, so several tests calculate matrices first in order to have a current
 * one. The fixture's modelSpec, random and shape are shared by the helpers and the tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/ErrorException.h"
#include "model/Model.h"
#include "model/ModelFixture.h"
#include "model/RateHeterogeneity.h"

namespace {

// A model configuration and the values given to it, as a starting-conditions file would.
struct ModelCase {
  const char* name;
  ModelSettings settings;
  std::vector<double> rates;  // A-C A-G A-T C-G C-T, or empty
  std::vector<double> freqs;  // A C G, or empty
  double alpha = 0;           // 0: leave the default
  double pinv = -1;           // negative: leave the default
};
void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

// Build replaces the fixture's modelSpec, so a Model made from modelSpec afterwards has the
// settings of the case built last.
class ModelTest : public ModelTestBase {
 protected:
  // Fresh model settings and a Model with the case's values.
  std::unique_ptr<Model> Build(const ModelCase& c) {
    modelSpec = Specify(c.settings);
    auto model = std::make_unique<Model>(modelSpec);
    // An empty vector skips the setter, which leaves the values the constructor chose. A case with
    // equal frequencies or one rate needs no numbers.
    if (!c.rates.empty()) model->SetRmat(c.rates.data());
    if (!c.freqs.empty()) model->SetPis(c.freqs.data());
    if (c.alpha > 0) model->SetAlpha(c.alpha);
    // Zero is a valid proportion and is passed on, which is why the marker for "leave the default"
    // is negative here but 0 for alpha.
    if (c.pinv >= 0) model->SetPinv(c.pinv);
    return model;
  }
};

// The result holds one 4 by 4 matrix per rate category, row by row: the element for category c,
// from state i to state j, is at 16 * c + 4 * i + j.
std::vector<double> Pmat(Model& model, double b) {
  std::vector<double> p(16 * model.NRateCats());
  model.CalcPmat(b, p.data());
  return p;
}

// Three frequencies are given and T takes the rest, here 1 - 0.65 = 0.35. The five rates are
// relative to G-T, which stays at 1.
const ModelCase kGtr{"gtrEigen", {"estimate", "6rate", "estimate", "gamma", 4},
    {1.3, 4.2, 0.7, 1.1, 5.5}, {0.3, 0.2, 0.15}, 0.7, 0.1};
// Transversions are 1 and both transitions 3.7, the pattern a two-rate matrix accepts.
const ModelCase kHky{"hkyClosedForm", {"estimate", "2rate", "none", "gamma", 4},
    {1, 3.7, 1, 1, 3.7}, {0.35, 0.15, 0.2}, 1.5};
// The 0 stands in alpha's place and leaves it alone, so that the 0.25 after it reaches pinv.
const ModelCase kF81{
    "f81ClosedForm", {"estimate", "1rate", "estimate", "none", 1}, {}, {0.1, 0.4, 0.3}, 0, 0.25};
const ModelCase kJc{"jukesCantor", {"equal", "1rate", "none", "gamma", 2}, {}, {}, 0.3};
// Build has no step for flex rates, so the three categories keep the rates and proportions set at
// construction.
const ModelCase kFlex{
    "flexEigen", {"estimate", "6rate", "none", "flex", 3}, {2, 5, 1, 0.5, 3}, {0.2, 0.3, 0.3}};

// Runs the same checks on each configuration, so the eigen route and the closed forms must meet
// identical demands.
class EveryPath : public ModelTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(EveryPath, RowsAreDistributionsFromIdentityToFrequencies) {
  auto model = Build(GetParam());
  const double* pi = model->StateFreqs();
  // Zero must give the identity. At 1e-8 the off-diagonal elements are tiny results of nearly
  // cancelling terms, which is where rounding could push them below zero.
  for (double b : {0.0, 1e-8, 1e-3, 0.1, 1.0, 10.0}) {
    const std::vector<double> p = Pmat(*model, b);
    for (int c = 0; c < model->NRateCats(); ++c)
      for (int i = 0; i < 4; ++i) {
        double sum = 0.0;
        for (int j = 0; j < 4; ++j) {
          const double v = p[16 * c + 4 * i + j];
          // There is no tolerance here: even a negative value of rounding size fails.
          EXPECT_GE(v, 0.0);
          sum += v;
          if (b == 0.0) {
            EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-15) << c << i << j;
          }
        }
        EXPECT_NEAR(sum, 1.0, 1e-14) << "b " << b << " category " << c << " row " << i;
      }
  }
  // Long enough for every category's decay to vanish. The eigen path's computed zero
  // eigenvalue carries rounding of about 1e-16, which a time of 1e3 to 1e4 multiplies.
  const std::vector<double> p = Pmat(*model, 1000.0);
  // After a long time the starting state no longer matters, so every row i must equal the
  // frequencies, whatever the category's rate.
  for (int c = 0; c < model->NRateCats(); ++c)
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(p[16 * c + 4 * i + j], pi[j], 1e-11) << c << i << j;
}

TEST_P(EveryPath, DerivativesMatchCentralDifferences) {
  auto model = Build(GetParam());
  const int n = 16 * model->NRateCats();
  std::vector<double> p(n), d1(n), d2(n), ignored(n), d1Up(n), d1Down(n);
  for (double b : {0.01, 0.1, 1.0}) {
    // The matrices that come with the derivatives are compared below with those of a separate
    // CalcPmat call, since the two calls may reach them differently.
    model->CalcDerivatives(b, p.data(), d1.data(), d2.data());
    const std::vector<double> direct = Pmat(*model, b);
    const double h = 1e-6;
    const std::vector<double> up = Pmat(*model, b + h), down = Pmat(*model, b - h);
    // Two outputs share the ignored buffer because just the first derivatives at b + h and b - h
    // are wanted.
    model->CalcDerivatives(b + h, ignored.data(), d1Up.data(), ignored.data());
    model->CalcDerivatives(b - h, ignored.data(), d1Down.data(), ignored.data());
    for (int k = 0; k < n; ++k) {
      // Both routes are exact up to a few ulps of the decomposition; the closed forms and
      // the eigen system agree to that level.
      EXPECT_NEAR(p[k], direct[k], 1e-13) << "b " << b << " element " << k;
      // Differences of step 1e-6: rounding 1e-16 / 1e-6 plus truncation h^2 |P'''|, both
      // far below 1e-8.
      EXPECT_NEAR(d1[k], (up[k] - down[k]) / (2 * h), 1e-8) << "b " << b << " element " << k;
      // The second derivative is checked against differences of the first. A second difference of
      // P itself would divide rounding of 1e-16 by h squared, 1e-12, and leave an error near 1e-4.
      EXPECT_NEAR(d2[k], (d1Up[k] - d1Down[k]) / (2 * h), 1e-7) << "b " << b << " element " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, EveryPath, ::testing::Values(kGtr, kHky, kF81, kJc, kFlex),
    [](const auto& row) { return std::string(row.param.name); });

// exp(Q t) by Taylor series with scaling and squaring in long double: an independent
// reference some three digits more precise than the double routines it checks.
std::vector<long double> MatrixExponential(const double q[16], double t) {
  // The norm is the largest absolute element of q * t. The product is formed in long double, so
  // the reference does not begin with a value already rounded to double.
  long double a[16], norm = 0;
  for (int k = 0; k < 16; ++k) norm = std::fmax(norm, std::fabs(a[k] = q[k] * (long double)t));
  int squarings = 0;
  // Halving goes on until no element exceeds 0.25. A norm of 3 passes through 1.5, 0.75 and 0.375
  // to 0.1875, which makes 4 squarings.
  while (norm > 0.25) {
    norm /= 2;
    ++squarings;
  }
  // Scaling by a power of two changes just the exponent, so this step adds no rounding.
  for (long double& v : a) v = std::ldexp(v, -squarings);
  std::vector<long double> sum(16, 0), term(16, 0), next(16);
  // Index 5 * i walks the diagonal 0, 5, 10, 15, so the series starts from the identity, its term
  // of order 0.
  for (int i = 0; i < 4; ++i) sum[5 * i] = term[5 * i] = 1;
  // Each term is the previous one times a, divided by the order. With elements up to 0.25 a row's
  // absolute sum is at most 1, so the terms left out from order 40 on are no larger than about
  // 1/40!, near 1e-48.
  for (int order = 1; order < 40; ++order) {
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        long double v = 0;
        for (int k = 0; k < 4; ++k) v += term[4 * i + k] * a[4 * k + j];
        next[4 * i + j] = v / order;
      }
    // The product goes to next first, because term is still being read while the new elements are
    // formed.
    term = next;
    for (int k = 0; k < 16; ++k) sum[k] += term[k];
  }
  // Undoes the scaling: exp(A) is exp(A / 2^s) squared s times, so 4 halvings need 4 squarings.
  for (int s = 0; s < squarings; ++s) {
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        long double v = 0;
        for (int k = 0; k < 4; ++k) v += sum[4 * i + k] * sum[4 * k + j];
        next[4 * i + j] = v;
      }
    sum = next;
  }
  return sum;
}

// Builds the rate matrix from the model's public values and exponentiates it independently, which
// checks scaling and category rates as well as the decomposition.
TEST_F(ModelTest, EigenPathEqualsTheMatrixExponentialOfTheRateMatrix) {
  for (const ModelCase& c : {kGtr, kFlex}) {
    auto model = Build(c);
    const double* pi = model->StateFreqs();
    const double* r = model->RateMults();
    double q[16] = {};
    // The order follows the upper triangle read by rows: A-C, A-G, A-T, C-G, C-T, G-T. The last is
    // the reference rate of 1.
    const double rates[6] = {
        model->Rate(0), model->Rate(1), model->Rate(2), model->Rate(3), model->Rate(4), 1.0};
    int at = 0;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j, ++at) {
        // One exchange rate serves both directions, and the frequency of the target state scales
        // it.
        q[4 * i + j] = rates[at] * pi[j];
        q[4 * j + i] = rates[at] * pi[i];
      }
    double meanRate = 0;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        if (j != i) {
          // The diagonal takes the negative sum of its row, so rows of q add to zero. The mean
          // rate weights each row's total outflow by the frequency of the state it leaves.
          q[5 * i] -= q[4 * i + j];
          meanRate += pi[i] * q[4 * i + j];
        }
    // Except under flex, the variable sites carry all the change, so their rates are divided by
    // their share: with 0.1 invariable the divisor is 0.9.
    const double divisor =
        c.settings.ratehetmodel == std::string("flex") ? 1.0 : 1.0 - model->PropInvar();
    for (double b : {1e-6, 0.01, 0.3, 2.0}) {
      const std::vector<double> p = Pmat(*model, b);
      // The multiplier is read after Pmat, which has by then brought the eigen system up to date.
      // It scales time so that one unit of b means one expected change at the average rate.
      EXPECT_NEAR(model->BlenMultiplier(), 1.0 / meanRate, 1e-15);
      for (int cat = 0; cat < model->NRateCats(); ++cat) {
        const std::vector<long double> expected =
            MatrixExponential(q, b / meanRate * r[cat] / divisor);
        for (int k = 0; k < 16; ++k)
          EXPECT_NEAR(p[16 * cat + k], expected[k], 1e-15)
              << c.name << " b " << b << " category " << cat << " element " << k;
      }
    }
  }
}

// The eigen path and the closed forms describe the same model when the six rates have the
// pattern of the smaller matrix.
TEST_F(ModelTest, EigenPathAgreesWithClosedForms) {
  // The first member is the configuration under test and the second the closed form it must
  // reproduce.
  struct Pair {
    ModelCase sixRate, closedForm;
  };
  // In the last row both sides use closed forms: a two-rate matrix with transition rate 1 and
  // equal frequencies must give the one-rate result, although its settings sit in the sixRate
  // member.
  const Pair pairs[] = {
      {{"hkyAsGtr", {"estimate", "6rate", "none", "gamma", 4}, {1, 3.7, 1, 1, 3.7},
           {0.35, 0.15, 0.2}, 1.5},
          kHky},
      {{"f81AsGtr", {"estimate", "6rate", "estimate", "none", 1}, {1, 1, 1, 1, 1}, {0.1, 0.4, 0.3},
           0, 0.25},
          kF81},
      {{"jcAsGtr", {"equal", "6rate", "none", "gamma", 2}, {1, 1, 1, 1, 1}, {}, 0.3}, kJc},
      {{"hkyKappaOneAsJc", {"equal", "2rate", "none", "gamma", 2}, {1, 1, 1, 1, 1}, {}, 0.3}, kJc},
  };
  for (const Pair& pair : pairs) {
    auto eigen = Build(pair.sixRate);
    std::vector<std::vector<double>> fromEigen;
    // All matrices of the first model are taken before the second Build changes modelSpec. The
    // list of lengths must match the one below, because the index at pairs them by position.
    for (double b : {0.0, 1e-5, 0.05, 0.5, 3.0}) fromEigen.push_back(Pmat(*eigen, b));
    const double eigenMultiplier = eigen->BlenMultiplier();
    auto closed = Build(pair.closedForm);
    int at = 0;
    for (double b : {0.0, 1e-5, 0.05, 0.5, 3.0}) {
      const std::vector<double> p = Pmat(*closed, b), &q = fromEigen[at++];
      for (size_t k = 0; k < p.size(); ++k)
        EXPECT_NEAR(p[k], q[k], 1e-14) << pair.sixRate.name << " b " << b << " element " << k;
    }
    EXPECT_NEAR(closed->BlenMultiplier(), eigenMultiplier, 1e-15) << pair.sixRate.name;
  }
}

TEST_F(ModelTest, JukesCantorCategoriesRunAtTheirRateOverTheVariableShare) {
  // With invariable sites 0.2 the time of category c is b (4/3) r_c / 0.8.
  auto model = Build({"jc", {"equal", "1rate", "estimate", "gamma", 4}, {}, {}, 0, 0.2});
  const double b = 0.37;
  const std::vector<double> p = Pmat(*model, b);
  // The mean rate with equal frequencies and rates of one is 3/4, so the multiplier is 4/3,
  // expected here to the last bit.
  EXPECT_EQ(model->BlenMultiplier(), 4.0 / 3.0);
  for (int c = 0; c < 4; ++c) {
    // For a category of rate 1 the exponent would be 0.37 * 1.3333 / 0.8, about 0.617. A row still
    // adds to 1, since 0.75 * e on the diagonal cancels three times 0.25 * e.
    const double e = std::exp(-b * 4.0 / 3.0 * model->RateMults()[c] / 0.8);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(p[16 * c + 4 * i + j], i == j ? 0.25 + 0.75 * e : 0.25 - 0.25 * e, 1e-16);
  }
}

TEST_F(ModelTest, ConstructionAppendsParametersInOrderWithTheirWeights) {
  struct Row {
    ModelSettings settings;
    std::vector<ParameterType> types;
    std::vector<double> weights;
    std::vector<int> elements;
  };
  // Order matters because selection walks cumulative weights. Flex adds two parameters of 5
  // elements and weight 5, while the two-rate matrix has weight 2 but a single element. Rows with
  // nothing to estimate expect empty lists.
  const Row rows[] = {
      {{}, {PARAM_PROPINVAR, PARAM_ALPHASHAPE, PARAM_STATEFREQS, PARAM_RELATIVERATES}, {1, 1, 4, 6},
          {1, 1, 4, 6}},
      {{"estimate", "2rate", "none", "flex", 5},
          {PARAM_RATEPROPS, PARAM_RATEMULTS, PARAM_STATEFREQS, PARAM_RELATIVERATES}, {5, 5, 4, 2},
          {5, 5, 4, 1}},
      {{"empirical", "fixed", "fixed", "gammafixed", 4}, {}, {}, {}},
      {{"equal", "1rate", "none", "none", 1}, {}, {}, {}},
  };
  for (const Row& row : rows) {
    modelSpec = Specify(row.settings);
    Model model(modelSpec);
    const auto& params = model.ParamsToMutate();
    // A fatal check, since the loop below indexes the row's lists by the model's count.
    ASSERT_EQ(params.size(), row.types.size()) << row.settings.ratehetmodel;
    for (size_t k = 0; k < params.size(); ++k) {
      EXPECT_EQ(params[k]->Type(), row.types[k]);
      EXPECT_EQ(params[k]->MutationWeight(), row.weights[k]);
      EXPECT_EQ(params[k]->NumElements(), row.elements[k]);
    }
  }
}

TEST_F(ModelTest, InitialValuesFollowTheSpecification) {
  modelSpec = Specify({});
  Model model(modelSpec);
  // The transitions A-G and C-T start at 4, the four other rates at 1.
  const double rates[6] = {1, 4, 1, 1, 4, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(model.Rate(i), rates[i]);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(model.StateFreq(i), 0.25);
  EXPECT_EQ(model.Alpha(), 0.5);
  EXPECT_EQ(model.PropInvar(), 0.2);
  double gammaRates[4], gammaProbs[4];
  // Called with the model's own proportion and alpha, so the category rates can be compared
  // exactly. The variable share of 0.8 over 4 categories gives the 0.2 expected for each
  // probability.
  DiscreteGamma(gammaRates, gammaProbs, 4, 0.2, 0.5);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(model.RateMults()[c], gammaRates[c]);
    EXPECT_EQ(model.RateProbs()[c], 0.2);
  }
  // Construction does not calculate the eigen system; the first calculation that needs it does.
  EXPECT_TRUE(model.EigenDirty());
}

TEST_F(ModelTest, OnlyFourStatesAreSupported) {
  // The state count is changed directly in the specification, so the refusal under test is the one
  // in Model's constructor.
  modelSpec.nstates = 20;
  try {
    Model model(modelSpec);
    FAIL() << "built";
  } catch (const ErrorException& e) {
    EXPECT_STREQ(e.Message(), "Sorry, ORMEL currently only deals with 4 state models");
  }
}

TEST_F(ModelTest, TwoRateMatrixKeepsOnlyTheTransitionValueAgainstTransversionsOfOne) {
  modelSpec = Specify({"estimate", "2rate", "none", "none", 1});
  Model model(modelSpec);
  // The transition value is stored as given: 8 stays 8 and is not divided by the transversion
  // value of 2.
  const double rates[5] = {2, 8, 2, 2, 8};
  model.SetRmat(rates);
  for (int i : {0, 2, 3, 5}) EXPECT_EQ(model.Rate(i), 1.0) << i;
  for (int i : {1, 4}) EXPECT_EQ(model.Rate(i), 8.0) << i;
  EXPECT_TRUE(model.EigenDirty());
}

TEST_F(ModelTest, EqualFrequenciesCompareOnlyTheFirstThree) {
  modelSpec = Specify({"equal", "6rate", "none", "none", 1});
  Model model(modelSpec);
  // Three equal values pass the check for equal frequencies, and T receives the remainder, 1 - 0.9
  // = 0.1, without being compared with them.
  const double freqs[3] = {0.3, 0.3, 0.3};
  model.SetPis(freqs);
  EXPECT_DOUBLE_EQ(model.StateFreq(3), 0.1);
}

// A plain function pointer is enough for apply, because the lambdas in the table capture nothing
// and convert to one.
struct SetterCase {
  const char* name;
  ModelSettings settings;
  void (*apply)(Model&);
  const char* message;
};
void PrintTo(const SetterCase& c, std::ostream* out) { *out << c.name; }

class BadStartingValues : public ModelTest, public ::testing::WithParamInterface<SetterCase> {};

TEST_P(BadStartingValues, EndWithTheirMessage) {
  modelSpec = Specify(GetParam().settings);
  // The model is built outside the try block, so an error from construction cannot pass for the
  // setter's refusal.
  Model model(modelSpec);
  try {
    GetParam().apply(model);
    FAIL() << "accepted";
  } catch (const ErrorException& e) {
    EXPECT_STREQ(e.Message(), GetParam().message);
  }
}

void SetUnequalRates(Model& m) {
  const double r[5] = {1, 2, 1, 1, 2};
  m.SetRmat(r);
}
void SetNegativeRate(Model& m) {
  const double r[5] = {1, -2, 1, 1, 2};
  m.SetRmat(r);
}
// Both transitions agree at 4, so the mismatch lies in C-G, which is 2 while the other
// transversions are 1.
void SetTwoRateMismatch(Model& m) {
  const double r[5] = {1, 4, 1, 2, 4};
  m.SetRmat(r);
}
void SetUnequalFreqs(Model& m) {
  const double f[3] = {0.3, 0.2, 0.3};
  m.SetPis(f);
}
// The three add to 1.2, which leaves -0.2 for T, the number quoted in the expected message.
void SetFreqsBeyondOne(Model& m) {
  const double f[3] = {0.5, 0.4, 0.3};
  m.SetPis(f);
}
// The rates are positive and the proportions add to 1, so the refusals come from the configured
// heterogeneity model.
void SetFlex(Model& m) {
  const double rates[4] = {0.5, 1, 1.5, 2}, probs[4] = {0.25, 0.25, 0.25, 0.25};
  m.SetFlexRates(rates, probs);
}

// An empty settings list means the defaults, with gamma categories and invariant sites. The value
// checks on alpha and pinv therefore run where those parameters are allowed, and the other rows
// test parameters the settings exclude.
INSTANTIATE_TEST_SUITE_P(Setters, BadStartingValues,
    ::testing::Values(
        SetterCase{"unequalRatesForOneRate", {"estimate", "1rate", "none", "none", 1},
            SetUnequalRates,
            "Config file specifies ratematrix = 1rate, but starting model has nonequal rates!\n"},
        SetterCase{"mismatchForTwoRate", {"estimate", "2rate", "none", "none", 1},
            SetTwoRateMismatch,
            "Config file specifies ratematrix = 2rate, but starting model does not match!\n"},
        SetterCase{"negativeRate", {}, SetNegativeRate,
            "Starting model contains the relative rate -2, but rates must be finite and not "
            "negative!\n"},
        SetterCase{"unequalFrequencies", {"equal", "6rate", "none", "none", 1}, SetUnequalFreqs,
            "Config file specifies equal statefrequencies, but starting model has nonequal "
            "frequencies!\n"},
        SetterCase{"frequenciesBeyondOne", {}, SetFreqsBeyondOne,
            "Starting model contains the base frequencies 0.5 0.4 0.3, which leave -0.2 for T, but "
            "every frequency must be at least 0 and below 1!\n"},
        SetterCase{"alphaWithoutCategories", {"estimate", "6rate", "none", "none", 1},
            [](Model& m) { m.SetAlpha(0.5); },
            "Config file specifies ratehetmodel = none, but starting model contains alpha!\n"},
        SetterCase{"zeroAlpha", {}, [](Model& m) { m.SetAlpha(0.0); },
            "Starting model contains alpha = 0, but alpha must be greater than 0!\n"},
        SetterCase{"pinvWithoutInvariants", {"estimate", "6rate", "none", "gamma", 4},
            [](Model& m) { m.SetPinv(0.1); },
            "Config file specifies invariantsites = none, but starting model contains it!\n"},
        SetterCase{"pinvOfOne", {}, [](Model& m) { m.SetPinv(1.0); },
            "Starting model contains a proportion of invariant sites of 1, but it must be at "
            "least 0 and below 1!\n"},
        SetterCase{"flexUnderGamma", {}, SetFlex,
            "Config file specifies ratehetmodel = gamma, but starting model contains flex "
            "rates!\n"},
        SetterCase{"flexUnderGammaFixed", {"estimate", "6rate", "estimate", "gammafixed", 4},
            SetFlex,
            "Config file specifies ratehetmodel = gammafixed, but starting model contains flex "
            "rates!\n"},
        SetterCase{"flexUnderNone", {"estimate", "6rate", "estimate", "none", 1}, SetFlex,
            "Config file specifies ratehetmodel = none, but starting model contains flex "
            "rates!\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ModelTest, PinvOfZeroIsAcceptedWithoutInvariants) {
  modelSpec = Specify({"estimate", "6rate", "none", "gamma", 4});
  Model model(modelSpec);
  // Zero agrees with a model without invariant sites, so it passes where 0.1 is refused, and the
  // whole probability stays spread over 4 categories as 0.25 each.
  EXPECT_NO_THROW(model.SetPinv(0.0));
  for (int c = 0; c < 4; ++c) EXPECT_EQ(model.RateProbs()[c], 0.25);
}

TEST_F(ModelTest, FlexRatesAreStoredAsGiven) {
  modelSpec = Specify({"estimate", "6rate", "none", "flex", 2});
  Model model(modelSpec);
  // The proportions add to 1.3 on purpose: the setter must store them without scaling them to 1.
  const double rates[2] = {0.5, 3.0}, probs[2] = {0.6, 0.7};
  model.SetFlexRates(rates, probs);
  EXPECT_EQ(model.RateMults()[1], 3.0);
  EXPECT_EQ(model.RateProbs()[1], 0.7);
}

TEST_F(ModelTest, CopyGivesTheSameMatricesAndKeepsItsOwnParameters) {
  auto source = Build(kGtr);
  for (int i = 0; i < 10; ++i) source->Mutate(random, shape);
  // Build left the settings of kGtr in modelSpec, so the copy is constructed with the same
  // configuration as its source.
  Model copy(modelSpec);
  copy.CopyModel(*source);
  // The source was mutated without calculating matrices since, so it has no current eigen system
  // to hand over and the copy must calculate its own.
  EXPECT_TRUE(copy.EigenDirty());
  EXPECT_EQ(Pmat(copy, 0.2), Pmat(*source, 0.2));
  const std::vector<double> before = Pmat(*source, 0.2);
  // Mutating the copy must change its own values. Parameters still pointing into the source would
  // alter the source's matrices, which the next check would show.
  for (int i = 0; i < 10; ++i) copy.Mutate(random, shape);
  EXPECT_EQ(Pmat(*source, 0.2), before);
  EXPECT_NE(Pmat(copy, 0.2), before);
}

TEST_F(ModelTest, CopyOfACurrentEigenSystemIsTheOneComputedAgain) {
  modelSpec = Specify({"estimate", "6rate", "estimate", "gamma", 4});
  Model source(modelSpec);
  for (int i = 0; i < 10; ++i) source.Mutate(random, shape);
  Pmat(source, 0.1);  // brings its eigen system up to date
  Model taken(modelSpec), recomputed(modelSpec);
  taken.CopyModel(source);
  recomputed.CopyModel(source);
  // Forces a fresh decomposition in one copy while the other keeps what it took over, so exact
  // equality shows that both ways lead to the same bits.
  recomputed.UpdateEigen();
  EXPECT_FALSE(taken.EigenDirty());
  EXPECT_EQ(Pmat(taken, 0.3), Pmat(recomputed, 0.3));
  std::vector<double> e[2][3];
  Model* both[2] = {&taken, &recomputed};
  for (int m = 0; m < 2; ++m) {
    // Zeros first, so that elements the call might leave unwritten compare equal in both models.
    for (auto& v : e[m]) v.assign(16, 0.0);
    both[m]->CalcEigenExponentials(0.3, e[m][0].data(), e[m][1].data(), e[m][2].data());
  }
  for (int k = 0; k < 3; ++k) EXPECT_EQ(e[0][k], e[1][k]) << k;

  // Fewer rates do not take it over: their closed forms set blenMultiplier by another
  // formula, so its last bits depend on which of the two ran last.
  modelSpec = Specify({"estimate", "2rate", "estimate", "gamma", 4});
  Model hky(modelSpec), hkyCopy(modelSpec);
  Pmat(hky, 0.1);
  // Makes the source's eigen system current, so a copy that is still marked dirty shows the
  // two-rate exception and not merely a stale source.
  hky.UpdateEigen();
  hkyCopy.CopyModel(hky);
  EXPECT_TRUE(hkyCopy.EigenDirty());
}

TEST_F(ModelTest, DefaultsComeFromTheData) {
  modelSpec = Specify({});
  Model model(modelSpec);
  const double empirical[4] = {0.4, 0.1, 0.2, 0.3};
  // The second argument is the share of constant sites. It becomes the upper limit of 0.6, and a
  // quarter of it, 0.15, the starting proportion, which leaves 0.85 for the four categories.
  model.SetDefaultModelParameters(empirical, 0.6);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(model.StateFreq(i), empirical[i], 1e-16);
  EXPECT_DOUBLE_EQ(model.PropInvar(), 0.15);
  EXPECT_DOUBLE_EQ(model.MaxPropInvar(), 0.6);
  for (int c = 0; c < 4; ++c) EXPECT_DOUBLE_EQ(model.RateProbs()[c], 0.85 / 4);

  modelSpec = Specify({"equal", "6rate", "none", "gamma", 4});
  Model equal(modelSpec);
  // Settings take precedence over data: equal frequencies ignore the empirical ones, and without
  // invariant sites both the proportion and its limit are 0.
  equal.SetDefaultModelParameters(empirical, 0.6);
  EXPECT_EQ(equal.StateFreq(3), 0.25);
  EXPECT_EQ(equal.PropInvar(), 0.0);
  EXPECT_EQ(equal.MaxPropInvar(), 0.0);
}

TEST_F(ModelTest, AllConstantDataKeepSomeVariableSites) {
  modelSpec = Specify({"equal", "1rate", "estimate", "none", 1});
  Model model(modelSpec);
  const double empirical[4] = {0.25, 0.25, 0.25, 0.25};
  model.SetDefaultModelParameters(empirical, 1.0);
  // The limit must stay below 1, because the time of variable sites is divided by their share and
  // a share of 0 would give values that are not finite.
  EXPECT_LT(model.MaxPropInvar(), 1.0);
  model.SetPinv(0.9);
  // The first draw picks the only parameter, the second makes a multiplier of about 4.6.
  random.SetSeed(DrawPlanner::SeedWhere(0.5, [](const double* u) { return u[1] > 0.99; }));
  shape = 1.0;
  // Multiplying 0.9 by about 4.6 goes far past the limit, so the proportion must land exactly on
  // it.
  model.Mutate(random, shape);
  EXPECT_EQ(model.PropInvar(), model.MaxPropInvar());
  EXPECT_LT(model.PropInvar(), 1.0);
  for (double v : Pmat(model, 0.1)) EXPECT_TRUE(std::isfinite(v));
}

TEST_F(ModelTest, DefaultsRestoreMutatedValuesAndRefreshTheEigenSystem) {
  const double empirical[4] = {0.25, 0.25, 0.25, 0.25};
  modelSpec = Specify({"equal", "6rate", "estimate", "gamma", 4});
  Model fresh(modelSpec);
  fresh.SetDefaultModelParameters(empirical, 0.5);
  Model mutated(modelSpec);
  for (int i = 0; i < 30; ++i) mutated.Mutate(random, shape);
  ASSERT_NE(Pmat(mutated, 0.3), Pmat(fresh, 0.3));  // the eigen system now reflects mutations
  // Restoring the values is not enough: the eigen system calculated from the mutated rates must
  // also be given up, or the matrices would still differ from the fresh model's.
  mutated.SetDefaultModelParameters(empirical, 0.5);
  EXPECT_EQ(Pmat(mutated, 0.3), Pmat(fresh, 0.3));
  EXPECT_EQ(mutated.Alpha(), 0.5);
}

}  // namespace
