#include "likelihood/Kernels.h"

#include "likelihood/KernelsShared.h"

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
    const __m256d factor = _mm256_set1_pd(std::exp(static_cast<double>(k)));
    for (int r = 0; r < numRates; ++r)
      _mm256_storeu_pd(v + 4 * r, _mm256_mul_pd(_mm256_loadu_pd(v + 4 * r), factor));
    underflowCounts[p] += k;
  }
  return 0;
}

// The root and the derivatives fold w(r) pi(s) into side B's factor, so that the sum over
// categories and states of one pattern is one vector accumulator reduced once.
template <int kRates>
ORMEL_AVX2 double RootLnLInternalT(int numPatterns, int numRatesArg, const double* __restrict a,
    const int* __restrict underflowA, const double* __restrict b, const double* __restrict pB,
    const int* __restrict underflowB, const SiteTerms& terms) {
  const int numRates = Rates<kRates>(numRatesArg);
  alignas(32) double diagonals[16 * kMaxLocalRates];
  DiagonalsOf(numRates, pB, terms.freqs, terms.rateWeights, diagonals);
  double lnL = 0;
  for (int p = 0; p < numPatterns; ++p) {
    const int count = terms.patternCounts[p];
    if (count == 0) continue;
    __m256d acc = _mm256_setzero_pd();
    for (int r = 0; r < numRates; ++r) {
      const int at = (p * numRates + r) * 4;
      acc = _mm256_fmadd_pd(_mm256_loadu_pd(a + at), MatVec(diagonals + 16 * r, b + at), acc);
    }
    const double c = InvariantTerm(p, terms.freqs, terms.lastConstant, terms.constantMasks,
        terms.pinv);
    lnL += count * LnSiteValue(HorizontalSum(acc), underflowA[p] + underflowB[p], c);
  }
  return lnL;
}

template <int kRates>
ORMEL_AVX2 double RootLnLTipT(int numPatterns, int numRatesArg, const double* __restrict a,
    const int* __restrict underflowA, const unsigned char* __restrict tipMasks,
    const double* __restrict tipTable, const SiteTerms& terms) {
  const int numRates = Rates<kRates>(numRatesArg);
  alignas(32) double scale[4 * kMaxLocalRates];
  for (int r = 0; r < numRates; ++r)
    for (int s = 0; s < 4; ++s) scale[4 * r + s] = terms.rateWeights[r] * terms.freqs[s];
  double lnL = 0;
  for (int p = 0; p < numPatterns; ++p) {
    const int count = terms.patternCounts[p];
    if (count == 0) continue;
    const double* tip = tipTable + tipMasks[p] * numRates * 4;
    __m256d acc = _mm256_setzero_pd();
    for (int r = 0; r < numRates; ++r) {
      const __m256d h = _mm256_mul_pd(_mm256_loadu_pd(a + (p * numRates + r) * 4),
          _mm256_load_pd(scale + 4 * r));
      acc = _mm256_fmadd_pd(h, _mm256_loadu_pd(tip + 4 * r), acc);
    }
    const double c = InvariantTerm(p, terms.freqs, terms.lastConstant, terms.constantMasks,
        terms.pinv);
    lnL += count * LnSiteValue(HorizontalSum(acc), underflowA[p], c);
  }
  return lnL;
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

template <int kRates>
ORMEL_AVX2 BranchDerivs BranchDerivsInternalT(int numPatterns, int numRatesArg,
    const double* __restrict a, const int* __restrict underflowA, const double* __restrict b,
    const int* __restrict underflowB, const double* __restrict p0, const double* __restrict p1,
    const double* __restrict p2, const SiteTerms& terms) {
  const int numRates = Rates<kRates>(numRatesArg);
  alignas(32) double diag0[16 * kMaxLocalRates], diag1[16 * kMaxLocalRates],
      diag2[16 * kMaxLocalRates];
  DiagonalsOf(numRates, p0, terms.freqs, terms.rateWeights, diag0);
  DiagonalsOf(numRates, p1, terms.freqs, terms.rateWeights, diag1);
  DiagonalsOf(numRates, p2, terms.freqs, terms.rateWeights, diag2);
  BranchDerivs result;
  for (int p = 0; p < numPatterns; ++p) {
    const int count = terms.patternCounts[p];
    if (count == 0) continue;
    __m256d acc0 = _mm256_setzero_pd(), acc1 = acc0, acc2 = acc0;
    for (int r = 0; r < numRates; ++r) {
      const int at = (p * numRates + r) * 4;
      const __m256d x = _mm256_loadu_pd(a + at);
      const Permuted fromB = PermutationsOf(b + at);
      acc0 = _mm256_fmadd_pd(x, Apply(diag0 + 16 * r, fromB), acc0);
      acc1 = _mm256_fmadd_pd(x, Apply(diag1 + 16 * r, fromB), acc1);
      acc2 = _mm256_fmadd_pd(x, Apply(diag2 + 16 * r, fromB), acc2);
    }
    const double c = InvariantTerm(p, terms.freqs, terms.lastConstant, terms.constantMasks,
        terms.pinv);
    AddPatternDerivs(count, HorizontalSum(acc0), HorizontalSum(acc1), HorizontalSum(acc2),
        underflowA[p] + underflowB[p], c, result.lnL, result.d1, result.d2);
  }
  return result;
}

template <int kRates>
ORMEL_AVX2 BranchDerivs BranchDerivsTipT(int numPatterns, int numRatesArg,
    const double* __restrict a, const int* __restrict underflowA,
    const unsigned char* __restrict tipMasks, const double* __restrict t0,
    const double* __restrict t1, const double* __restrict t2, const SiteTerms& terms) {
  const int numRates = Rates<kRates>(numRatesArg), block = numRates * 4;
  alignas(32) double scale[4 * kMaxLocalRates];
  for (int r = 0; r < numRates; ++r)
    for (int s = 0; s < 4; ++s) scale[4 * r + s] = terms.rateWeights[r] * terms.freqs[s];
  BranchDerivs result;
  for (int p = 0; p < numPatterns; ++p) {
    const int count = terms.patternCounts[p];
    if (count == 0) continue;
    const int tip = tipMasks[p] * block;
    __m256d acc0 = _mm256_setzero_pd(), acc1 = acc0, acc2 = acc0;
    for (int r = 0; r < numRates; ++r) {
      const __m256d h = _mm256_mul_pd(_mm256_loadu_pd(a + (p * numRates + r) * 4),
          _mm256_load_pd(scale + 4 * r));
      acc0 = _mm256_fmadd_pd(h, _mm256_loadu_pd(t0 + tip + 4 * r), acc0);
      acc1 = _mm256_fmadd_pd(h, _mm256_loadu_pd(t1 + tip + 4 * r), acc1);
      acc2 = _mm256_fmadd_pd(h, _mm256_loadu_pd(t2 + tip + 4 * r), acc2);
    }
    const double c = InvariantTerm(p, terms.freqs, terms.lastConstant, terms.constantMasks,
        terms.pinv);
    AddPatternDerivs(count, HorizontalSum(acc0), HorizontalSum(acc1), HorizontalSum(acc2),
        underflowA[p], c, result.lnL, result.d1, result.d2);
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
  if (numRates == 4)
    return RootLnLInternalT<4>(numPatterns, 4, a, underflowA, b, pB, underflowB, terms);
  if (numRates <= kMaxLocalRates)
    return RootLnLInternalT<0>(numPatterns, numRates, a, underflowA, b, pB, underflowB, terms);
  return PortableKernels().rootLnLInternal(numPatterns, numRates, a, underflowA, b, pB,
      underflowB, terms);
}

double Avx2RootLnLTip(int numPatterns, int numRates, const double* a, const int* underflowA,
    const unsigned char* tipMasks, const double* tipTable, const SiteTerms& terms) {
  if (numRates == 4) return RootLnLTipT<4>(numPatterns, 4, a, underflowA, tipMasks, tipTable, terms);
  if (numRates <= kMaxLocalRates)
    return RootLnLTipT<0>(numPatterns, numRates, a, underflowA, tipMasks, tipTable, terms);
  return PortableKernels().rootLnLTip(numPatterns, numRates, a, underflowA, tipMasks, tipTable,
      terms);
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
  if (numRates == 4)
    return BranchDerivsInternalT<4>(numPatterns, 4, a, underflowA, b, underflowB, p, dP, d2P,
        terms);
  if (numRates <= kMaxLocalRates)
    return BranchDerivsInternalT<0>(numPatterns, numRates, a, underflowA, b, underflowB, p, dP,
        d2P, terms);
  return PortableKernels().branchDerivsInternal(numPatterns, numRates, a, underflowA, b,
      underflowB, p, dP, d2P, terms);
}

BranchDerivs Avx2BranchDerivsTip(int numPatterns, int numRates, const double* a,
    const int* underflowA, const unsigned char* tipMasks, const double* tipTable,
    const double* dTipTable, const double* d2TipTable, const SiteTerms& terms) {
  if (numRates == 4)
    return BranchDerivsTipT<4>(numPatterns, 4, a, underflowA, tipMasks, tipTable, dTipTable,
        d2TipTable, terms);
  if (numRates <= kMaxLocalRates)
    return BranchDerivsTipT<0>(numPatterns, numRates, a, underflowA, tipMasks, tipTable,
        dTipTable, d2TipTable, terms);
  return PortableKernels().branchDerivsTip(numPatterns, numRates, a, underflowA, tipMasks,
      tipTable, dTipTable, d2TipTable, terms);
}

}  // namespace

#undef ORMEL_AVX2

const KernelSet* Avx2Kernels() {
  static const KernelSet set{"avx2", Avx2CombineInternalInternal, Avx2CombineInternalTip,
      Avx2CombineTipTip, Avx2RescalePatterns, Avx2RootLnLInternal, Avx2RootLnLTip,
      Avx2RootProductInternal, Avx2RootProductTip, Avx2BranchDerivsInternal,
      Avx2BranchDerivsTip};
  static const bool supported = [] {
    __builtin_cpu_init();  // may run before the library's own CPU probe in static start-up
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return supported ? &set : nullptr;
}

#else

const KernelSet* Avx2Kernels() { return nullptr; }

#endif
