/*
 * Finds chi-square quantiles by iteration. PointChi2 takes ln Gamma from LnGamma once, picks a
 * starting value by the size of v and p, in one case through PointNormal, and corrects it until
 * IncompleteGamma at half the value gives p. Failures come back as -1 with the reason in a global,
 * which the next call of PointChi2 overwrites.
 */
#include "util/SpecialFunctions.h"

#include <cmath>
#include <cstdio>

int specialFunctionError = 0;

double LnGamma(double x) {
  double f = 0.0, z = x;
  if (x < 7.0) {
    f = 1.0;
    // Uses Gamma(z + 1) = z Gamma(z): for x = 5 the product is 5 * 6 = 30, and ln Gamma(7) - ln 30
    // = ln 24.
    for (z = x; z < 7.0; z += 1.0) f *= z;
    f = -std::log(f);
  }
  const double w = 1.0 / (z * z);
  return f + (z - 0.5) * std::log(z) - z + 0.918938533204673 +
         (((-0.000595238095238 * w + 0.000793650793651) * w - 0.002777777777778) * w +
             0.083333333333333) /
             z;
}

double IncompleteGamma(double x, double alpha, double g) {
  constexpr double kAccuracy = 1e-8, kOverflow = 1e30;
  if (x == 0.0) return 0.0;
  if (x < 0.0 || alpha <= 0.0) return -1.0;
  const double factor = std::exp(alpha * std::log(x) - x - g);
  // In this range the upper tail is computed and taken from 1; the series further down sums the
  // lower tail directly.
  if (x > 1.0 && x >= alpha) {
    // Continued fraction of AS 32.
    double a = 1.0 - alpha, b = a + x + 1.0, term = 0.0;
    double pn[6] = {1.0, x, x + 1.0, x * b, 0.0, 0.0};
    double gin = pn[2] / pn[3];
    for (;;) {
      a += 1.0;
      b += 2.0;
      term += 1.0;
      const double an = a * term;
      for (int i = 0; i < 2; ++i) pn[i + 4] = b * pn[i + 2] - an * pn[i];
      if (pn[5] != 0.0) {
        const double rn = pn[4] / pn[5], dif = std::fabs(gin - rn);
        if (dif <= kAccuracy && dif <= kAccuracy * rn) return 1.0 - factor * gin;
        gin = rn;
      }
      for (int i = 0; i < 4; ++i) pn[i] = pn[i + 2];
      // Dividing the four terms by the same number keeps their ratios and prevents overflow.
      if (std::fabs(pn[4]) >= kOverflow)
        for (int i = 0; i < 4; ++i) pn[i] /= kOverflow;
    }
  }
  // Series expansion.
  double sum = 1.0, term = 1.0, r = alpha;
  do {
    r += 1.0;
    term *= x / r;
    sum += term;
  } while (term > kAccuracy);
  return sum * factor / alpha;
}

double PointNormal(double p) {
  constexpr double a0 = -0.322232431088, a1 = -1.0, a2 = -0.342242088547,
                   a3 = -0.0204231210245, a4 = -0.0000453642210148;
  constexpr double b0 = 0.099348462606, b1 = 0.588581570495, b2 = 0.531103462366,
                   b3 = 0.10353775285, b4 = 0.0038560700634;
  // The formula works on the smaller tail and the sign is restored at the end: 0.975 is handled as
  // 0.025.
  const double p1 = p < 0.5 ? p : 1.0 - p;
  const double y = std::sqrt(std::log(1.0 / (p1 * p1)));
  const double z = y + ((((y * a4 + a3) * y + a2) * y + a1) * y + a0) /
                           ((((y * b4 + b3) * y + b2) * y + b1) * y + b0);
  return p < 0.5 ? -z : z;
}

double PointChi2(double p, double v, bool reportToConsole) {
  constexpr double e = 0.5e-6, aa = 0.6931471805;
  if (p < 0.000002 || p > 0.999998) {
    specialFunctionError = 1;
    return -1.0;
  }
  if (v <= 0.0) {
    specialFunctionError = 2;
    return -1.0;
  }
  specialFunctionError = 0;
  const double xx = v / 2.0, c = xx - 1.0, g = LnGamma(xx);
  double ch;
  if (v < -1.24 * std::log(p)) {
    // For small ch the ratio is close to (ch/2)^xx / Gamma(xx + 1), which can be solved for ch; xx
    // * aa brings in the factor 2.
    ch = std::pow(p * xx * std::exp(g + xx * aa), 1.0 / xx);
    if (ch - e < 0) return ch;
  } else if (v > 0.32) {
    const double x = PointNormal(p), p1 = 0.222222 / v;
    ch = v * std::pow(x * std::sqrt(p1) + 1.0 - p1, 3.0);
    if (ch > 2.2 * v + 6.0) ch = -2.0 * (std::log(1.0 - p) - c * std::log(0.5 * ch) + g);
  } else {
    ch = 0.4;
    const double a = std::log(1.0 - p);
    double q;
    do {
      q = ch;
      const double p1 = 1.0 + ch * (4.67 + ch);
      const double p2 = ch * (6.73 + ch * (6.66 + ch));
      const double t = -0.5 + (4.67 + 2.0 * ch) / p1 - (6.73 + ch * (13.32 + 3.0 * ch)) / p2;
      ch -= (1.0 - std::exp(a + g + 0.5 * ch + c * aa) * p2 / p1) / t;
    } while (std::fabs(q / ch - 1.0) > 0.01);
  }
  double q;
  do {
    q = ch;
    const double p1 = 0.5 * ch;
    double t = IncompleteGamma(p1, xx, g);
    if (t < 0.0) {
      specialFunctionError = 3;
      if (reportToConsole) std::printf("\nerr IncompleteGamma");
      return -1.0;
    }
    const double p2 = p - t;
    // The remaining error p2 divided by the density at ch: a Newton step, which the s terms below
    // refine.
    t = p2 * std::exp(xx * aa + g + p1 - c * std::log(ch));
    const double b = t / ch, a = 0.5 * t - b * c;
    const double s1 = (210.0 + a * (140.0 + a * (105.0 + a * (84.0 + a * (70.0 + 60.0 * a))))) / 420.0;
    const double s2 = (420.0 + a * (735.0 + a * (966.0 + a * (1141.0 + 1278.0 * a)))) / 2520.0;
    const double s3 = (210.0 + a * (462.0 + a * (707.0 + 932.0 * a))) / 2520.0;
    const double s4 =
        (252.0 + a * (672.0 + 1182.0 * a) + c * (294.0 + a * (889.0 + 1740.0 * a))) / 5040.0;
    const double s5 = (84.0 + 264.0 * a + c * (175.0 + 606.0 * a)) / 2520.0;
    const double s6 = (120.0 + c * (346.0 + 127.0 * c)) / 5040.0;
    ch += t * (1.0 + 0.5 * t * s1 -
                  b * c * (s1 - b * (s2 - b * (s3 - b * (s4 - b * (s5 - b * s6))))));
  } while (std::fabs(q / ch - 1.0) > e);
  return ch;
}
