#include "likelihood/Kernels.h"

#include "likelihood/KernelsShared.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

// Each routine carries its own target attribute instead of building this file with -mavx2:
// a whole-file flag would also compile any inline library code instantiated here for AVX2,
// and the linker could pick that copy for callers on CPUs without it.
#define ORMEL_AVX2 __attribute__((target("avx2,fma")))

namespace {

// One pattern-category of a conditional-likelihood array is exactly one 256-bit vector x. A
// product P x is formed without horizontal sums or broadcasts: with x^k the vector whose lane
// s holds x[s xor k] (k = 1, 2, 3 are one or two cheap permutes), (P x)[s] = sum_k D_k[s]
// x^k[s], D_k[s] = P[s][s xor k] being the matrix read along its "xor diagonals". Measured on
// Zen 3 this form beats four broadcasts against the columns by 15-30%, because it needs ten
// loads per category instead of sixteen. The diagonals are copied once per call onto the
// stack; more categories than this fall back to the portable loops.
constexpr int kMaxLocalRates = 32;

template <int kRates>
constexpr int Rates(int numRates) {
  return kRates > 0 ? kRates : numRates;
}

// diagonals[16 r + 4 k + s] = scale(r, s) x m[16 r + 4 s + (s xor k)], scale being rowScale[s]
// x rateScale[r] where given (1 otherwise): the root folds frequencies and weights in here.
void DiagonalsOf(int numRates, const double* m, const double* rowScale, const double* rateScale,
    double* diagonals) {
  for (int r = 0; r < numRates; ++r)
    for (int k = 0; k < 4; ++k)
      for (int s = 0; s < 4; ++s) {
        const double scale = (rowScale ? rowScale[s] : 1.0) * (rateScale ? rateScale[r] : 1.0);
        diagonals[16 * r + 4 * k + s] = scale * m[16 * r + 4 * s + (s ^ k)];
      }
}

struct Permuted {
  __m256d x0, x1, x2, x3;  // x^0 .. x^3
};

ORMEL_AVX2 inline Permuted PermutationsOf(const double* x) {
  Permuted v;
  v.x0 = _mm256_loadu_pd(x);
  v.x1 = _mm256_permute_pd(v.x0, 0x5);            // swap within each half
  v.x2 = _mm256_permute2f128_pd(v.x0, v.x0, 0x1);  // swap the halves
  v.x3 = _mm256_permute_pd(v.x2, 0x5);
  return v;
}

ORMEL_AVX2 inline __m256d Apply(const double* diagonals, const Permuted& v) {
  __m256d y = _mm256_mul_pd(_mm256_load_pd(diagonals), v.x0);
  y = _mm256_fmadd_pd(_mm256_load_pd(diagonals + 4), v.x1, y);
  y = _mm256_fmadd_pd(_mm256_load_pd(diagonals + 8), v.x2, y);
  return _mm256_fmadd_pd(_mm256_load_pd(diagonals + 12), v.x3, y);
}

ORMEL_AVX2 inline __m256d MatVec(const double* diagonals, const double* x) {
  return Apply(diagonals, PermutationsOf(x));
}

ORMEL_AVX2 inline double HorizontalSum(__m256d v) {
  const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
}

template <int kRates>
ORMEL_AVX2 void CombineInternalInternalT(int numPatterns, int numRatesArg,
    const double* __restrict left, const double* __restrict pLeft,
    const double* __restrict right, const double* __restrict pRight, double* __restrict out) {
  const int numRates = Rates<kRates>(numRatesArg);
  alignas(32) double diagLeft[16 * kMaxLocalRates], diagRight[16 * kMaxLocalRates];
  DiagonalsOf(numRates, pLeft, nullptr, nullptr, diagLeft);
  DiagonalsOf(numRates, pRight, nullptr, nullptr, diagRight);
  for (int p = 0; p < numPatterns; ++p)
    for (int r = 0; r < numRates; ++r) {
      const int at = (p * numRates + r) * 4;
      const __m256d fromLeft = MatVec(diagLeft + 16 * r, left + at);
      const __m256d fromRight = MatVec(diagRight + 16 * r, right + at);
      _mm256_storeu_pd(out + at, _mm256_mul_pd(fromLeft, fromRight));
    }
}

template <int kRates>
ORMEL_AVX2 void CombineInternalTipT(int numPatterns, int numRatesArg,
    const double* __restrict left, const double* __restrict pLeft,
    const unsigned char* __restrict tipMasks, const double* __restrict tipTable,
    double* __restrict out) {
  const int numRates = Rates<kRates>(numRatesArg);
  alignas(32) double diagLeft[16 * kMaxLocalRates];
  DiagonalsOf(numRates, pLeft, nullptr, nullptr, diagLeft);
  for (int p = 0; p < numPatterns; ++p) {
    const double* tip = tipTable + tipMasks[p] * numRates * 4;
    for (int r = 0; r < numRates; ++r) {
      const int at = (p * numRates + r) * 4;
      const __m256d fromLeft = MatVec(diagLeft + 16 * r, left + at);
      _mm256_storeu_pd(out + at, _mm256_mul_pd(fromLeft, _mm256_loadu_pd(tip + 4 * r)));
    }
  }
}

template <int kRates>
ORMEL_AVX2 void CombineTipTipT(int numPatterns, int numRatesArg,
    const unsigned char* __restrict leftMasks, const double* __restrict leftTable,
    const unsigned char* __restrict rightMasks, const double* __restrict rightTable,
    double* __restrict out) {
  const int numRates = Rates<kRates>(numRatesArg), block = numRates * 4;
  for (int p = 0; p < numPatterns; ++p) {
    const double* a = leftTable + leftMasks[p] * block;
    const double* b = rightTable + rightMasks[p] * block;
    double* o = out + p * block;
    for (int r = 0; r < numRates; ++r)
      _mm256_storeu_pd(o + 4 * r,
          _mm256_mul_pd(_mm256_loadu_pd(a + 4 * r), _mm256_loadu_pd(b + 4 * r)));
  }
}

template <int kRates>
ORMEL_AVX2 int RescalePatternsT(int numPatterns, int numRatesArg, double* __restrict values,
    int* __restrict underflowCounts) {
  const int numRates = Rates<kRates>(numRatesArg), block = numRates * 4;
  for (int p = 0; p < numPatterns; ++p) {
    double* v = values + p * block;
    __m256d top = _mm256_loadu_pd(v);
    for (int r = 1; r < numRates; ++r) top = _mm256_max_pd(top, _mm256_loadu_pd(v + 4 * r));
    const __m128d pair = _mm_max_pd(_mm256_castpd256_pd128(top), _mm256_extractf128_pd(top, 1));
    const double largest = _mm_cvtsd_f64(_mm_max_sd(pair, _mm_unpackhi_pd(pair, pair)));
    if (largest >= kRescaleBelow) continue;
    if (largest < kUnrepresentableBelow) return kRescaleFailed;
    const int k = 5 - static_cast<int>(std::log(largest));
    const __m256d factor = _mm256_set1_pd(ExpOfCount(k));  // the library's e^k, from a table
    for (int r = 0; r < numRates; ++r)
      _mm256_storeu_pd(v + 4 * r, _mm256_mul_pd(_mm256_loadu_pd(v + 4 * r), factor));
    underflowCounts[p] += k;
  }
  return 0;
}

template <int kRates>
ORMEL_AVX2 void RootProductInternalT(int numPatterns, int numRatesArg,
    const double* __restrict a, const double* __restrict b, const double* __restrict pB,
    double* __restrict out) {
  const int numRates = Rates<kRates>(numRatesArg);
  alignas(32) double diagonals[16 * kMaxLocalRates];
  DiagonalsOf(numRates, pB, nullptr, nullptr, diagonals);
  for (int p = 0; p < numPatterns; ++p)
    for (int r = 0; r < numRates; ++r) {
      const int at = (p * numRates + r) * 4;
      _mm256_storeu_pd(out + at,
          _mm256_mul_pd(_mm256_loadu_pd(a + at), MatVec(diagonals + 16 * r, b + at)));
    }
}

template <int kRates>
ORMEL_AVX2 void RootProductTipT(int numPatterns, int numRatesArg, const double* __restrict a,
    const unsigned char* __restrict tipMasks, const double* __restrict tipTable,
    double* __restrict out) {
  const int numRates = Rates<kRates>(numRatesArg);
  for (int p = 0; p < numPatterns; ++p) {
    const double* tip = tipTable + tipMasks[p] * numRates * 4;
    for (int r = 0; r < numRates; ++r) {
      const int at = (p * numRates + r) * 4;
      _mm256_storeu_pd(out + at,
          _mm256_mul_pd(_mm256_loadu_pd(a + at), _mm256_loadu_pd(tip + 4 * r)));
    }
  }
}

// ---- The root and the branch derivatives. ----
// Side B's factors carry w(r) pi(s) folded in, so one pattern's sum over categories and states
// is one vector accumulator per matrix. Patterns then go in fours: their four accumulators
// are reduced together, and the logarithms and quotients are taken on four lanes at once.

// Lane j of the result is the sum of the four lanes of v_j.
ORMEL_AVX2 inline __m256d SumEach(__m256d v0, __m256d v1, __m256d v2, __m256d v3) {
  const __m256d pairs01 = _mm256_hadd_pd(v0, v1), pairs23 = _mm256_hadd_pd(v2, v3);
  return _mm256_add_pd(_mm256_permute2f128_pd(pairs01, pairs23, 0x20),
      _mm256_permute2f128_pd(pairs01, pairs23, 0x31));
}

ORMEL_AVX2 inline __m256d Times(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }
ORMEL_AVX2 inline __m256d Plus(double c, __m256d b) { return _mm256_add_pd(_mm256_set1_pd(c), b); }

// Natural logarithm of four positive normal doubles, within one unit in the last place. With
// x = 2^e m, m in [sqrt(1/2), sqrt(2)) and f = m - 1, ln x = e ln 2 + ln(1 + f), and ln(1 + f)
// = 2 atanh(s), s = f / (2 + f), is f - f^2/2 + s (f^2/2 + R(s^2)) with R the minimax
// polynomial of the classic freely distributable libm; ln 2 is split in two so that e ln 2
// carries no rounding. Zero, subnormal, infinite or NaN lanes go to the library one by one.
ORMEL_AVX2 inline __m256d Log4(__m256d x) {
  const __m256d normal = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(DBL_MIN), _CMP_GE_OQ),
      _mm256_cmp_pd(x, _mm256_set1_pd(DBL_MAX), _CMP_LE_OQ));
  if (_mm256_movemask_pd(normal) != 0xF) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, x);
    for (double& lane : lanes) lane = std::log(lane);
    return _mm256_load_pd(lanes);
  }
  const __m256i bits = _mm256_castpd_si256(x);
  __m256d m = _mm256_castsi256_pd(
      _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL)),
          _mm256_set1_epi64x(0x3FF0000000000000LL)));
  // The biased exponent becomes a double exactly by planting it under 2^52.
  __m256d e = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(bits, 52),
                                _mm256_set1_epi64x(0x4330000000000000LL))),
      _mm256_set1_pd(4503599627370496.0 + 1023.0));
  const __m256d high = _mm256_cmp_pd(m, _mm256_set1_pd(1.41421356237309504880), _CMP_GT_OQ);
  m = _mm256_blendv_pd(m, _mm256_mul_pd(m, _mm256_set1_pd(0.5)), high);
  e = _mm256_add_pd(e, _mm256_and_pd(high, _mm256_set1_pd(1.0)));
  const __m256d f = _mm256_sub_pd(m, _mm256_set1_pd(1.0));
  const __m256d s = _mm256_div_pd(f, _mm256_add_pd(_mm256_set1_pd(2.0), f));
  const __m256d z = _mm256_mul_pd(s, s), w = _mm256_mul_pd(z, z);
  const __m256d t1 = Times(w, Plus(0.3999999999940941908, Times(w,
      Plus(0.2222219843214978396, Times(w, _mm256_set1_pd(0.1531383769920937332))))));
  const __m256d t2 = Times(z, Plus(0.6666666666666735130, Times(w, Plus(0.2857142874366239149,
      Times(w, Plus(0.1818357216161805012, Times(w, _mm256_set1_pd(0.1479819860511658591))))))));
  const __m256d r = _mm256_add_pd(t2, t1);
  const __m256d halfSquare = _mm256_mul_pd(_mm256_set1_pd(0.5), _mm256_mul_pd(f, f));
  const __m256d low = _mm256_add_pd(_mm256_mul_pd(s, _mm256_add_pd(halfSquare, r)),
      _mm256_mul_pd(e, _mm256_set1_pd(1.90821492927058770002e-10)));
  return _mm256_sub_pd(_mm256_mul_pd(e, _mm256_set1_pd(6.93147180369123816490e-01)),
      _mm256_sub_pd(_mm256_sub_pd(halfSquare, low), f));
}

ORMEL_AVX2 inline __m256d IntsToDoubles(const int* values) {
  return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)));
}

// Side B of the branch: an internal array through up to three matrices (P, dP, d2P) ...
template <int kMatrices>
struct InternalFactors {
  const double* b;
  const int* underflow;
  alignas(32) double diagonals[kMatrices][16 * kMaxLocalRates];

  InternalFactors(int numRates, const double* values, const int* underflows,
      const double* const* matrices, const SiteTerms& terms)
      : b(values), underflow(underflows) {
    for (int k = 0; k < kMatrices; ++k)
      DiagonalsOf(numRates, matrices[k], terms.freqs, terms.rateWeights, diagonals[k]);
  }
  ORMEL_AVX2 void Get(int p, int r, int numRates, __m256d* g) const {
    const Permuted v = PermutationsOf(b + (p * numRates + r) * 4);
    for (int k = 0; k < kMatrices; ++k) g[k] = Apply(diagonals[k] + 16 * r, v);
  }
  int Underflow(int p) const { return underflow[p]; }
  ORMEL_AVX2 __m128i Underflow4(int p) const {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(underflow + p));
  }
};

// ... or a tip through up to three tables, copied with the weights folded in.
template <int kMatrices>
struct TipFactors {
  const unsigned char* masks;
  alignas(32) double tables[kMatrices][kNumStateSets * 4 * kMaxLocalRates];

  // Copied four states at a time: on small alignments the copy, made at every Newton step on
  // a tip, costs as much as the sum over patterns. Each entry is still (w(r) pi(s)) x value.
  ORMEL_AVX2 TipFactors(int numRates, const unsigned char* tipMasks,
      const double* const* tipTables, const SiteTerms& terms)
      : masks(tipMasks) {
    __m256d weighted[kMaxLocalRates];
    const __m256d freqs = _mm256_loadu_pd(terms.freqs);
    for (int r = 0; r < numRates; ++r)
      weighted[r] = _mm256_mul_pd(_mm256_set1_pd(terms.rateWeights[r]), freqs);
    for (int k = 0; k < kMatrices; ++k)
      for (int m = 0; m < kNumStateSets; ++m)
        for (int r = 0; r < numRates; ++r) {
          const int at = (m * numRates + r) * 4;
          _mm256_store_pd(tables[k] + at,
              _mm256_mul_pd(weighted[r], _mm256_loadu_pd(tipTables[k] + at)));
        }
  }
  ORMEL_AVX2 void Get(int p, int r, int numRates, __m256d* g) const {
    for (int k = 0; k < kMatrices; ++k)
      g[k] = _mm256_load_pd(tables[k] + (masks[p] * numRates + r) * 4);
  }
  int Underflow(int) const { return 0; }
  ORMEL_AVX2 __m128i Underflow4(int) const { return _mm_setzero_si128(); }
};

// acc[k] = sum over categories of a(p, r, .) x g_k(p, r, .), still per state.
template <int kRates, int kMatrices, class Side>
ORMEL_AVX2 inline void PatternSums(
    int p, int numRatesArg, const double* __restrict a, const Side& side, __m256d* acc) {
  const int numRates = Rates<kRates>(numRatesArg);
  for (int k = 0; k < kMatrices; ++k) acc[k] = _mm256_setzero_pd();
  for (int r = 0; r < numRates; ++r) {
    __m256d g[kMatrices];
    side.Get(p, r, numRates, g);
    const __m256d x = _mm256_loadu_pd(a + (p * numRates + r) * 4);
    for (int k = 0; k < kMatrices; ++k) acc[k] = _mm256_fmadd_pd(x, g[k], acc[k]);
  }
}

// The invariable-site terms of four patterns from p on, each a scalar lookup: lane j of c gets
// C, lane j of scale the factor that puts the variable part in the same units, and lane j of
// shift what is then subtracted from the logarithm. The root takes C as it stands and scales
// V by e^-U (so the site value V e^-U + C stays representable, shift 0); the derivatives keep
// V as it is and scale C by e^U (scale unused). A variable pattern gets C = 0, scale 1 and
// shift U, as if it had no invariable term.
struct InvariantLanes {
  __m256d c, scale, shift;
};

// Patterns before this one carry an invariable-site term.
inline int EndOfConstant(int numPatterns, const SiteTerms& terms) {
  return terms.pinv > 0 ? std::min(terms.lastConstant + 1, numPatterns) : 0;
}

ORMEL_AVX2 inline InvariantLanes InvariantsOf(
    int p, int endOfConstant, const int* underflow, bool forRoot, const SiteTerms& terms) {
  double c[4], scale[4], shift[4];
  for (int j = 0; j < 4; ++j) {
    const int u = underflow[j];
    if (p + j < endOfConstant) {
      const double term = terms.pinv * FreqOfStateSet(terms.freqs, terms.constantMasks[p + j]);
      c[j] = forRoot ? term : ScaledInvariantTerm(term, u);
      scale[j] = forRoot ? ExpOfMinusCount(u) : 1.0;
      shift[j] = 0;
    } else {
      c[j] = 0;
      scale[j] = 1;
      shift[j] = u;
    }
  }
  // Set from the values rather than loaded: a vector load of four fresh scalar stores would
  // wait for them to retire instead of forwarding.
  return InvariantLanes{_mm256_set_pd(c[3], c[2], c[1], c[0]),
      _mm256_set_pd(scale[3], scale[2], scale[1], scale[0]),
      _mm256_set_pd(shift[3], shift[2], shift[1], shift[0])};
}

template <int kRates, class Side>
ORMEL_AVX2 double RootPattern(int p, int numRates, const double* __restrict a,
    const int* __restrict underflowA, const Side& side, const SiteTerms& terms) {
  const int count = terms.patternCounts[p];
  if (count == 0) return 0;
  __m256d acc;
  PatternSums<kRates, 1>(p, numRates, a, side, &acc);
  const double c = InvariantTerm(p, terms.freqs, terms.lastConstant, terms.constantMasks,
      terms.pinv);
  return count * LnSiteValue(HorizontalSum(acc), underflowA[p] + side.Underflow(p), c);
}

// Both routines below take patterns in fours, constant ones included: their invariable-site
// terms are lane values (InvariantsOf), so the logarithms stay vectorised; only the last
// patterns that do not fill a group of four go one at a time through the scalar helpers.
template <int kRates, class Side>
ORMEL_AVX2 double RootLnLT(int numPatterns, int numRatesArg, const double* __restrict a,
    const int* __restrict underflowA, const Side& side, const SiteTerms& terms) {
  const int numRates = Rates<kRates>(numRatesArg);
  const int endOfConstant = EndOfConstant(numPatterns, terms);
  __m256d sum = _mm256_setzero_pd();
  int p = 0;
  for (; p + 4 <= numPatterns; p += 4) {
    __m256d acc[4];
    for (int j = 0; j < 4; ++j) PatternSums<kRates, 1>(p + j, numRates, a, side, &acc[j]);
    __m256d v = SumEach(acc[0], acc[1], acc[2], acc[3]);
    alignas(16) int underflow[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(underflow),
        _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(underflowA + p)),
            side.Underflow4(p)));
    __m256d shift;
    if (p < endOfConstant) {
      const InvariantLanes inv = InvariantsOf(p, endOfConstant, underflow, true, terms);
      v = _mm256_fmadd_pd(v, inv.scale, inv.c);
      shift = inv.shift;
    } else {
      shift = _mm256_cvtepi32_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(underflow)));
    }
    const __m256d count = IntsToDoubles(terms.patternCounts + p);
    // A pattern of weight 0 adds nothing, not even the NaN of 0 x ln 0.
    const __m256d used = _mm256_cmp_pd(count, _mm256_setzero_pd(), _CMP_NEQ_OQ);
    sum = _mm256_add_pd(
        sum, _mm256_and_pd(used, _mm256_mul_pd(count, _mm256_sub_pd(Log4(v), shift))));
  }
  double lnL = HorizontalSum(sum);
  for (; p < numPatterns; ++p) lnL += RootPattern<kRates>(p, numRates, a, underflowA, side, terms);
  return lnL;
}

template <int kRates, class Side>
ORMEL_AVX2 void DerivsPattern(int p, int numRates, const double* __restrict a,
    const int* __restrict underflowA, const Side& side, const SiteTerms& terms,
    BranchDerivs& result) {
  const int count = terms.patternCounts[p];
  if (count == 0) return;
  __m256d acc[3];
  PatternSums<kRates, 3>(p, numRates, a, side, acc);
  const double c = InvariantTerm(p, terms.freqs, terms.lastConstant, terms.constantMasks,
      terms.pinv);
  AddPatternDerivs(count, HorizontalSum(acc[0]), HorizontalSum(acc[1]), HorizontalSum(acc[2]),
      ScaledInvariantTerm(c, underflowA[p] + side.Underflow(p)), result.d1, result.d2);
}

template <int kRates, class Side>
ORMEL_AVX2 BranchDerivs BranchDerivsT(int numPatterns, int numRatesArg,
    const double* __restrict a, const int* __restrict underflowA, const Side& side,
    const SiteTerms& terms) {
  const int numRates = Rates<kRates>(numRatesArg);
  const int endOfConstant = EndOfConstant(numPatterns, terms);
  __m256d d1 = _mm256_setzero_pd(), d2 = d1;
  int p = 0;
  for (; p + 4 <= numPatterns; p += 4) {
    __m256d acc[4][3];
    for (int j = 0; j < 4; ++j) PatternSums<kRates, 3>(p + j, numRates, a, side, acc[j]);
    __m256d l = SumEach(acc[0][0], acc[1][0], acc[2][0], acc[3][0]);
    const __m256d l1 = SumEach(acc[0][1], acc[1][1], acc[2][1], acc[3][1]);
    const __m256d l2 = SumEach(acc[0][2], acc[1][2], acc[2][2], acc[3][2]);
    if (p < endOfConstant) {
      alignas(16) int underflow[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(underflow),
          _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(underflowA + p)),
              side.Underflow4(p)));
      l = _mm256_add_pd(l, InvariantsOf(p, endOfConstant, underflow, false, terms).c);
    }
    const __m256d count = IntsToDoubles(terms.patternCounts + p);
    const __m256d used = _mm256_cmp_pd(count, _mm256_setzero_pd(), _CMP_NEQ_OQ);
    const __m256d r1 = _mm256_div_pd(l1, l), r2 = _mm256_div_pd(l2, l);
    d1 = _mm256_add_pd(d1, _mm256_and_pd(used, _mm256_mul_pd(count, r1)));
    d2 = _mm256_add_pd(d2, _mm256_and_pd(used,
        _mm256_mul_pd(count, _mm256_sub_pd(r2, _mm256_mul_pd(r1, r1)))));
  }
  BranchDerivs result;
  result.d1 = HorizontalSum(d1);
  result.d2 = HorizontalSum(d2);
  for (; p < numPatterns; ++p)
    DerivsPattern<kRates>(p, numRates, a, underflowA, side, terms, result);
  return result;
}

// ---- The eigenbasis buffer of branch-length optimisation. ----
// Z(p, r, .) = (M_r a) x (U^-1 b), M_r[k][s] = w(r) pi(s) U[s][k]: two products in the
// xor-diagonal form and one multiplication, like a combine. Patterns go in fours again, with
// the four patterns' sums over categories reduced together.

// Side B projected onto the eigenvectors: an array through U^-1.
struct InternalProjections {
  const double* b;
  const int* underflow;
  alignas(32) double diagonals[16];
  InternalProjections(const double* values, const int* underflows, const double* uInv)
      : b(values), underflow(underflows) {
    DiagonalsOf(1, uInv, nullptr, nullptr, diagonals);
  }
  ORMEL_AVX2 __m256d Get(int p, int r, int numRates) const {
    return MatVec(diagonals, b + (p * numRates + r) * 4);
  }
  int Underflow(int p) const { return underflow[p]; }
};

// acc[i] += z x factor i of category r.
ORMEL_AVX2 inline void AddFactors(__m256d z, int r, const EigenFactors& f, __m256d* acc) {
  acc[0] = _mm256_fmadd_pd(z, _mm256_loadu_pd(f.e + 4 * r), acc[0]);
  acc[1] = _mm256_fmadd_pd(z, _mm256_loadu_pd(f.d1 + 4 * r), acc[1]);
  acc[2] = _mm256_fmadd_pd(z, _mm256_loadu_pd(f.d2 + 4 * r), acc[2]);
}

// Four patterns' contributions from their per-state sums and their buffer invariants. A
// pattern of weight 0 has Z = 0 and invariant 1, so it adds exactly 0 without a mask.
ORMEL_AVX2 inline void AddFourPatterns(const __m256d (&acc)[4][3], __m256d invariant,
    const int* counts, __m256d& d1, __m256d& d2) {
  const __m256d l =
      _mm256_add_pd(SumEach(acc[0][0], acc[1][0], acc[2][0], acc[3][0]), invariant);
  const __m256d l1 = SumEach(acc[0][1], acc[1][1], acc[2][1], acc[3][1]);
  const __m256d l2 = SumEach(acc[0][2], acc[1][2], acc[2][2], acc[3][2]);
  const __m256d count = IntsToDoubles(counts);
  const __m256d r1 = _mm256_div_pd(l1, l), r2 = _mm256_div_pd(l2, l);
  d1 = _mm256_fmadd_pd(count, r1, d1);
  d2 = _mm256_fmadd_pd(count, _mm256_fnmadd_pd(r1, r1, r2), d2);
}

template <int kRates>
ORMEL_AVX2 inline void BufferPattern(const double* __restrict z, int numRatesArg,
    const EigenFactors& factors, __m256d* acc) {
  const int numRates = Rates<kRates>(numRatesArg);
  for (int i = 0; i < 3; ++i) acc[i] = _mm256_setzero_pd();
  for (int r = 0; r < numRates; ++r) AddFactors(_mm256_loadu_pd(z + 4 * r), r, factors, acc);
}

// One pattern of the buffer being built: stores Z and the invariant, and returns the latter.
template <int kRates, class Side>
ORMEL_AVX2 inline double BuildPattern(int p, int numRatesArg, const double* __restrict a,
    const int* __restrict underflowA, const Side& side, const double* diagLeft,
    const SiteTerms& terms, double* __restrict z, double* __restrict invariant) {
  const int numRates = Rates<kRates>(numRatesArg);
  if (terms.patternCounts[p] == 0) {
    for (int r = 0; r < numRates; ++r) _mm256_storeu_pd(z + 4 * r, _mm256_setzero_pd());
    invariant[p] = 1;
    return 1;
  }
  for (int r = 0; r < numRates; ++r)
    _mm256_storeu_pd(z + 4 * r,
        _mm256_mul_pd(MatVec(diagLeft + 16 * r, a + (p * numRates + r) * 4),
            side.Get(p, r, numRates)));
  const double c = InvariantTerm(p, terms.freqs, terms.lastConstant, terms.constantMasks,
      terms.pinv);
  invariant[p] = ScaledInvariantTerm(c, underflowA[p] + side.Underflow(p));
  return invariant[p];
}

template <int kRates, class Side>
ORMEL_AVX2 BranchDerivs BuildBranchBufferT(int numPatterns, int numRatesArg,
    const double* __restrict a, const int* __restrict underflowA, const Side& side,
    const double* __restrict u, const EigenFactors& factors, const SiteTerms& terms,
    double* __restrict buffer) {
  const int numRates = Rates<kRates>(numRatesArg), block = numRates * 4;
  alignas(32) double left[16 * kMaxLocalRates], diagLeft[16 * kMaxLocalRates];
  for (int r = 0; r < numRates; ++r)
    for (int k = 0; k < 4; ++k)
      for (int s = 0; s < 4; ++s)
        left[16 * r + 4 * k + s] = terms.rateWeights[r] * terms.freqs[s] * u[4 * s + k];
  DiagonalsOf(numRates, left, nullptr, nullptr, diagLeft);
  double* invariant = buffer + numPatterns * block;
  __m256d d1 = _mm256_setzero_pd(), d2 = d1;
  int p = 0;
  for (; p + 4 <= numPatterns; p += 4) {
    // Built first and then read back from L1 as in a step: forming the sums while building
    // holds twelve accumulators beside the products and spills them, which measured slower.
    double inv[4];
    for (int j = 0; j < 4; ++j)
      inv[j] = BuildPattern<kRates>(p + j, numRates, a, underflowA, side, diagLeft, terms,
          buffer + (p + j) * block, invariant);
    __m256d acc[4][3];
    for (int j = 0; j < 4; ++j)
      BufferPattern<kRates>(buffer + (p + j) * block, numRates, factors, acc[j]);
    AddFourPatterns(acc, _mm256_set_pd(inv[3], inv[2], inv[1], inv[0]), terms.patternCounts + p,
        d1, d2);
  }
  BranchDerivs result;
  result.d1 = HorizontalSum(d1);
  result.d2 = HorizontalSum(d2);
  for (; p < numPatterns; ++p) {
    BuildPattern<kRates>(p, numRates, a, underflowA, side, diagLeft, terms, buffer + p * block,
        invariant);
    __m256d acc[3];
    BufferPattern<kRates>(buffer + p * block, numRates, factors, acc);
    AddPatternDerivs(terms.patternCounts[p], HorizontalSum(acc[0]), HorizontalSum(acc[1]),
        HorizontalSum(acc[2]), invariant[p], result.d1, result.d2);
  }
  return result;
}

template <int kRates>
ORMEL_AVX2 BranchDerivs BranchBufferDerivsT(int numPatterns, int numRatesArg,
    const double* __restrict buffer, const EigenFactors& factors,
    const int* __restrict patternCounts) {
  const int numRates = Rates<kRates>(numRatesArg), block = numRates * 4;
  const double* invariant = buffer + numPatterns * block;
  __m256d d1 = _mm256_setzero_pd(), d2 = d1;
  int p = 0;
  for (; p + 4 <= numPatterns; p += 4) {
    __m256d acc[4][3];
    for (int j = 0; j < 4; ++j)
      BufferPattern<kRates>(buffer + (p + j) * block, numRates, factors, acc[j]);
    AddFourPatterns(acc, _mm256_loadu_pd(invariant + p), patternCounts + p, d1, d2);
  }
  BranchDerivs result;
  result.d1 = HorizontalSum(d1);
  result.d2 = HorizontalSum(d2);
  for (; p < numPatterns; ++p) {
    __m256d acc[3];
    BufferPattern<kRates>(buffer + p * block, numRates, factors, acc);
    AddPatternDerivs(patternCounts[p], HorizontalSum(acc[0]), HorizontalSum(acc[1]),
        HorizontalSum(acc[2]), invariant[p], result.d1, result.d2);
  }
  return result;
}

// Entry points: the unrolled four-category instance, the general one, and the portable loops
// for category counts beyond the stack copies.
void Avx2CombineInternalInternal(int numPatterns, int numRates, const double* left,
    const double* pLeft, const double* right, const double* pRight, double* out) {
  if (numRates == 4)
    CombineInternalInternalT<4>(numPatterns, 4, left, pLeft, right, pRight, out);
  else if (numRates <= kMaxLocalRates)
    CombineInternalInternalT<0>(numPatterns, numRates, left, pLeft, right, pRight, out);
  else
    PortableKernels().combineInternalInternal(numPatterns, numRates, left, pLeft, right, pRight,
        out);
}

void Avx2CombineInternalTip(int numPatterns, int numRates, const double* left,
    const double* pLeft, const unsigned char* tipMasks, const double* tipTable, double* out) {
  if (numRates == 4)
    CombineInternalTipT<4>(numPatterns, 4, left, pLeft, tipMasks, tipTable, out);
  else if (numRates <= kMaxLocalRates)
    CombineInternalTipT<0>(numPatterns, numRates, left, pLeft, tipMasks, tipTable, out);
  else
    PortableKernels().combineInternalTip(numPatterns, numRates, left, pLeft, tipMasks, tipTable,
        out);
}

void Avx2CombineTipTip(int numPatterns, int numRates, const unsigned char* leftMasks,
    const double* leftTable, const unsigned char* rightMasks, const double* rightTable,
    double* out) {
  if (numRates == 4)
    CombineTipTipT<4>(numPatterns, 4, leftMasks, leftTable, rightMasks, rightTable, out);
  else
    CombineTipTipT<0>(numPatterns, numRates, leftMasks, leftTable, rightMasks, rightTable, out);
}

int Avx2RescalePatterns(int numPatterns, int numRates, double* values, int* underflowCounts) {
  if (numRates == 4) return RescalePatternsT<4>(numPatterns, 4, values, underflowCounts);
  return RescalePatternsT<0>(numPatterns, numRates, values, underflowCounts);
}

double Avx2RootLnLInternal(int numPatterns, int numRates, const double* a, const int* underflowA,
    const double* b, const double* pB, const int* underflowB, const SiteTerms& terms) {
  if (numRates > kMaxLocalRates)
    return PortableKernels().rootLnLInternal(numPatterns, numRates, a, underflowA, b, pB,
        underflowB, terms);
  const double* matrices[1] = {pB};
  const InternalFactors<1> side(numRates, b, underflowB, matrices, terms);
  if (numRates == 4) return RootLnLT<4>(numPatterns, 4, a, underflowA, side, terms);
  return RootLnLT<0>(numPatterns, numRates, a, underflowA, side, terms);
}

double Avx2RootLnLTip(int numPatterns, int numRates, const double* a, const int* underflowA,
    const unsigned char* tipMasks, const double* tipTable, const SiteTerms& terms) {
  if (numRates > kMaxLocalRates)
    return PortableKernels().rootLnLTip(numPatterns, numRates, a, underflowA, tipMasks,
        tipTable, terms);
  const double* tables[1] = {tipTable};
  const TipFactors<1> side(numRates, tipMasks, tables, terms);
  if (numRates == 4) return RootLnLT<4>(numPatterns, 4, a, underflowA, side, terms);
  return RootLnLT<0>(numPatterns, numRates, a, underflowA, side, terms);
}

void Avx2RootProductInternal(int numPatterns, int numRates, const double* a, const double* b,
    const double* pB, double* out) {
  if (numRates == 4)
    RootProductInternalT<4>(numPatterns, 4, a, b, pB, out);
  else if (numRates <= kMaxLocalRates)
    RootProductInternalT<0>(numPatterns, numRates, a, b, pB, out);
  else
    PortableKernels().rootProductInternal(numPatterns, numRates, a, b, pB, out);
}

void Avx2RootProductTip(int numPatterns, int numRates, const double* a,
    const unsigned char* tipMasks, const double* tipTable, double* out) {
  if (numRates == 4)
    RootProductTipT<4>(numPatterns, 4, a, tipMasks, tipTable, out);
  else
    RootProductTipT<0>(numPatterns, numRates, a, tipMasks, tipTable, out);
}

BranchDerivs Avx2BranchDerivsInternal(int numPatterns, int numRates, const double* a,
    const int* underflowA, const double* b, const int* underflowB, const double* p,
    const double* dP, const double* d2P, const SiteTerms& terms) {
  if (numRates > kMaxLocalRates)
    return PortableKernels().branchDerivsInternal(numPatterns, numRates, a, underflowA, b,
        underflowB, p, dP, d2P, terms);
  const double* matrices[3] = {p, dP, d2P};
  const InternalFactors<3> side(numRates, b, underflowB, matrices, terms);
  if (numRates == 4) return BranchDerivsT<4>(numPatterns, 4, a, underflowA, side, terms);
  return BranchDerivsT<0>(numPatterns, numRates, a, underflowA, side, terms);
}

BranchDerivs Avx2BranchDerivsTip(int numPatterns, int numRates, const double* a,
    const int* underflowA, const unsigned char* tipMasks, const double* tipTable,
    const double* dTipTable, const double* d2TipTable, const SiteTerms& terms) {
  if (numRates > kMaxLocalRates)
    return PortableKernels().branchDerivsTip(numPatterns, numRates, a, underflowA, tipMasks,
        tipTable, dTipTable, d2TipTable, terms);
  const double* tables[3] = {tipTable, dTipTable, d2TipTable};
  const TipFactors<3> side(numRates, tipMasks, tables, terms);
  if (numRates == 4) return BranchDerivsT<4>(numPatterns, 4, a, underflowA, side, terms);
  return BranchDerivsT<0>(numPatterns, numRates, a, underflowA, side, terms);
}

BranchDerivs Avx2BuildBranchBuffer(int numPatterns, int numRates, const double* a,
    const int* underflowA, const double* b, const int* underflowB, const double* u,
    const double* uInv, const EigenFactors& factors, const SiteTerms& terms, double* buffer) {
  if (numRates > kMaxLocalRates)
    return PortableKernels().buildBranchBuffer(numPatterns, numRates, a, underflowA, b,
        underflowB, u, uInv, factors, terms, buffer);
  const InternalProjections side(b, underflowB, uInv);
  if (numRates == 4)
    return BuildBranchBufferT<4>(numPatterns, 4, a, underflowA, side, u, factors, terms, buffer);
  return BuildBranchBufferT<0>(numPatterns, numRates, a, underflowA, side, u, factors, terms,
      buffer);
}

BranchDerivs Avx2BranchBufferDerivs(int numPatterns, int numRates, const double* buffer,
    const EigenFactors& factors, const int* patternCounts) {
  if (numRates == 4) return BranchBufferDerivsT<4>(numPatterns, 4, buffer, factors, patternCounts);
  return BranchBufferDerivsT<0>(numPatterns, numRates, buffer, factors, patternCounts);
}

}  // namespace

#undef ORMEL_AVX2

const KernelSet* Avx2Kernels() {
  static const KernelSet set{"avx2", Avx2CombineInternalInternal, Avx2CombineInternalTip,
      Avx2CombineTipTip, Avx2RescalePatterns, Avx2RootLnLInternal, Avx2RootLnLTip,
      Avx2RootProductInternal, Avx2RootProductTip, Avx2BranchDerivsInternal,
      Avx2BranchDerivsTip, Avx2BuildBranchBuffer, Avx2BranchBufferDerivs};
  static const bool supported = [] {
    __builtin_cpu_init();  // may run before the library's own CPU probe in static start-up
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return supported ? &set : nullptr;
}

#else

const KernelSet* Avx2Kernels() { return nullptr; }

#endif
