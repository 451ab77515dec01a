/*
 * Checks the mutation of single model parameters and how a Model chooses among them and keeps
 * derived values consistent. Parameter objects change values through pointers, so the tests own
 * the numbers in Values and inspect them directly. Random steps are made predictable by searching
 * for a seed whose first draws meet a condition, replaying those draws separately, and working out
 * the expected result from them. Later tests run a whole Model, where a mutation returns a code
 * and may leave the eigen system out of date.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/BaseParameter.h"
#include "model/Model.h"
#include "model/ModelFixture.h"
#include "model/RateHeterogeneity.h"
#include "util/SpecialFunctions.h"

namespace {

// Values owned by the test, with the pointer array a parameter object takes.
struct Values {
  // The pointers are taken once v holds its final elements. They stay valid while v is not
  // resized, and a copied Values would still point into the original.
  explicit Values(std::vector<double> initial) : v(std::move(initial)) {
    for (double& x : v) ptrs.push_back(&x);
  }
  std::vector<double> v;
  std::vector<double*> ptrs;
};

// The multiplier a uniform draw u turns into at shape s.
double MultiplierOf(double u, double s) { return PointChi2(u, 2 * s, false) / (2 * s); }

// Several checks depend on how many draws a mutation takes and in what order, so the plan must be
// made right before the mutation it describes.
class ParameterTest : public ModelTestBase {
 protected:
  // Seeds the generator so that its first draws satisfy `accept`; returns them.
  template <typename Accept>
  std::vector<double> PlanDraws(double firstNear, Accept accept) {
    const int32_t seed = DrawPlanner::SeedWhere(firstNear, accept);
    random.SetSeed(seed);
    std::vector<double> u;
    // The draws are replayed from the seed in a local variable, which leaves the fixture's
    // generator standing before its first draw.
    int64_t x = seed;
    for (int i = 0; i < 4; ++i) {
      x = DrawPlanner::Next(x);
      u.push_back(DrawPlanner::UniformOf(x));
    }
    return u;
  }
};

TEST_F(ParameterTest, FrequencyMutationDrawsTheIndexThenRescalesTheOthers) {
  Values f({0.1, 0.2, 0.3, 0.4});
  StateFrequencies freqs(f.ptrs.data());
  // The condition keeps the changed frequency below 0.9, so the step tests plain rescaling and not
  // the upper bound.
  const std::vector<double> u =
      PlanDraws(0.6, [](const double* draws) { return 0.3 * MultiplierOf(draws[1], 2.0) < 0.9; });
  freqs.Mutate(random, 2.0);
  // A first draw near 0.6 gives 0.6 * 4 = 2.4, cut to index 2, whose frequency is 0.3.
  const int index = static_cast<int>(u[0] * 4);
  const double changed = 0.1 * (index + 1) * MultiplierOf(u[1], 2.0);
  // The others shrink or grow together to fill what is left. With a multiplier of 1.5, 0.3 becomes
  // 0.45 and the others are scaled by 0.55 / 0.7, about 0.786.
  const double others = (1 - changed) / (1 - 0.1 * (index + 1));
  // The planned condition assumed the value 0.3, so a different index would make the expectations
  // below meaningless.
  ASSERT_EQ(index, 2);
  for (int i = 0; i < 4; ++i)
    EXPECT_DOUBLE_EQ(f.v[i], i == index ? changed : 0.1 * (i + 1) * others) << i;
  EXPECT_NEAR(f.v[0] + f.v[1] + f.v[2] + f.v[3], 1.0, 1e-15);
}

TEST_F(ParameterTest, FrequencyDrivenToOneOrMoreStopsBelowIt) {
  Values f({0.1, 0.2, 0.3, 0.4});
  StateFrequencies freqs(f.ptrs.data());
  // Shape 0.5 and a draw near 1 give a multiplier of about 10: 0.4 would become 4.
  PlanDraws(0.9, [](const double* u) { return u[1] > 0.999; });
  freqs.Mutate(random, 0.5);
  EXPECT_EQ(f.v[3], StateFrequencies::kLargestMutatedFreq);
  // Stopping below 1 leaves a remainder for the other three, so none of them is wiped out.
  for (int i = 0; i < 3; ++i) EXPECT_GT(f.v[i], 0.0);
  EXPECT_NEAR(f.v[0] + f.v[1] + f.v[2] + f.v[3], 1.0, 1e-15);
}

TEST_F(ParameterTest, FrequenciesStillSumToOneAfterALongWalk) {
  // Without selection the walk drives some frequencies close to 0 and others up, where
  // rescaling magnifies any rounding left in the sum.
  Values f({0.1, 0.2, 0.3, 0.4});
  StateFrequencies freqs(f.ptrs.data());
  for (int i = 0; i < 20000; ++i) {
    freqs.Mutate(random, 2.0);
    const double sum = f.v[0] + f.v[1] + f.v[2] + f.v[3];
    ASSERT_NEAR(sum, 1.0, 1e-14) << "after " << i + 1 << " mutations";
    for (double v : f.v) ASSERT_GE(v, 0.0);
  }
}

TEST_F(ParameterTest, ChoosingGTDividesTheOtherFiveRates) {
  Values r({2, 3, 4, 5, 6, 1});
  RelativeRates rates(r.ptrs.data(), 6);
  // A first draw near 0.9 gives 0.9 * 6 = 5.4, so index 5, G-T, is chosen. That rate must remain
  // 1, and raising it by m is expressed by dividing the other five by m.
  const std::vector<double> u = PlanDraws(0.9, [](const double*) { return true; });
  rates.Mutate(random, 5.0);
  const double m = MultiplierOf(u[1], 5.0);
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(r.v[i], (i + 2) / m) << i;
  EXPECT_EQ(r.v[5], 1.0);
}

TEST_F(ParameterTest, BoundedMutationsStopAtTheirMaximum) {
  // A negative expected value means there is no bound, and the result is then the start value
  // times the multiplier.
  struct Row {
    const char* name;
    double start;
    int elements;
    double expected;
  };
  // First draw picks element 0 (or is the multiplier itself for single values), the draw
  // that makes the multiplier is near 1: at shape 1 that is a factor of about 4.6.
  for (const Row& row : {Row{"six rates", 900, 6, 999.9}, Row{"transition rate", 500, 1, 999.9},
           Row{"rate mults", 900, 4, 999.9}, Row{"rate props", 0.5, 4, 1.0},
           Row{"alpha (no bound)", 900, 1, -1}, Row{"pinv (no bound)", 900, 1, -1}}) {
    // All elements start alike, so a change to the wrong one is easy to tell from the untouched
    // start value.
    Values v(std::vector<double>(row.elements, row.start));
    const std::string name = row.name;
    std::unique_ptr<BaseParameter> p;
    if (name == "six rates" || name == "transition rate")
      p = std::make_unique<RelativeRates>(v.ptrs.data(), row.elements);
    else if (name == "rate mults")
      p = std::make_unique<RateMultipliers>(v.ptrs.data(), row.elements);
    else if (name == "rate props")
      p = std::make_unique<RateProportions>(v.ptrs.data(), row.elements);
    else if (name == "alpha (no bound)")
      p = std::make_unique<AlphaShape>(v.ptrs[0]);
    else
      p = std::make_unique<ProportionInvariant>(v.ptrs[0]);
    const bool single = row.elements == 1;
    // Parameters with several elements use the first draw for the index: 0.05 * 6 = 0.3 and 0.05 *
    // 4 = 0.2 both give 0. A single value has no index to choose, so its condition is on draw 0
    // instead of draw 1.
    const std::vector<double> u = PlanDraws(single ? 0.995 : 0.05,
        [single](const double* draws) { return single ? draws[0] > 0.99 : draws[1] > 0.99; });
    p->Mutate(random, 1.0);
    const double m = MultiplierOf(single ? u[0] : u[1], 1.0);
    EXPECT_DOUBLE_EQ(v.v[0], row.expected > 0 ? row.expected : row.start * m) << row.name;
    // The other elements must not move, even for proportions: bringing their sum back into line is
    // not done by the parameter object itself.
    for (int i = 1; i < row.elements; ++i) EXPECT_EQ(v.v[i], row.start) << row.name;
    // A single value draws its multiplier only.
    if (single) {
      int64_t x = random.InitialSeed();
      // One step from the seed means exactly one draw was used.
      EXPECT_EQ(random.CurrentValue(), DrawPlanner::Next(x)) << row.name;
    }
  }
}

TEST_F(ParameterTest, RestoreDefaultsWritesBackTheConstructionValues) {
  Values r({2, 3, 4, 5, 6, 1});
  RelativeRates rates(r.ptrs.data(), 6);
  for (int i = 0; i < 5; ++i) rates.Mutate(random, 1.0);
  // The values come back exactly, because they are written from stored numbers and not reached by
  // reversing the multiplications.
  rates.RestoreDefaults();
  EXPECT_EQ(r.v, (std::vector<double>{2, 3, 4, 5, 6, 1}));
}

TEST_F(ParameterTest, SelectionFollowsTheCumulativeWeights) {
  modelSpec =
      Specify({"estimate", "6rate", "none", "none", 1});  // frequencies (weight 4), rates (6)
  Model model(modelSpec);
  struct Row {
    double u;
    ParameterType chosen;
  };
  // Weights 4 and 6 split the unit interval at 4 / 10 = 0.4. The first two rows test both sides of
  // that point, the others both ends of the interval.
  for (const Row& row : {Row{0.3999999, PARAM_STATEFREQS}, Row{0.4000001, PARAM_RELATIVERATES},
           Row{0.0001, PARAM_STATEFREQS}, Row{0.9999, PARAM_RELATIVERATES}}) {
    PlanDraws(row.u, [](const double*) { return true; });
    const BaseParameter* p = model.SelectParameterForMutation(random);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Type(), row.chosen) << row.u;
  }
  EXPECT_DOUBLE_EQ(model.ParamsToMutate()[0]->CumulativeProb(), 0.4);
  EXPECT_DOUBLE_EQ(model.ParamsToMutate()[1]->CumulativeProb(), 1.0);
}

TEST_F(ParameterTest, AModelWithNothingToChangeNeitherMutatesNorDraws) {
  modelSpec = Specify({"equal", "1rate", "none", "none", 1});
  Model model(modelSpec);
  // The generator's value is compared before and after, since even one unneeded draw would shift
  // the random sequence of everything that follows.
  const int32_t before = random.CurrentValue();
  EXPECT_EQ(model.SelectParameterForMutation(random), nullptr);
  EXPECT_EQ(model.Mutate(random, shape), 0);
  EXPECT_EQ(random.CurrentValue(), before);
}

// A configuration and the code Mutate must return for it on each call.
struct MutateCase {
  const char* name;
  ModelSettings settings;
  int code;
};
void PrintTo(const MutateCase& c, std::ostream* out) { *out << c.name; }

class ModelMutate : public ParameterTest, public ::testing::WithParamInterface<MutateCase> {};

TEST_P(ModelMutate, ReturnsItsCodeAndKeepsDerivedValuesConsistent) {
  modelSpec = Specify(GetParam().settings);
  Model model(modelSpec);
  const double freqs[4] = {0.1, 0.2, 0.3, 0.4};
  model.SetDefaultModelParameters(freqs, 0.5);
  const int k = model.NRateCats();
  std::vector<double> p(16 * k);
  shape = 2.0;
  std::vector<double> d1(16 * k), d2(16 * k);
  for (int i = 0; i < 25; ++i) {
    model.CalcDerivatives(0.1, p.data(), d1.data(), d2.data());  // leaves the eigen system clean
    ASSERT_EQ(model.Mutate(random, shape), GetParam().code);
    const int code = GetParam().code;
    // Frequencies and rates enter the rate matrix, so changing them outdates its decomposition.
    // Alpha, flex and pinv alter just category rates and probabilities and leave it current.
    EXPECT_EQ(model.EigenDirty(), code == MUT_PIS || code == MUT_RATES);
    double freqSum = 0, probSum = 0, meanRate = 0;
    for (int s = 0; s < 4; ++s) freqSum += model.StateFreq(s);
    for (int c = 0; c < k; ++c) {
      probSum += model.RateProbs()[c];
      meanRate += model.RateProbs()[c] * model.RateMults()[c];
    }
    EXPECT_NEAR(freqSum, 1.0, 1e-14);
    // The categories share what the invariable sites leave over, so their probabilities add to 1 -
    // pinv and not to 1.
    EXPECT_NEAR(probSum, 1.0 - model.PropInvar(), 1e-14);
    EXPECT_EQ(model.Rate(5), 1.0);
    EXPECT_LE(model.PropInvar(), model.MaxPropInvar());
    // Flex reports MUT_ALPHA too but has no gamma shape to derive its rates from, so it is left
    // out here and checked through its mean rate instead.
    if (code == MUT_ALPHA && k > 1 && !modelSpec.flexRates) {
      // 20 is the largest number of categories the settings accept.
      double rates[20], probs[20];
      DiscreteGamma(rates, probs, k, model.PropInvar(), model.Alpha());
      for (int c = 0; c < k; ++c) EXPECT_EQ(model.RateMults()[c], rates[c]);
    }
    if (modelSpec.flexRates) {
      EXPECT_NEAR(meanRate, 1.0, 1e-14);
    }
  }
}

// Each row leaves one kind of change possible, so the code is the same on all 25 rounds. Flex has
// two parameters, proportions and rates, and both return MUT_ALPHA.
INSTANTIATE_TEST_SUITE_P(OneParameterEach, ModelMutate,
    ::testing::Values(MutateCase{"frequencies", {"estimate", "fixed", "none", "none", 1}, MUT_PIS},
        MutateCase{"sixRates", {"equal", "6rate", "none", "none", 1}, MUT_RATES},
        MutateCase{"transitionRate", {"equal", "2rate", "none", "none", 1}, MUT_RATES},
        MutateCase{"alpha", {"equal", "1rate", "none", "gamma", 4}, MUT_ALPHA},
        MutateCase{"flex", {"equal", "1rate", "none", "flex", 4}, MUT_ALPHA},
        MutateCase{"invariants", {"equal", "1rate", "estimate", "none", 1}, MUT_PINV},
        MutateCase{
            "invariantsWithGamma", {"equal", "1rate", "estimate", "gammafixed", 4}, MUT_PINV}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ParameterTest, InvariantProportionStopsAtTheConstantShare) {
  modelSpec = Specify({"equal", "1rate", "estimate", "none", 1});
  Model model(modelSpec);
  const double freqs[4] = {0.25, 0.25, 0.25, 0.25};
  model.SetDefaultModelParameters(freqs, 0.3);
  // Starts just under the limit of 0.3, where 0.29 times about 4.6 would be 1.33. The proportion
  // stops at 0.3 and the single category gets the other 0.7.
  model.SetPinv(0.29);
  // The first draw chooses the only parameter, the second makes a multiplier of about 4.6.
  PlanDraws(0.5, [](const double* u) { return u[1] > 0.99; });
  shape = 1.0;
  EXPECT_EQ(model.Mutate(random, shape), MUT_PINV);
  EXPECT_EQ(model.PropInvar(), 0.3);
  EXPECT_DOUBLE_EQ(model.RateProbs()[0], 0.7);
}

TEST_F(ParameterTest, ALargeShapeMakesEveryStepSmall) {
  modelSpec = Specify({"equal", "1rate", "none", "gamma", 4});
  Model model(modelSpec);
  shape = 1e5;  // multipliers of standard deviation 0.003
  for (int i = 0; i < 20; ++i) {
    const double before = model.Alpha();
    model.Mutate(random, shape);
    // The multiplier has mean 1 and variance 1 / shape, so a tolerance of 0.02 is more than six
    // standard deviations.
    EXPECT_NEAR(model.Alpha() / before, 1.0, 0.02);
  }
}

}  // namespace
