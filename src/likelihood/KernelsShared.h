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

// e^k and e^-k for an underflow count k >= 0, read from tables built once: constant patterns
// need the scale factor of their count at every call, and a table lookup costs far less than
// the library's exp. Past the double range e^k is +infinity and e^-k is 0. (e^k is finite up
// to k = 709; e^-k is normal down to k = 708 and subnormal to 745.)
template <int kLargest, int kSign>
struct ExpTable {
  double values[kLargest + 1];
  ExpTable() {
    for (int k = 0; k <= kLargest; ++k) values[k] = std::exp(static_cast<double>(kSign * k));
  }
  double At(int count, double beyond) const {
    if (count < 0) return std::exp(static_cast<double>(kSign * count));
    return count <= kLargest ? values[count] : beyond;
  }
};

inline double ExpOfCount(int count) {
  static const ExpTable<709, 1> table;
  return table.At(count, HUGE_VAL);
}

inline double ExpOfMinusCount(int count) {
  static const ExpTable<745, -1> table;
  return table.At(count, 0.0);
}

// ln(V e^-U + C): the variable part V was scaled up by e^U on the way to the root, the
// invariable part C never was. With C > 0 the site value is formed as it stands, V e^-U + C,
// which stays far inside the double range (C is a frequency times pinv), whereas V + C e^U
// would overflow once U passes about 709, which constant patterns of trees with hundreds of
// taxa reach. Without C it is ln V - U, V e^-U being possibly too small to represent.
inline double LnSiteValue(double v, int underflow, double c) {
  if (c <= 0) return std::log(v) - underflow;
  return std::log(v * ExpOfMinusCount(underflow) + c);
}

// The invariable term in the units of the scaled variable parts: C e^U (0 without one). An
// overflow to infinity is right: it sends both derivative ratios to 0, as the variable part
// is then nothing beside the invariable one.
inline double ScaledInvariantTerm(double c, int underflow) {
  return c > 0 ? c * ExpOfCount(underflow) : 0.0;
}

// Adds one pattern's contribution to the branch derivatives. L, L', L'' are the scaled
// variable parts; the invariable term enters L only.
inline void AddPatternDerivs(
    double count, double l, double l1, double l2, double scaledInvariant, double& d1, double& d2) {
  l += scaledInvariant;
  const double r1 = l1 / l;
  d1 += count * r1;
  d2 += count * (l2 / l - r1 * r1);
}
