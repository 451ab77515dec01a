/*
 * Checks how among-site rates and their category probabilities are filled in. The routines write
 * into arrays owned by the caller, and category probabilities must add up to 1 minus the
 * invariable share. DiscreteGamma gives rates whose plain mean is 1, while NormalizeRates makes
 * the probability-weighted mean 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "model/RateHeterogeneity.h"

namespace {

TEST(DiscreteGamma, FourCategoriesAtShapeOneHalf) {
  double rates[4], probs[4];
  DiscreteGamma(rates, probs, 4, 0.2, 0.5);
  const double expected[4] = {0.0334, 0.2519, 0.8203, 2.8944};
  double mean = 0.0;
  for (int c = 0; c < 4; ++c) {
    // Half a unit in the fourth decimal, the precision to which the expected rates are written.
    EXPECT_NEAR(rates[c], expected[c], 0.5e-4) << c;
    // What invariable sites leave, split over the categories: (1 - 0.2) / 4 = 0.2.
    EXPECT_DOUBLE_EQ(probs[c], 0.2);
    if (c > 0) {
      EXPECT_GT(rates[c], rates[c - 1]);
    }
    mean += rates[c] / 4;
  }
  EXPECT_NEAR(mean, 1.0, 1e-15);
}

TEST(DiscreteGamma, TwoCategoriesOfTheExponentialSplitAtItsMedian) {
  // Shape 1 is the exponential distribution: below the median ln 2 the mean is 1 - ln 2,
  // above it 1 + ln 2. The quantile routine is accurate to about 1e-6.
  double rates[2], probs[2];
  DiscreteGamma(rates, probs, 2, 0.0, 1.0);
  EXPECT_NEAR(rates[0], 1.0 - std::log(2.0), 1e-6);
  EXPECT_NEAR(rates[1], 1.0 + std::log(2.0), 1e-6);
  EXPECT_EQ(probs[0], 0.5);
  EXPECT_EQ(probs[1], 0.5);
}

TEST(DiscreteGamma, ExtremeShapesGiveNearlyEqualOrNearlyAllOrNothingRates) {
  double rates[4], probs[4];
  DiscreteGamma(rates, probs, 4, 0.0, 1e4);  // standard deviation 0.01
  for (double r : rates) EXPECT_NEAR(r, 1.0, 0.02);
  DiscreteGamma(rates, probs, 4, 0.0, 0.05);
  // The four rates total 4, so when the lower ones nearly vanish the top one approaches 4.
  EXPECT_LT(rates[0], 1e-6);
  EXPECT_GT(rates[3], 3.95);
  EXPECT_NEAR(rates[0] + rates[1] + rates[2] + rates[3], 4.0, 1e-12);
}

TEST(DiscreteGamma, RatesAverageOneForEveryCategoryCount) {
  for (int k = 2; k <= 20; ++k)
    for (double alpha : {0.1, 0.5, 2.0, 50.0}) {
      double rates[20], probs[20], mean = 0.0, probSum = 0.0;
      DiscreteGamma(rates, probs, k, 0.1, alpha);
      for (int c = 0; c < k; ++c) {
        mean += rates[c] / k;
        probSum += probs[c];
        EXPECT_GE(rates[c], 0.0) << k << ' ' << alpha;
      }
      EXPECT_NEAR(mean, 1.0, 1e-13) << k << ' ' << alpha;
      EXPECT_NEAR(probSum, 0.9, 1e-15) << k << ' ' << alpha;
    }
}

TEST(NormalizeRates, ScalesProbabilitiesToOneThenRatesToMeanOne) {
  double probs[3] = {1, 1, 2}, rates[3] = {1, 2, 3};
  // The probabilities total 4 and become 0.25, 0.25 and 0.5; the mean rate is then 0.25 + 0.5 +
  // 1.5 = 2.25, the divisor expected below.
  NormalizeRates(rates, probs, 3, false, 0.0);
  EXPECT_DOUBLE_EQ(probs[0], 0.25);
  EXPECT_DOUBLE_EQ(probs[1], 0.25);
  EXPECT_DOUBLE_EQ(probs[2], 0.5);
  for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(rates[c], (c + 1) / 2.25);
}

TEST(NormalizeRates, LeavesRoomForInvariableSites) {
  double probs[2] = {3, 1}, rates[2] = {0.5, 2.5};
  // Probabilities scale to 0.6 and 0.2, giving a weighted rate of 0.3 + 0.5 = 0.8; dividing by it
  // yields rates 0.625 and 3.125.
  NormalizeRates(rates, probs, 2, true, 0.2);
  EXPECT_DOUBLE_EQ(probs[0] + probs[1], 0.8);
  EXPECT_DOUBLE_EQ(probs[0] * rates[0] + probs[1] * rates[1], 1.0);
}

TEST(SetPinvProbs, SharesWhatInvariableSitesLeaveEqually) {
  double probs[5] = {9, 9, 9, 9, 9};
  SetPinvProbs(probs, 4, 0.2);
  for (int c = 0; c < 4; ++c) EXPECT_DOUBLE_EQ(probs[c], 0.2);
  EXPECT_EQ(probs[4], 9);  // beyond the categories in use
}

}  // namespace
