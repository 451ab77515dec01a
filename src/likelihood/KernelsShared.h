#pragma once
#include <cmath>
// Small helpers both kernel sets use, so that the portable and the AVX2 routines treat
// invariable sites and pattern weights identically. Internal to the kernels.

// Sum of the base frequencies over a 4-bit state set (bit 0 A .. bit 3 T).
inline double FreqOfStateSet(const double* freqs, int mask) {
  return ((mask & 1) ? freqs[0] : 0.0) + ((mask & 2) ? freqs[1] : 0.0) +
         ((mask & 4) ? freqs[2] : 0.0) + ((mask & 8) ? freqs[3] : 0.0);
}

// The invariable-site term C = pinv x (frequency of the pattern's state set) of pattern p, 0
// for a variable pattern or when invariable sites are not modelled.
inline double InvariantTerm(int p, const double* freqs, int lastConstant,
    const int* constantMasks, double pinv) {
  return (p <= lastConstant && pinv > 0) ? pinv * FreqOfStateSet(freqs, constantMasks[p]) : 0.0;
}

// ln(V e^-U + C): the variable part V was scaled up by e^U on the way to the root, the
// invariable part C never was. For U > 0 the sum is formed in logs rather than as
// ln(V + C e^U) - U, because e^U overflows once U passes about 709, which constant patterns
// of trees with hundreds of taxa reach.
inline double LnSiteValue(double v, int underflow, double c) {
  if (c <= 0) return std::log(v) - underflow;
  if (underflow == 0) return std::log(v + c);
  const double lnV = std::log(v) - underflow, lnC = std::log(c);
  return lnV > lnC ? lnV + std::log1p(std::exp(lnC - lnV)) : lnC + std::log1p(std::exp(lnV - lnC));
}

// Adds one pattern's contribution to the branch derivatives. L, L', L'' are the scaled
// variable parts; the invariable term enters L only, scaled like them by e^U (an overflow to
// infinity correctly sends both ratios to 0).
inline void AddPatternDerivs(double count, double l, double l1, double l2, int underflow,
    double c, double& lnL, double& d1, double& d2) {
  lnL += count * LnSiteValue(l, underflow, c);
  if (c > 0) l += underflow == 0 ? c : c * std::exp(static_cast<double>(underflow));
  const double r1 = l1 / l;
  d1 += count * r1;
  d2 += count * (l2 / l - r1 * r1);
}
