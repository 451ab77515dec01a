/*
 * Checks a seeded pseudo-random generator by its exact integer state and by the statistics of what
 * it draws. The fixture reseeds its generator to 1 before each test, so expected values can be
 * written as constants. Several tests compare the integer state after a call, because that state
 * reveals how many draws the call consumed. The gamma tests use a generator of their own with a
 * fixed seed, so their sample moments are repeatable.
 */
#include "util/RandomSource.h"

#include <gtest/gtest.h>

#include <cmath>

#include "util/SpecialFunctions.h"

namespace {

class RandomSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { rng.SetSeed(1); }
  RandomSource rng;
};

TEST_F(RandomSourceTest, SeedOneGivesTheMinimalStandardSequence) {
  const int32_t expected[] = {16807, 282475249, 1622650073, 984943658, 1144108930};
  rng.SetSeed(1);
  // The uniform is the new state divided by 2^31 - 1: 16807 / 2147483647 = 7.826e-06.
  EXPECT_DOUBLE_EQ(rng.Uniform(), 7.826369229600251e-06);
  EXPECT_EQ(rng.CurrentValue(), expected[0]);
  EXPECT_DOUBLE_EQ(rng.Uniform(), 0.13153778764189142);
  for (int i = 1; i < 5; ++i) {
    // The second draw was already made above, so i = 1 only checks the state and drawing resumes
    // at i = 2.
    if (i > 1) rng.Uniform();
    EXPECT_EQ(rng.CurrentValue(), expected[i]);
  }
  EXPECT_EQ(rng.InitialSeed(), 1);
}

TEST_F(RandomSourceTest, LargestSeedStaysInTheDomain) {
  rng.SetSeed(RandomSource::kLargestSeed);
  rng.Uniform();
  // Each step multiplies by 16807 modulo 2147483647. The largest seed, 2147483646, is congruent to
  // -1, so one step gives 2147483647 - 16807 = 2147466840.
  EXPECT_EQ(rng.CurrentValue(), 2147466840);
}

TEST_F(RandomSourceTest, UniformIntOfZeroDrawsNothing) {
  EXPECT_EQ(rng.UniformInt(0), 0);
  // The state still equals the seed; a single draw would have moved it to 16807.
  EXPECT_EQ(rng.CurrentValue(), 1);
  for (int i = 0; i < 1000; ++i) {
    const int k = rng.UniformInt(7);
    EXPECT_GE(k, 0);
    EXPECT_LT(k, 7);
  }
}

TEST_F(RandomSourceTest, RestoringTheStateContinuesTheSequence) {
  for (int i = 0; i < 10; ++i) rng.Uniform();
  const int32_t initial = rng.InitialSeed(), current = rng.CurrentValue();
  const double next = rng.Uniform();
  // Reseeding overwrites both the initial seed and the current state, so the checks below pass
  // only if Restore brings back both.
  rng.SetSeed(99);
  rng.Restore(initial, current);
  EXPECT_EQ(rng.Uniform(), next);
  EXPECT_EQ(rng.InitialSeed(), 1);
}

// Sample moments of 200000 draws: the standard error of the mean is sqrt(1/(shape n)), at
// most 0.0023 here, so 0.01 is over four standard errors; the variance check allows 5%.
class GammaMoments : public ::testing::TestWithParam<double> {};
TEST_P(GammaMoments, MeanOneVarianceOneOverShape) {
  const double shape = GetParam();
  RandomSource random;
  random.SetSeed(12345);
  const int n = 200000;
  double sum = 0, sumSquares = 0;
  for (int i = 0; i < n; ++i) {
    const double x = random.GammaMultiplier(shape);
    ASSERT_GT(x, 0);
    sum += x;
    sumSquares += x * x;
  }
  const double mean = sum / n, variance = sumSquares / n - mean * mean;
  EXPECT_NEAR(mean, 1.0, 0.01);
  // Scaling by the shape makes the 5% tolerance relative: at shape 100 the expected variance is
  // 0.01.
  EXPECT_NEAR(variance * shape, 1.0, 0.05);
}
INSTANTIATE_TEST_SUITE_P(Shapes, GammaMoments, ::testing::Values(1.0, 5.0, 100.0, 1000.0));

TEST_F(RandomSourceTest, FailedInversionConsumesOneMoreDraw) {
  // A seed whose first uniform lies outside the range PointChi2 accepts, and whose second
  // lies inside it: the multiplier must then use exactly two draws.
  int32_t seed = 1;
  for (;; ++seed) {
    rng.SetSeed(seed);
    const double first = rng.Uniform(), second = rng.Uniform();
    // Seed 1 is passed over, for example, because its first uniform, 7.83e-06, is above the lower
    // limit of 0.000002.
    if ((first < 0.000002 || first > 0.999998) && second >= 0.000002 && second <= 0.999998) break;
  }
  rng.SetSeed(seed);
  rng.Uniform();
  const double second = rng.Uniform();
  const int32_t afterTwo = rng.CurrentValue();
  rng.SetSeed(seed);
  const double x = rng.GammaMultiplier(2.0);
  EXPECT_EQ(rng.CurrentValue(), afterTwo);
  // Shape 2 corresponds to 4 degrees of freedom, and dividing by that same 4 gives the multiplier
  // a mean of 1.
  EXPECT_DOUBLE_EQ(x, PointChi2(second, 4.0, false) / 4.0);
}

}  // namespace
