#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "numerics/LinearAlgebra.h"
#include "numerics/MatrixFixture.h"

namespace {

// Largest |A B - I| over all elements.
double DistanceOfProductFromIdentity(const TestMatrix& a, const TestMatrix& b) {
  double worst = 0.0;
  const int n = a.Order();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int k = 0; k < n; ++k) sum += a[i][k] * b[k][j];
      worst = std::fmax(worst, std::fabs(sum - (i == j ? 1.0 : 0.0)));
    }
  return worst;
}

TEST(InvertMatrix, InverseTimesMatrixIsIdentityWhenPivotingIsNeeded) {
  // A zero leading element and rows of very different size force row exchanges and make the
  // implicit (scaled) pivot choice differ from the plain largest-element one.
  const TestMatrix original(4, {0.0, 2.0, 1.0, 3.0,      //
                                   1e3, 4e3, 2e3, 1e3,   //
                                   0.5, 0.25, 0.0, 1.0,  //
                                   2.0, 1.0, 3.0, 0.0});
  TestMatrix work(original), inverse(4);
  double column[4];
  int pivot[4];
  ASSERT_EQ(InvertMatrix(4, work.Rows(), column, pivot, inverse.Rows()), 0);
  // Condition number is about 1e3, so a few hundred ulps of error are expected.
  EXPECT_LT(DistanceOfProductFromIdentity(original, inverse), 1e-12);
  EXPECT_LT(DistanceOfProductFromIdentity(inverse, original), 1e-12);
}

TEST(LUBackSubstitute, SolvesWithLeadingZerosInTheRightHandSide) {
  const TestMatrix original(3, {4.0, -2.0, 1.0, -2.0, 4.0, -2.0, 1.0, -2.0, 4.0});
  TestMatrix lu(original);
  double scale[3], b[3] = {0.0, 0.0, 3.0};
  int pivot[3];
  ASSERT_EQ(LUDecompose(lu.Rows(), 3, scale, pivot), 0);
  LUBackSubstitute(b, lu.Rows(), 3, pivot);
  for (int i = 0; i < 3; ++i) {
    const double row = original[i][0] * b[0] + original[i][1] * b[1] + original[i][2] * b[2];
    EXPECT_NEAR(row, i == 2 ? 3.0 : 0.0, 1e-14) << i;
  }
}

TEST(LUDecompose, ZeroPivotAfterEliminationBecomesTiny) {
  // Singular but without a zero row: elimination leaves an exact 0 pivot.
  TestMatrix a(2, {1.0, 2.0, 2.0, 4.0});
  double scale[2];
  int pivot[2];
  EXPECT_EQ(LUDecompose(a.Rows(), 2, scale, pivot), 0);
  EXPECT_EQ(a[1][1], 1e-20);
}

TEST(InvertMatrix, ZeroRowIsReportedAndLeavesTheOutputUntouched) {
  TestMatrix a(3, {1.0, 2.0, 3.0, 0.0, 0.0, 0.0, 4.0, 5.0, 6.0});
  TestMatrix inverse(3, {7, 7, 7, 7, 7, 7, 7, 7, 7});
  double column[3];
  int pivot[3];
  testing::internal::CaptureStdout();
  const int code = InvertMatrix(3, a.Rows(), column, pivot, inverse.Rows());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "singular matrix in routine LUDecompose");
  EXPECT_EQ(code, 1);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(inverse[i][j], 7.0);
}

}  // namespace
