#include "likelihood/Kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "numerics/LinearAlgebra.h"

namespace {

using Vec = std::vector<double>;

const KernelSet* FindSet(const std::string& name) {
  return name == "avx2" ? Avx2Kernels() : &PortableKernels();
}

// ---- The reference: plain loops written straight from the formulas, in long double. ----

// A tip's factor for state s at the upper end: the sum of the matrix row over the possible
// bases; all four bases count as exactly 1 for P and 0 for its derivatives.
long double RefTip(const Vec& m, int r, int s, int mask, bool derivative) {
  if (mask == 15) return derivative ? 0 : 1;
  long double sum = 0;
  for (int t = 0; t < 4; ++t)
    if (mask & (1 << t)) sum += m[16 * r + 4 * s + t];
  return sum;
}

long double RefThrough(const Vec& m, const Vec& x, int rates, int p, int r, int s) {
  long double sum = 0;
  for (int t = 0; t < 4; ++t) sum += m[16 * r + 4 * s + t] * x[(p * rates + r) * 4 + t];
  return sum;
}

// One side B of a branch: an internal array through matrices, or a tip's masks.
struct RefSide {
  const Vec* b = nullptr;
  const std::vector<int>* underflow = nullptr;
  const std::vector<unsigned char>* masks = nullptr;
  long double Factor(const Vec& m, int rates, int p, int r, int s, bool derivative) const {
    return masks ? RefTip(m, r, s, (*masks)[p], derivative) : RefThrough(m, *b, rates, p, r, s);
  }
  int Underflow(int p) const { return underflow ? (*underflow)[p] : 0; }
};

struct RefTerms {
  Vec freqs, weights;
  std::vector<int> counts, constantMasks;
  int lastConstant = -1;
  double pinv = 0;
  SiteTerms View() const {
    SiteTerms t;
    t.freqs = freqs.data();
    t.rateWeights = weights.data();
    t.patternCounts = counts.data();
    t.lastConstant = lastConstant;
    t.constantMasks = constantMasks.data();
    t.pinv = pinv;
    return t;
  }
  long double Invariant(int p) const {
    if (p > lastConstant) return 0;
    long double f = 0;
    for (int s = 0; s < 4; ++s)
      if (constantMasks[p] & (1 << s)) f += freqs[s];
    return pinv * f;
  }
};

struct RefDerivs {
  long double lnL = 0, d1 = 0, d2 = 0, termScale = 0;  // size of the derivative terms
};

// lnL, d1 and d2 straight from the definitions: L = sum_s pi_s sum_r w_r A g (+ C e^U).
RefDerivs RefBranch(int patterns, int rates, const Vec& a, const std::vector<int>& underflowA,
    const RefSide& side, const Vec& m0, const Vec& m1, const Vec& m2, const RefTerms& terms) {
  RefDerivs out;
  for (int p = 0; p < patterns; ++p) {
    if (terms.counts[p] == 0) continue;
    long double l = 0, l1 = 0, l2 = 0;
    for (int r = 0; r < rates; ++r)
      for (int s = 0; s < 4; ++s) {
        const long double h = terms.weights[r] * terms.freqs[s] * a[(p * rates + r) * 4 + s];
        l += h * side.Factor(m0, rates, p, r, s, false);
        l1 += h * side.Factor(m1, rates, p, r, s, true);
        l2 += h * side.Factor(m2, rates, p, r, s, true);
      }
    const int u = underflowA[p] + side.Underflow(p);
    l += terms.Invariant(p) * std::exp(static_cast<long double>(u));
    out.lnL += terms.counts[p] * (std::log(l) - u);
    out.d1 += terms.counts[p] * l1 / l;
    out.d2 += terms.counts[p] * (l2 / l - (l1 / l) * (l1 / l));
    out.termScale += terms.counts[p] * (std::fabs(l1 / l) + std::fabs(l2 / l) + (l1 / l) * (l1 / l));
  }
  return out;
}

// ---- Random inputs of realistic shape. ----

constexpr int kPatterns = 41;  // odd, and more than 15 so every state set occurs

struct Inputs {
  int rates;
  Vec left, right, pLeft, pRight, dP, d2P;
  std::vector<unsigned char> leftMasks, rightMasks;
  std::vector<int> underflowLeft, underflowRight;
  Vec leftTable, rightTable, dTable, d2Table;
  RefTerms terms;

  Inputs(int numRates, unsigned seed) : rates(numRates) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> positive(0.01, 1.0), signedValue(-1.0, 1.0);
    auto fill = [&](Vec& v, int n, auto& dist) {
      v.resize(n);
      for (double& x : v) x = dist(gen);
    };
    const int values = kPatterns * rates * 4;
    fill(left, values, positive);
    fill(right, values, positive);
    fill(pLeft, 16 * rates, positive);
    fill(pRight, 16 * rates, positive);
    fill(dP, 16 * rates, signedValue);
    fill(d2P, 16 * rates, signedValue);
    for (int p = 0; p < kPatterns; ++p) {
      leftMasks.push_back(static_cast<unsigned char>(1 + p % 15));
      rightMasks.push_back(static_cast<unsigned char>(1 + (7 * p + 3) % 15));
      underflowLeft.push_back(static_cast<int>(gen() % 4));
      underflowRight.push_back(static_cast<int>(gen() % 4));
      terms.counts.push_back(p == 3 ? 0 : static_cast<int>(1 + gen() % 5));
    }
    // Not a multiple of four: one group of four patterns mixes constant and variable ones.
    terms.lastConstant = 9;
    for (int p = 0; p <= terms.lastConstant; ++p)
      terms.constantMasks.push_back(static_cast<int>(1 + gen() % 15));
    terms.pinv = 0.15;
    fill(terms.freqs, 4, positive);
    fill(terms.weights, rates, positive);
    double freqSum = 0, weightSum = 0;
    for (double f : terms.freqs) freqSum += f;
    for (double w : terms.weights) weightSum += w;
    for (double& f : terms.freqs) f /= freqSum;
    for (double& w : terms.weights) w *= (1 - terms.pinv) / weightSum;
    leftTable.resize(TipTableSize(rates));
    rightTable.resize(TipTableSize(rates));
    dTable.resize(TipTableSize(rates));
    d2Table.resize(TipTableSize(rates));
    BuildTipTable(rates, pLeft.data(), 1.0, leftTable.data());
    BuildTipTable(rates, pRight.data(), 1.0, rightTable.data());
    BuildTipTable(rates, dP.data(), 0.0, dTable.data());
    BuildTipTable(rates, d2P.data(), 0.0, d2Table.data());
  }
  RefSide InternalRight() const { return RefSide{&right, &underflowRight, nullptr}; }
  RefSide TipRight() const { return RefSide{nullptr, nullptr, &rightMasks}; }
};

// Relative agreement, as long as the compared sums hold no cancellation.
void ExpectClose(const Vec& got, const std::vector<long double>& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], static_cast<double>(want[i]), tolerance * std::fabs(want[i])) << i;
}

// Each kernel set and category count runs against the reference; 4 is the unrolled path,
// 3 catches a general path that silently assumes an even or power-of-two count.
class KernelsMatchReference : public ::testing::TestWithParam<std::tuple<std::string, int>> {
 protected:
  void SetUp() override {
    set = FindSet(std::get<0>(GetParam()));
    if (!set) GTEST_SKIP() << "this CPU lacks AVX2 or FMA";
  }
  const KernelSet* set = nullptr;
  const int rates = std::get<1>(GetParam());
  const Inputs in{rates, 1000u + static_cast<unsigned>(rates)};
  const int values = kPatterns * rates * 4;
};

// Sums of positive products are accurate to a few units in the last place either way.
constexpr double kSumTolerance = 1e-13;

TEST_P(KernelsMatchReference, CombineRoutines) {
  std::vector<long double> internalInternal, internalTip, tipTip;
  for (int p = 0; p < kPatterns; ++p)
    for (int r = 0; r < rates; ++r)
      for (int s = 0; s < 4; ++s) {
        const long double fromLeft = RefThrough(in.pLeft, in.left, rates, p, r, s);
        internalInternal.push_back(fromLeft * RefThrough(in.pRight, in.right, rates, p, r, s));
        internalTip.push_back(fromLeft * RefTip(in.pRight, r, s, in.rightMasks[p], false));
        tipTip.push_back(RefTip(in.pLeft, r, s, in.leftMasks[p], false) *
                         RefTip(in.pRight, r, s, in.rightMasks[p], false));
      }
  Vec out(values);
  set->combineInternalInternal(kPatterns, rates, in.left.data(), in.pLeft.data(),
      in.right.data(), in.pRight.data(), out.data());
  ExpectClose(out, internalInternal, kSumTolerance);
  set->combineInternalTip(kPatterns, rates, in.left.data(), in.pLeft.data(),
      in.rightMasks.data(), in.rightTable.data(), out.data());
  ExpectClose(out, internalTip, kSumTolerance);
  set->combineTipTip(kPatterns, rates, in.leftMasks.data(), in.leftTable.data(),
      in.rightMasks.data(), in.rightTable.data(), out.data());
  ExpectClose(out, tipTip, kSumTolerance);
}

TEST_P(KernelsMatchReference, RootProducts) {
  std::vector<long double> withInternal, withTip;
  for (int p = 0; p < kPatterns; ++p)
    for (int r = 0; r < rates; ++r)
      for (int s = 0; s < 4; ++s) {
        const long double a = in.left[(p * rates + r) * 4 + s];
        withInternal.push_back(a * RefThrough(in.pRight, in.right, rates, p, r, s));
        withTip.push_back(a * RefTip(in.pRight, r, s, in.rightMasks[p], false));
      }
  Vec out(values);
  set->rootProductInternal(kPatterns, rates, in.left.data(), in.right.data(), in.pRight.data(),
      out.data());
  ExpectClose(out, withInternal, kSumTolerance);
  set->rootProductTip(kPatterns, rates, in.left.data(), in.rightMasks.data(),
      in.rightTable.data(), out.data());
  ExpectClose(out, withTip, kSumTolerance);
}

TEST_P(KernelsMatchReference, RootLnLAndBranchDerivatives) {
  const SiteTerms terms = in.terms.View();
  for (const bool tip : {false, true}) {
    SCOPED_TRACE(tip ? "tip side" : "internal side");
    const RefDerivs want = RefBranch(kPatterns, rates, in.left, in.underflowLeft,
        tip ? in.TipRight() : in.InternalRight(), in.pRight, in.dP, in.d2P, in.terms);
    const double lnL = tip
        ? set->rootLnLTip(kPatterns, rates, in.left.data(), in.underflowLeft.data(),
              in.rightMasks.data(), in.rightTable.data(), terms)
        : set->rootLnLInternal(kPatterns, rates, in.left.data(), in.underflowLeft.data(),
              in.right.data(), in.pRight.data(), in.underflowRight.data(), terms);
    const BranchDerivs got = tip
        ? set->branchDerivsTip(kPatterns, rates, in.left.data(), in.underflowLeft.data(),
              in.rightMasks.data(), in.rightTable.data(), in.dTable.data(), in.d2Table.data(),
              terms)
        : set->branchDerivsInternal(kPatterns, rates, in.left.data(), in.underflowLeft.data(),
              in.right.data(), in.underflowRight.data(), in.pRight.data(), in.dP.data(),
              in.d2P.data(), terms);
    EXPECT_NEAR(lnL, static_cast<double>(want.lnL), 1e-13 * std::fabs(want.lnL));
    // The derivative matrices have mixed signs, so measure against the size of the terms.
    EXPECT_NEAR(got.d1, static_cast<double>(want.d1), 1e-12 * want.termScale);
    EXPECT_NEAR(got.d2, static_cast<double>(want.d2), 1e-12 * want.termScale);
  }
}

TEST_P(KernelsMatchReference, RescalingKeepsLnLAndDerivatives) {
  // Shrink the patterns by growing powers of ten, so some stay above the threshold, most are
  // rescaled by different amounts, and constant patterns exercise the e^U invariable term.
  Vec shrunk = in.left;
  for (int p = 0; p < kPatterns; ++p)
    for (int i = 0; i < rates * 4; ++i) shrunk[p * rates * 4 + i] *= std::pow(10.0, -3.0 * p);
  std::vector<int> counts(kPatterns, 0), noCounts(kPatterns, 0);
  const SiteTerms terms = in.terms.View();
  auto score = [&](const Vec& a, const std::vector<int>& u) {
    return set->branchDerivsInternal(kPatterns, rates, a.data(), u.data(), in.right.data(),
        noCounts.data(), in.pRight.data(), in.dP.data(), in.d2P.data(), terms);
  };
  auto lnL = [&](const Vec& a, const std::vector<int>& u) {
    return set->rootLnLInternal(kPatterns, rates, a.data(), u.data(), in.right.data(),
        in.pRight.data(), noCounts.data(), terms);
  };
  const BranchDerivs before = score(shrunk, noCounts);
  Vec rescaled = shrunk;
  ASSERT_EQ(set->rescalePatterns(kPatterns, rates, rescaled.data(), counts.data()), 0);
  EXPECT_EQ(counts[0], 0);
  EXPECT_GT(counts[kPatterns - 1], 250);
  const BranchDerivs after = score(rescaled, counts);
  const double lnLBefore = lnL(shrunk, noCounts);
  EXPECT_NEAR(lnL(rescaled, counts), lnLBefore, 1e-12 * std::fabs(lnLBefore));
  const double scale = std::fabs(before.d1) + std::fabs(before.d2);
  EXPECT_NEAR(after.d1, before.d1, 1e-11 * scale);
  EXPECT_NEAR(after.d2, before.d2, 1e-11 * scale);
}

// An eigen system of the shape a reversible Q has: eigenvalue 0 with the all-ones
// eigenvector (so that P keeps rows summing to 1), the other eigenvectors random; P_r(b) = U diag(e^(x_rk b)) U^-1 and its derivatives.
struct EigenInputs {
  Vec u = Vec(16), uInv = Vec(16), rates;  // x_rk at 4 r + k
  EigenInputs(int numRates, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> noise(-0.4, 0.4);
    const double lambda[4] = {0, -0.6, -1.3, -2.2};
    for (int s = 0; s < 4; ++s)
      for (int k = 0; k < 4; ++k) u[4 * s + k] = k == 0 ? 1 : (s == k) + noise(gen);
    Vec work = u;
    double *rows[4], *invRows[4], column[4];
    int pivot[4];
    for (int i = 0; i < 4; ++i) {
      rows[i] = work.data() + 4 * i;
      invRows[i] = uInv.data() + 4 * i;
    }
    EXPECT_EQ(InvertMatrix(4, rows, column, pivot, invRows), 0);
    for (int r = 0; r < numRates; ++r)
      for (int k = 0; k < 4; ++k) rates.push_back(lambda[k] * (0.3 + 0.5 * r));
  }
  // order 0: e^(x b), 1: x e^(x b), 2: x^2 e^(x b).
  Vec Factors(double b, int order) const {
    Vec f;
    for (double x : rates) f.push_back(std::pow(x, order) * std::exp(x * b));
    return f;
  }
  Vec Matrices(double b, int order) const {
    const Vec f = Factors(b, order);
    const int numRates = static_cast<int>(rates.size()) / 4;
    Vec m(16 * numRates, 0.0);
    for (int r = 0; r < numRates; ++r)
      for (int s = 0; s < 4; ++s)
        for (int t = 0; t < 4; ++t)
          for (int k = 0; k < 4; ++k)
            m[16 * r + 4 * s + t] += u[4 * s + k] * f[4 * r + k] * uInv[4 * k + t];
    return m;
  }
};

TEST_P(KernelsMatchReference, EigenBufferDerivativesAtTwoLengths) {
  // The buffer is built at one length (derivatives formed on the way) and then read at
  // another, as the Newton steps of one branch do; both are compared with the reference on
  // the matrices the eigen system gives.
  const EigenInputs eigen(rates, 500u + static_cast<unsigned>(rates));
  const SiteTerms terms = in.terms.View();
  Vec buffer(BranchBufferSize(kPatterns, rates));
  const RefSide side = in.InternalRight();
  const double first = 0.3, second = 0.05;
  const Vec e = eigen.Factors(first, 0), e1 = eigen.Factors(first, 1),
            e2 = eigen.Factors(first, 2);
  EigenFactors factors;
  factors.e = e.data();
  factors.d1 = e1.data();
  factors.d2 = e2.data();
  const BranchDerivs built = set->buildBranchBuffer(kPatterns, rates, in.left.data(),
      in.underflowLeft.data(), in.right.data(), in.underflowRight.data(), eigen.u.data(),
      eigen.uInv.data(), factors, terms, buffer.data());
  const Vec f = eigen.Factors(second, 0), f1 = eigen.Factors(second, 1),
            f2 = eigen.Factors(second, 2);
  factors.e = f.data();
  factors.d1 = f1.data();
  factors.d2 = f2.data();
  const BranchDerivs read =
      set->branchBufferDerivs(kPatterns, rates, buffer.data(), factors, terms.patternCounts);
  for (const auto& [length, got] : {std::pair<double, BranchDerivs>{first, built},
           std::pair<double, BranchDerivs>{second, read}}) {
    SCOPED_TRACE(length);
    const RefDerivs want = RefBranch(kPatterns, rates, in.left, in.underflowLeft, side,
        eigen.Matrices(length, 0), eigen.Matrices(length, 1), eigen.Matrices(length, 2),
        in.terms);
    // The eigenbasis sums terms of both signs: measured against the size of the terms, and
    // looser than the direct path by the condition of U.
    EXPECT_NEAR(got.d1, static_cast<double>(want.d1), 1e-11 * want.termScale);
    EXPECT_NEAR(got.d2, static_cast<double>(want.d2), 1e-11 * want.termScale);
  }
}

INSTANTIATE_TEST_SUITE_P(SetsAndRates, KernelsMatchReference,
    ::testing::Combine(::testing::Values(std::string("portable"), std::string("avx2")),
        ::testing::Values(1, 2, 3, 4, 8)),
    [](const auto& row) {
      return std::get<0>(row.param) + "_rates" + std::to_string(std::get<1>(row.param));
    });

// The two sets side by side: the vector code may only differ by rounding.
class Avx2AgainstPortable : public ::testing::TestWithParam<int> {};

TEST_P(Avx2AgainstPortable, AgreeWithin1e12) {
  const KernelSet* avx2 = Avx2Kernels();
  if (!avx2) GTEST_SKIP() << "this CPU lacks AVX2 or FMA";
  const KernelSet& portable = PortableKernels();
  const int rates = GetParam(), values = kPatterns * rates * 4;
  const Inputs in(rates, 77u);
  const SiteTerms terms = in.terms.View();
  auto same = [](double x, double y) { return std::fabs(x - y) <= 1e-12 * std::fabs(y); };
  for (int routine = 0; routine < 5; ++routine) {
    Vec outs[2] = {Vec(values), Vec(values)};
    const KernelSet* sets[2] = {&portable, avx2};
    for (int k = 0; k < 2; ++k) {
      double* out = outs[k].data();
      switch (routine) {
        case 0:
          sets[k]->combineInternalInternal(kPatterns, rates, in.left.data(), in.pLeft.data(),
              in.right.data(), in.pRight.data(), out);
          break;
        case 1:
          sets[k]->combineInternalTip(kPatterns, rates, in.left.data(), in.pLeft.data(),
              in.rightMasks.data(), in.rightTable.data(), out);
          break;
        case 2:
          sets[k]->combineTipTip(kPatterns, rates, in.leftMasks.data(), in.leftTable.data(),
              in.rightMasks.data(), in.rightTable.data(), out);
          break;
        case 3:
          sets[k]->rootProductInternal(kPatterns, rates, in.left.data(), in.right.data(),
              in.pRight.data(), out);
          break;
        case 4:
          sets[k]->rootProductTip(kPatterns, rates, in.left.data(), in.rightMasks.data(),
              in.rightTable.data(), out);
          break;
      }
    }
    for (int i = 0; i < values; ++i)
      ASSERT_PRED2(same, outs[1][i], outs[0][i]) << "routine " << routine << " value " << i;
  }
  const double lnL[2] = {
      portable.rootLnLInternal(kPatterns, rates, in.left.data(), in.underflowLeft.data(),
          in.right.data(), in.pRight.data(), in.underflowRight.data(), terms),
      avx2->rootLnLInternal(kPatterns, rates, in.left.data(), in.underflowLeft.data(),
          in.right.data(), in.pRight.data(), in.underflowRight.data(), terms)};
  EXPECT_PRED2(same, lnL[1], lnL[0]);
  const BranchDerivs derivs[2] = {
      portable.branchDerivsTip(kPatterns, rates, in.left.data(), in.underflowLeft.data(),
          in.rightMasks.data(), in.rightTable.data(), in.dTable.data(), in.d2Table.data(), terms),
      avx2->branchDerivsTip(kPatterns, rates, in.left.data(), in.underflowLeft.data(),
          in.rightMasks.data(), in.rightTable.data(), in.dTable.data(), in.d2Table.data(),
          terms)};
  EXPECT_PRED2(same,
      avx2->rootLnLTip(kPatterns, rates, in.left.data(), in.underflowLeft.data(),
          in.rightMasks.data(), in.rightTable.data(), terms),
      portable.rootLnLTip(kPatterns, rates, in.left.data(), in.underflowLeft.data(),
          in.rightMasks.data(), in.rightTable.data(), terms));
  EXPECT_NEAR(derivs[1].d1, derivs[0].d1, 1e-12 * std::fabs(derivs[0].d2));
  EXPECT_NEAR(derivs[1].d2, derivs[0].d2, 1e-12 * std::fabs(derivs[0].d2));
}

INSTANTIATE_TEST_SUITE_P(Rates, Avx2AgainstPortable, ::testing::Values(1, 3, 4, 8, 20));

// ---- Decoding tip strings. ----

struct DecodeCase {
  const char* name;
  std::vector<int> bytes;
  int numPatterns;
  std::vector<int> masks;  // expected; empty when the string is malformed
};
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }
class DecodeTipStrings : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTipStrings, GiveOneStateSetPerPattern) {
  const DecodeCase& c = GetParam();
  std::string codes;
  for (int b : c.bytes) codes.push_back(static_cast<char>(b));
  std::vector<unsigned char> masks(c.numPatterns, 0);
  const int read = DecodeTipString(c.numPatterns, codes.data(), static_cast<int>(codes.size()),
      masks.data());
  if (c.masks.empty()) {
    EXPECT_EQ(read, -1);
    return;
  }
  EXPECT_EQ(read, static_cast<int>(codes.size()));
  EXPECT_EQ(std::vector<int>(masks.begin(), masks.end()), c.masks);
}

INSTANTIATE_TEST_SUITE_P(Codes, DecodeTipStrings,
    ::testing::Values(DecodeCase{"bases_and_missing", {0, 1, 2, 3, -4}, 5, {1, 2, 4, 8, 15}},
        DecodeCase{"two_base_ambiguities", {-2, 0, 2, -2, 1, 3}, 2, {5, 10}},
        DecodeCase{"three_base_ambiguity_between_bases", {3, -3, 0, 1, 3, 0}, 3, {8, 11, 1}},
        DecodeCase{"string_ends_early", {0, 1}, 3, {}},
        DecodeCase{"ambiguity_cut_short", {-3, 0, 1}, 1, {}},
        DecodeCase{"code_out_of_range", {4}, 1, {}},
        DecodeCase{"minus_one_is_not_a_code", {-1, 0}, 1, {}},
        DecodeCase{"listed_base_out_of_range", {-2, 0, 7}, 1, {}}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Rescaling and site logarithms, pattern by pattern. ----

// Behaviour each kernel set must show on its own, apart from the random-input comparisons.
class EachKernelSet : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    set = FindSet(GetParam());
    if (!set) GTEST_SKIP() << "this CPU lacks AVX2 or FMA";
  }
  const KernelSet* set = nullptr;
};

TEST_P(EachKernelSet, RescalesSmallPatternsByWholePowersOfE) {
  // Two categories; each pattern's largest value is put at one position, the rest at half.
  struct Row {
    double largest;
    int k;  // 5 - trunc(ln largest), 0 when untouched
  };
  const std::vector<Row> rows = {{1.0, 0}, {1e-5, 0}, {0.99e-5, 16}, {1e-100, 235},
      {1.5e-150, 5 + 344}, {3e-7, 5 + 15}};
  const int rates = 2, block = rates * 4, n = static_cast<int>(rows.size());
  Vec values(n * block);
  std::vector<int> counts(n, 7);
  for (int p = 0; p < n; ++p)
    for (int i = 0; i < block; ++i) values[p * block + i] = rows[p].largest * (i == p ? 1 : 0.5);
  ASSERT_EQ(set->rescalePatterns(n, rates, values.data(), counts.data()), 0);
  for (int p = 0; p < n; ++p) {
    EXPECT_EQ(counts[p], 7 + rows[p].k) << p;
    const double factor = std::exp(static_cast<double>(rows[p].k));
    for (int i = 0; i < block; ++i)
      EXPECT_DOUBLE_EQ(values[p * block + i], rows[p].largest * (i == p ? 1 : 0.5) * factor);
  }
}

TEST_P(EachKernelSet, ReportsUnrepresentablePatterns) {
  Vec values(4 * 4 * 3, 1e-3);
  for (int i = 16; i < 32; ++i) values[i] = 1e-151;  // the second of three patterns
  std::vector<int> counts(3, 0);
  EXPECT_EQ(set->rescalePatterns(3, 4, values.data(), counts.data()), kRescaleFailed);
}

INSTANTIATE_TEST_SUITE_P(Sets, EachKernelSet, ::testing::Values("portable", "avx2"),
    [](const auto& row) { return std::string(row.param); });

TEST(SiteValue, InvariableTermSurvivesHugeUnderflowCounts) {
  // Constant patterns of a big tree: the variable parts were scaled up by e^750 to e^800,
  // beyond what e^U can represent. Each site value is then the invariable part alone. Five
  // patterns, so that four go through the vector path and one through the scalar one.
  constexpr int kPats = 5;
  const Vec a(16 * kPats, 0.3), freqs = {0.1, 0.2, 0.3, 0.4}, weights = {0.2, 0.2, 0.2, 0.2};
  const std::vector<int> underflow = {800, 750, 710, 746, 800}, counts = {3, 1, 2, 1, 1},
                         constantMasks = {4, 4, 4, 4, 4};
  const std::vector<unsigned char> masks(kPats, 4);
  Vec p(64), table(TipTableSize(4)), dTable(TipTableSize(4));
  for (int i = 0; i < 64; ++i) p[i] = (i % 5 == 0) ? 0.9 : 0.1 / 3;
  BuildTipTable(4, p.data(), 1.0, table.data());
  BuildTipTable(4, p.data(), 0.0, dTable.data());
  SiteTerms terms;
  terms.freqs = freqs.data();
  terms.rateWeights = weights.data();
  terms.patternCounts = counts.data();
  terms.lastConstant = kPats - 1;
  terms.constantMasks = constantMasks.data();
  terms.pinv = 0.2;
  const double want = 8 * std::log(0.2 * 0.3);
  for (const KernelSet* set : {&PortableKernels(), Avx2Kernels()}) {
    if (!set) continue;
    SCOPED_TRACE(set->name);
    EXPECT_NEAR(set->rootLnLTip(kPats, 4, a.data(), underflow.data(), masks.data(),
                    table.data(), terms),
        want, 1e-12);
    const BranchDerivs d = set->branchDerivsTip(kPats, 4, a.data(), underflow.data(),
        masks.data(), table.data(), dTable.data(), dTable.data(), terms);
    EXPECT_EQ(d.d1, 0.0);
    EXPECT_EQ(d.d2, 0.0);
  }
}

TEST_P(EachKernelSet, TakesAccurateSiteLogarithmsOverTheWholeRange) {
  // One category, all weight on state A and a missing tip: each site value is exactly the
  // array's value, so lnL must be the sum of the library logarithms to within an ulp or so
  // per term. Four patterns per call fill one vector, the last of weight 0; the values walk
  // the whole normal range, both sides of the sqrt(2) split of the mantissa and the
  // neighbourhood of 1; zero and subnormal values take the one-by-one path.
  const Vec freqs = {1, 0, 0, 0}, weights = {1};
  const std::vector<int> counts = {1, 2, 1, 0}, noUnderflow(4, 0), noConstant;
  const std::vector<unsigned char> masks(4, 15);
  Vec table(TipTableSize(1));
  BuildTipTable(1, Vec(16, 0.5).data(), 1.0, table.data());
  SiteTerms terms;
  terms.freqs = freqs.data();
  terms.rateWeights = weights.data();
  terms.patternCounts = counts.data();
  std::vector<double> values;
  for (int e = -1020; e <= 1020; e += 3)
    for (double m : {1.0, 1.0 + 0x1p-52, 1.2, 1.4142135623730949, 1.4142135623730951, 1.75})
      values.push_back(std::ldexp(m, e));
  for (double x : {1 - 0x1p-53, 1 - 1e-9, 1 + 1e-9, 1.0, 0.0, 4.9e-324, 1e-310, 1.0})
    values.push_back(x);
  for (size_t i = 0; i + 3 < values.size(); ++i) {
    const double x[4] = {values[i], values[i + 1], values[i + 2], values[i + 3]};
    Vec a(16);
    for (int p = 0; p < 4; ++p) a[4 * p] = x[p];
    if (x[0] == 0 || x[1] == 0 || x[2] == 0) continue;  // ln 0 only where the weight is 0
    long double want = 0, size = 0;
    for (int p = 0; p < 3; ++p) {
      want += counts[p] * std::log(static_cast<long double>(x[p]));
      size += counts[p] * std::fabs(std::log(static_cast<long double>(x[p])));
    }
    const double got = set->rootLnLTip(4, 1, a.data(), noUnderflow.data(), masks.data(),
        table.data(), terms);
    ASSERT_NEAR(got, static_cast<double>(want), 2.5e-16 * static_cast<double>(size))
        << x[0] << ' ' << x[1] << ' ' << x[2];
  }
}

// ---- Pruning on a five-taxon tree against a brute-force sum over all states. ----

// F81 with unequal frequencies: P(t)[s][u] = e^(-bt) [s == u] + (1 - e^(-bt)) pi_u.
struct F81 {
  Vec freqs = {0.1, 0.2, 0.3, 0.4};
  Vec rates = {0.2, 0.6, 1.2, 2.4};  // category rates
  double pinv = 0.2;
  double beta() const {
    double sum = 0;
    for (double f : freqs) sum += f * f;
    return 1 / (1 - sum);
  }
  // order 0: P, 1: dP/dt, 2: d2P/dt2, per category with rate c: d^k/dt^k P(ct).
  Vec Matrices(double t, int order) const {
    Vec m(16 * rates.size());
    for (size_t r = 0; r < rates.size(); ++r) {
      const double c = rates[r], e = std::exp(-beta() * c * t);
      const double factor = order == 0 ? 1 : std::pow(-beta() * c, order);
      for (int s = 0; s < 4; ++s)
        for (int u = 0; u < 4; ++u)
          m[16 * r + 4 * s + u] = order == 0 ? e * (s == u) + (1 - e) * freqs[u]
                                             : factor * e * ((s == u) - freqs[u]);
    }
    return m;
  }
};

int StateSet(char c) {
  switch (c) {
    case 'A': return 1;
    case 'C': return 2;
    case 'G': return 4;
    case 'T': return 8;
    case 'R': return 5;
    case 'Y': return 10;
    case 'V': return 7;
    case 'B': return 14;
    default: return 15;  // N
  }
}

// The coded tip string of one taxon, made from its row the way the data matrix makes it.
std::string CodedTip(const std::string& row) {
  std::string codes;
  for (char c : row) {
    const int set = StateSet(c);
    std::vector<int> bases;
    for (int b = 0; b < 4; ++b)
      if (set & (1 << b)) bases.push_back(b);
    if (bases.size() == 1) {
      codes.push_back(static_cast<char>(bases[0]));
    } else if (bases.size() == 4) {
      codes.push_back(static_cast<char>(-4));
    } else {
      codes.push_back(static_cast<char>(-static_cast<int>(bases.size())));
      for (int b : bases) codes.push_back(static_cast<char>(b));
    }
  }
  return codes;
}

class FiveTaxonTree : public ::testing::TestWithParam<const char*> {
 protected:
  // Tree ((1,2)X, 3, (4,5)Y) around the centre Z; columns 0 and 1 are constant.
  const std::vector<std::string> rows = {"ACARGV", "ACCAGT", "AYGGAT", "ACTNAC", "ANATCB"};
  const std::vector<int> counts = {5, 2, 1, 3, 2, 1}, constantMasks = {1, 2};
  const double tipLength[5] = {0.1, 0.25, 0.4, 0.05, 0.3};
  const double lengthX = 0.15, lengthY = 0.35;
  const int patterns = 6, rates = 4;
  F81 model;
  std::vector<std::vector<unsigned char>> masks;

  void SetUp() override {
    set = FindSet(GetParam());
    if (!set) GTEST_SKIP() << "this CPU lacks AVX2 or FMA";
    for (const std::string& row : rows) {
      const std::string codes = CodedTip(row);
      masks.emplace_back(patterns);
      ASSERT_EQ(DecodeTipString(patterns, codes.data(), static_cast<int>(codes.size()),
                    masks.back().data()),
          static_cast<int>(codes.size()));
    }
  }
  SiteTerms Terms(const Vec& weights) const {
    SiteTerms t;
    t.freqs = model.freqs.data();
    t.rateWeights = weights.data();
    t.patternCounts = counts.data();
    t.lastConstant = 1;
    t.constantMasks = constantMasks.data();
    t.pinv = model.pinv;
    return t;
  }
  Vec Weights() const { return Vec(rates, (1 - model.pinv) / rates); }
  Vec TipTable(double t, int order) const {
    Vec table(TipTableSize(rates));
    BuildTipTable(rates, model.Matrices(t, order).data(), order == 0 ? 1.0 : 0.0, table.data());
    return table;
  }

  // Every assignment of states to Z, X, Y and to the five tips (within their state sets).
  double BruteForceLnL() const {
    long double lnL = 0;
    Vec px = model.Matrices(lengthX, 0), py = model.Matrices(lengthY, 0);
    std::vector<Vec> pt;
    for (double t : tipLength) pt.push_back(model.Matrices(t, 0));
    for (int p = 0; p < patterns; ++p) {
      long double site = 0;
      for (int r = 0; r < rates; ++r) {
        auto P = [&](const Vec& m, int from, int to) { return m[16 * r + 4 * from + to]; };
        long double sum = 0;
        for (int z = 0; z < 4; ++z)
          for (int x = 0; x < 4; ++x)
            for (int y = 0; y < 4; ++y)
              for (int t1 = 0; t1 < 4; ++t1)
                for (int t2 = 0; t2 < 4; ++t2)
                  for (int t3 = 0; t3 < 4; ++t3)
                    for (int t4 = 0; t4 < 4; ++t4)
                      for (int t5 = 0; t5 < 4; ++t5) {
                        const int tips[5] = {t1, t2, t3, t4, t5};
                        bool possible = true;
                        for (int i = 0; i < 5; ++i) possible &= (masks[i][p] >> tips[i]) & 1;
                        if (!possible) continue;
                        sum += model.freqs[z] * P(px, z, x) * P(py, z, y) * P(pt[0], x, t1) *
                               P(pt[1], x, t2) * P(pt[2], z, t3) * P(pt[3], y, t4) *
                               P(pt[4], y, t5);
                      }
        site += (1 - model.pinv) / rates * sum;
      }
      if (p <= 1)
        for (int s = 0; s < 4; ++s)
          if (constantMasks[p] & (1 << s)) site += model.pinv * model.freqs[s];
      lnL += counts[p] * std::log(site);
    }
    return static_cast<double>(lnL);
  }

  const KernelSet* set = nullptr;
};

TEST_P(FiveTaxonTree, PruningAtEveryBranchTypeMatchesBruteForce) {
  const double want = BruteForceLnL();
  const Vec weights = Weights();
  const SiteTerms terms = Terms(weights);
  std::vector<Vec> tables;
  for (double t : tipLength) tables.push_back(TipTable(t, 0));
  const Vec px = model.Matrices(lengthX, 0), py = model.Matrices(lengthY, 0);
  const int values = patterns * rates * 4;
  const std::vector<int> zero(patterns, 0);
  Vec x(values), y(values), zDown(values), zAll(values), zUp(values);
  set->combineTipTip(patterns, rates, masks[0].data(), tables[0].data(), masks[1].data(),
      tables[1].data(), x.data());
  set->combineTipTip(patterns, rates, masks[3].data(), tables[3].data(), masks[4].data(),
      tables[4].data(), y.data());
  set->combineInternalTip(patterns, rates, x.data(), px.data(), masks[2].data(),
      tables[2].data(), zDown.data());
  set->combineInternalInternal(patterns, rates, x.data(), px.data(), y.data(), py.data(),
      zAll.data());
  set->combineInternalTip(patterns, rates, y.data(), py.data(), masks[2].data(),
      tables[2].data(), zUp.data());
  // Scores at three different branches of one tree agree to rounding.
  const double tolerance = 1e-12 * std::fabs(want);
  EXPECT_NEAR(set->rootLnLInternal(patterns, rates, zDown.data(), zero.data(), y.data(),
                  py.data(), zero.data(), terms),
      want, tolerance);
  EXPECT_NEAR(set->rootLnLTip(patterns, rates, zAll.data(), zero.data(), masks[2].data(),
                  tables[2].data(), terms),
      want, tolerance);
  EXPECT_NEAR(set->rootLnLInternal(patterns, rates, zUp.data(), zero.data(), x.data(),
                  px.data(), zero.data(), terms),
      want, tolerance);
}

TEST_P(FiveTaxonTree, BranchDerivativesMatchFiniteDifferences) {
  const Vec weights = Weights();
  const SiteTerms terms = Terms(weights);
  std::vector<Vec> tables;
  for (double t : tipLength) tables.push_back(TipTable(t, 0));
  const Vec px = model.Matrices(lengthX, 0), py = model.Matrices(lengthY, 0);
  const int values = patterns * rates * 4;
  const std::vector<int> zero(patterns, 0);
  Vec x(values), y(values), zDown(values), zAll(values);
  set->combineTipTip(patterns, rates, masks[0].data(), tables[0].data(), masks[1].data(),
      tables[1].data(), x.data());
  set->combineTipTip(patterns, rates, masks[3].data(), tables[3].data(), masks[4].data(),
      tables[4].data(), y.data());
  set->combineInternalTip(patterns, rates, x.data(), px.data(), masks[2].data(),
      tables[2].data(), zDown.data());
  set->combineInternalInternal(patterns, rates, x.data(), px.data(), y.data(), py.data(),
      zAll.data());

  // Central differences: h = 1e-4 leaves a truncation error near h^2 |lnL'''| and a rounding
  // error near 1e-16 |lnL| / h^2 in d2, both well inside 1e-5 relative here.
  const double h = 1e-4;
  auto internalLnL = [&](double t) {
    return set->rootLnLInternal(patterns, rates, zDown.data(), zero.data(), y.data(),
        model.Matrices(t, 0).data(), zero.data(), terms);
  };
  auto tipLnL = [&](double t) {
    return set->rootLnLTip(patterns, rates, zAll.data(), zero.data(), masks[2].data(),
        TipTable(t, 0).data(), terms);
  };
  const BranchDerivs internal = set->branchDerivsInternal(patterns, rates, zDown.data(),
      zero.data(), y.data(), zero.data(), py.data(), model.Matrices(lengthY, 1).data(),
      model.Matrices(lengthY, 2).data(), terms);
  const double t3 = tipLength[2];
  const BranchDerivs tip = set->branchDerivsTip(patterns, rates, zAll.data(), zero.data(),
      masks[2].data(), tables[2].data(), TipTable(t3, 1).data(), TipTable(t3, 2).data(), terms);
  struct Check {
    const char* branch;
    BranchDerivs got;
    double length;
    std::function<double(double)> lnL;
  };
  for (const Check& c : {Check{"internal", internal, lengthY, internalLnL},
           Check{"tip", tip, t3, tipLnL}}) {
    SCOPED_TRACE(c.branch);
    const double mid = c.lnL(c.length), up = c.lnL(c.length + h), down = c.lnL(c.length - h);
    const double d1 = (up - down) / (2 * h), d2 = (up - 2 * mid + down) / (h * h);
    EXPECT_NEAR(c.got.d1, d1, 1e-5 * std::fabs(c.got.d2));
    EXPECT_NEAR(c.got.d2, d2, 1e-5 * std::fabs(c.got.d2));
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, FiveTaxonTree, ::testing::Values("portable", "avx2"),
    [](const auto& row) { return std::string(row.param); });

}  // namespace
