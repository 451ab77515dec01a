#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "numerics/EigenSystem.h"
#include "numerics/LinearAlgebra.h"
#include "numerics/MatrixFixture.h"

namespace {

struct EigenResult {
  int code;
  std::vector<double> wr, wi;
  TestMatrix z;
};

EigenResult Decompose(const TestMatrix& a) {
  const int n = a.Order();
  TestMatrix work(a);
  EigenResult result{0, std::vector<double>(n), std::vector<double>(n), TestMatrix(n)};
  std::vector<int> interchange(n);
  std::vector<double> scale(n);
  result.code = EigenRealGeneral(n, work.Rows(), result.wr.data(), result.wi.data(),
      result.z.Rows(), interchange.data(), scale.data());
  return result;
}

double MaxAbs(const TestMatrix& a) {
  double largest = 0.0;
  for (int i = 0; i < a.Order(); ++i)
    for (int j = 0; j < a.Order(); ++j) largest = std::fmax(largest, std::fabs(a[i][j]));
  return largest;
}

// Largest residual of A z = lambda z over all eigenpairs, relative to |A| |z_j|. A complex
// pair (a +- ib) sits in columns j (real part of the vector) and j + 1 (imaginary part):
// A u = a u - b v and A v = b u + a v.
double WorstResidual(const TestMatrix& a, const EigenResult& e) {
  const int n = a.Order();
  double worst = 0.0;
  for (int j = 0; j < n; ++j) {
    const bool complexPair = e.wi[j] > 0.0;
    double size = 0.0;
    for (int i = 0; i < n; ++i) size = std::fmax(size, std::fabs(e.z[i][j]));
    if (complexPair)
      for (int i = 0; i < n; ++i) size = std::fmax(size, std::fabs(e.z[i][j + 1]));
    EXPECT_GT(size, 0.0) << "eigenvector " << j << " is zero";
    for (int i = 0; i < n; ++i) {
      double au = 0.0, av = 0.0;
      for (int k = 0; k < n; ++k) {
        au += a[i][k] * e.z[k][j];
        if (complexPair) av += a[i][k] * e.z[k][j + 1];
      }
      double ru = au - e.wr[j] * e.z[i][j], rv = 0.0;
      if (complexPair) {
        ru += e.wi[j] * e.z[i][j + 1];
        rv = av - e.wi[j] * e.z[i][j] - e.wr[j] * e.z[i][j + 1];
      }
      worst = std::fmax(worst, std::fmax(std::fabs(ru), std::fabs(rv)) / (MaxAbs(a) * size));
    }
    if (complexPair) ++j;
  }
  return worst;
}

TEST(EigenRealGeneral, IdentityHasUnitEigenvaluesAndUnitVectors) {
  TestMatrix identity(4);
  for (int i = 0; i < 4; ++i) identity[i][i] = 1.0;
  const EigenResult e = Decompose(identity);
  EXPECT_EQ(e.code, 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(e.wr[i], 1.0);
    EXPECT_EQ(e.wi[i], 0.0);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(e.z[i][j], i == j ? 1.0 : 0.0) << i << ',' << j;
  }
}

TEST(EigenRealGeneral, RotationHasImaginaryPair) {
  const TestMatrix rotation(2, {0.0, -1.0, 1.0, 0.0});
  const EigenResult e = Decompose(rotation);
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.wr[0], 0.0);
  EXPECT_EQ(e.wr[1], 0.0);
  EXPECT_EQ(e.wi[0], 1.0);
  EXPECT_EQ(e.wi[1], -1.0);
  EXPECT_LT(WorstResidual(rotation, e), 1e-15);
}

// Matrices that take each branch of the routine: permutation-only balancing (isolated
// eigenvalues at both ends), heavy scaling, complex pairs amid real eigenvalues, a
// defective block, and a larger order.
struct GeneralCase {
  const char* name;
  int n;
  std::vector<double> values;
  int expectedCode;
};
void PrintTo(const GeneralCase& c, std::ostream* out) { *out << c.name; }

class EigenGeneral : public ::testing::TestWithParam<GeneralCase> {};

TEST_P(EigenGeneral, EigenpairsSatisfyTheirEquation) {
  const GeneralCase& c = GetParam();
  TestMatrix a(c.n);
  for (int i = 0; i < c.n; ++i)
    for (int j = 0; j < c.n; ++j) a[i][j] = c.values[i * c.n + j];
  const EigenResult e = Decompose(a);
  EXPECT_EQ(e.code, c.expectedCode);
  // Backward-stable algorithm: residuals of a few ulps of |A| (a defective block loses
  // half the digits in its vectors, not in the residual).
  EXPECT_LT(WorstResidual(a, e), 1e-13);
}

INSTANTIATE_TEST_SUITE_P(Matrices, EigenGeneral,
    ::testing::Values(
        // Upper triangular: every eigenvalue isolated by permutation.
        GeneralCase{"triangular", 4, {1, 2, 3, 4, 0, 5, 6, 7, 0, 0, 8, 9, 0, 0, 0, 10}, 0},
        // Row 3 and column 0 isolate eigenvalues; the middle block still needs QR.
        GeneralCase{"partlyIsolated", 4, {7, 1, 2, 3, 0, 1, 4, 5, 0, 2, 3, 6, 0, 0, 0, -2}, 0},
        // Companion matrix of (x - 1)(x - 2)(x^2 + 1) = x^4 - 3x^3 + 3x^2 - 3x + 2.
        GeneralCase{"companion", 4, {3, -3, 3, -2, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, 2},
        // Two complex pairs.
        GeneralCase{"twoPairs", 4, {0, -2, 0, 0, 1, 0, 0, 0, 1, 1, 1, -3, 0, 2, 1, 1}, 2},
        // A Jordan block of size 2: eigenvalue 3 twice with one eigenvector.
        GeneralCase{"defective", 3, {3, 1, 0, 0, 3, 0, 1, 2, 5}, 0},
        GeneralCase{"order7", 7,
            {2, -1, 0, 3, 1, 0, 4, 1, 5, 2, 0, -3, 1, 0, 0, 2, -1, 1, 0, 2, 3, 4, 0, 1, 2, 1, -1, 0,
                -2, 1, 0, 0, 3, 1, 1, 1, 0, 1, 2, -4, 0, 2, 0, 3, -1, 1, 2, 0, 1},
            2}),
    [](const auto& row) { return std::string(row.param.name); });

// A reversible rate matrix Q[i][j] = r_ij pi_j with rows summing to 0.
TestMatrix RateMatrix(const double rates[6], const double freqs[4]) {
  TestMatrix q(4);
  int at = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j, ++at) {
      q[i][j] = rates[at] * freqs[j];
      q[j][i] = rates[at] * freqs[i];
    }
  for (int i = 0; i < 4; ++i) {
    double sum = 0.0;
    for (int j = 0; j < 4; ++j)
      if (j != i) sum += q[i][j];
    q[i][i] = -sum;
  }
  return q;
}

TEST(EigenRealGeneral, BalancingUndoesDiagonalScaling) {
  // D Q D^-1 has the eigenvalues of Q; with D = diag(1, 1e6, 1e-6, 1) its elements span 24
  // orders of magnitude, which unbalanced QR would turn into large eigenvalue errors.
  const double rates[6] = {1.3, 4.2, 0.7, 1.1, 5.5, 1.0}, freqs[4] = {0.3, 0.2, 0.15, 0.35};
  const double d[4] = {1.0, 1e6, 1e-6, 1.0};
  const TestMatrix q = RateMatrix(rates, freqs);
  TestMatrix scaled(4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) scaled[i][j] = d[i] * q[i][j] / d[j];
  const EigenResult plain = Decompose(q), balanced = Decompose(scaled);
  ASSERT_EQ(plain.code, 0);
  ASSERT_EQ(balanced.code, 0);
  std::vector<double> expected = plain.wr, found = balanced.wr;
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(found[k], expected[k], 1e-14) << k;
  EXPECT_LT(WorstResidual(scaled, balanced), 1e-15);
}

TEST(EigenRealGeneral, RandomReversibleRateMatricesHaveRealSpectraAndInvertibleVectors) {
  std::mt19937 engine(20061001);
  std::uniform_real_distribution<double> rateDraw(0.05, 20.0), freqDraw(0.05, 1.0);
  for (int trial = 0; trial < 50; ++trial) {
    double rates[6], freqs[4], total = 0.0;
    for (double& r : rates) r = rateDraw(engine);
    rates[5] = 1.0;
    for (double& f : freqs) total += f = freqDraw(engine);
    for (double& f : freqs) f /= total;
    const TestMatrix q = RateMatrix(rates, freqs);
    const EigenResult e = Decompose(q);
    ASSERT_EQ(e.code, 0) << trial;
    int zeros = 0;
    double zero = 0.0;
    for (int k = 0; k < 4; ++k) {
      // The zero eigenvalue comes out at rounding level of |Q|.
      if (std::fabs(e.wr[k]) < 1e-13 * MaxAbs(q)) {
        ++zeros;
        zero = e.wr[k];
      } else {
        EXPECT_LT(e.wr[k], 0.0) << trial;
      }
    }
    EXPECT_EQ(zeros, 1) << trial;
    EXPECT_LT(WorstResidual(q, e), 1e-14) << trial;

    TestMatrix u(e.z), uInv(4);
    double column[4];
    int pivot[4];
    ASSERT_EQ(InvertMatrix(4, u.Rows(), column, pivot, uInv.Rows()), 0);
    std::vector<double> c(64), expWork(4);
    TestMatrix z(e.z), p(4);
    ComputeCijk(c.data(), 4, z.Rows(), uInv.Rows());
    ComputePij(c.data(), e.wr.data(), expWork.data(), 1.0, 0.0, 4, p.Rows());
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(p[i][j], i == j ? 1.0 : 0.0, 1e-14) << trial;
    // Long enough for every decaying term to vanish: every row is the frequencies, apart
    // from the rounding of the zero eigenvalue, which rate x time = 1000 multiplies.
    ComputePij(c.data(), e.wr.data(), expWork.data(), 2.0, 500.0, 4, p.Rows());
    const double drift = std::fabs(std::expm1(zero * 1000.0));
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(p[i][j], freqs[j], 1e-14 + drift) << trial;
  }
}

TEST(EigenRealGeneral, NotANumberEndsTheIterationWithTheDriverCode) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const TestMatrix a(3, {1, 2, 3, 4, nan, 6, 7, 8, 9});
  testing::internal::CaptureStdout();
  const EigenResult e = Decompose(a);
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(), "\nInternal error in 'EigenRealGeneral'.\nrc = 2\n");
  EXPECT_EQ(e.code, 1);
}

TEST(ComputePij, RoundingBelowZeroIsStoredAsZero) {
  // Row 0 sums to -1e-17, row 1 to a proper value.
  const double c[8] = {1e-17, -2e-17, 0.0, 0.0, 0.5, 0.5, 0.25, 0.0};
  const double lambda[2] = {0.0, 0.0};
  double expWork[2];
  TestMatrix p(2);
  ComputePij(c, lambda, expWork, 1.0, 1.0, 2, p.Rows());
  EXPECT_EQ(p[0][0], 0.0);
  EXPECT_FALSE(std::signbit(p[0][0]));
  EXPECT_EQ(p[0][1], 0.0);
  EXPECT_EQ(p[1][0], 1.0);
  EXPECT_EQ(p[1][1], 0.25);
}

}  // namespace
