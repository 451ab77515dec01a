/*
 * Checks log-gamma, the incomplete gamma ratio and the normal and chi-square quantiles against
 * closed forms and tabulated values. The last test feeds quantiles back through the incomplete
 * gamma ratio, so the two functions verify each other. Failures are reported as a return of -1,
 * and PointChi2 also leaves a code in the shared specialFunctionError.
 */
#include "util/SpecialFunctions.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(SpecialFunctions, LnGammaKnownValues) {
  EXPECT_NEAR(LnGamma(1.0), 0.0, 1e-10);
  EXPECT_NEAR(LnGamma(2.0), 0.0, 1e-10);
  EXPECT_NEAR(LnGamma(0.5), 0.5 * std::log(M_PI), 1e-10);
  // Gamma(10) = 9! = 362880.
  EXPECT_NEAR(LnGamma(10.0), std::log(362880.0), 1e-10);  // above the shift threshold
  EXPECT_NEAR(LnGamma(0.01), std::lgamma(0.01), 1e-9);
}

TEST(SpecialFunctions, IncompleteGammaEdgesAndBothBranches) {
  // The third argument is the log-gamma of the second, which the caller computes beforehand.
  EXPECT_EQ(IncompleteGamma(0.0, 2.0, LnGamma(2.0)), 0.0);
  EXPECT_EQ(IncompleteGamma(-1.0, 2.0, LnGamma(2.0)), -1.0);
  EXPECT_EQ(IncompleteGamma(1.0, 0.0, 0.0), -1.0);
  // P(1, x) = 1 - exp(-x): series (x <= 1) and continued fraction (x > 1, x >= alpha).
  for (double x : {0.3, 1.0, 2.5, 10.0})
    EXPECT_NEAR(IncompleteGamma(x, 1.0, LnGamma(1.0)), 1.0 - std::exp(-x), 1e-8) << x;
  // P(2, x) = 1 - exp(-x)(1 + x).
  for (double x : {0.5, 3.0, 7.0})
    EXPECT_NEAR(IncompleteGamma(x, 2.0, LnGamma(2.0)), 1.0 - std::exp(-x) * (1.0 + x), 1e-8) << x;
}

TEST(SpecialFunctions, PointNormalQuantiles) {
  EXPECT_NEAR(PointNormal(0.5), 0.0, 1e-7);
  EXPECT_NEAR(PointNormal(0.975), 1.95996, 1e-5);
  EXPECT_NEAR(PointNormal(0.025), -1.95996, 1e-5);
}

TEST(SpecialFunctions, PointChi2QuantilesAndFailures) {
  // With 2 degrees of freedom the distribution is exponential with mean 2, so its median is 2 ln
  // 2, about 1.386.
  EXPECT_NEAR(PointChi2(0.5, 2.0, false), 2.0 * std::log(2.0), 1e-6);
  EXPECT_NEAR(PointChi2(0.95, 1.0, false), 3.84146, 1e-4);
  EXPECT_NEAR(PointChi2(0.05, 10.0, false), 3.94030, 1e-4);
  EXPECT_NEAR(PointChi2(0.5, 0.2, false), 0.0011, 1e-3);  // the small-v starting branch
  // Read before the first failing call; each code below must likewise be read before the next call
  // can replace it.
  EXPECT_EQ(specialFunctionError, 0);
  EXPECT_EQ(PointChi2(0.000001, 4.0, false), -1.0);
  EXPECT_EQ(specialFunctionError, 1);
  EXPECT_EQ(PointChi2(0.5, 0.0, false), -1.0);
  EXPECT_EQ(specialFunctionError, 2);
}

// The chi-square quantile inverts the incomplete gamma ratio: P(v/2, q/2) = p.
TEST(SpecialFunctions, PointChi2InvertsIncompleteGamma) {
  for (double v : {0.5, 1.0, 4.0, 20.0, 2000.0})
    for (double p : {0.001, 0.1, 0.5, 0.9, 0.999}) {
      const double q = PointChi2(p, v, false);
      // A failed quantile of -1 ends the test here instead of reaching IncompleteGamma as a
      // negative x.
      ASSERT_GT(q, 0) << v << ' ' << p;
      EXPECT_NEAR(IncompleteGamma(q / 2, v / 2, LnGamma(v / 2)), p, 1e-6) << v << ' ' << p;
    }
}

}  // namespace
