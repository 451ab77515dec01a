#include "likelihood/Kernels.h"

#include "likelihood/KernelsShared.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

// Each routine carries its own target attribute instead of building this file with -mavx2:
// a whole-file flag would also compile any inline library code instantiated here for AVX2,
// and the linker could pick that copy for callers on CPUs without it.
#define ORMEL_AVX2 __attribute__((target("avx2,fma")))

namespace {

// One pattern-category of a conditional-likelihood array is exactly one 256-bit vector. A
// product P x c is formed as sum_t column_t(P) x c_t: the columns come from a transposed copy
// of the matrices made once per call and the c_t are broadcasts, so no horizontal sums occur.
// The copies live on the stack; more categories than this fall back to the portable loops.
constexpr int kMaxLocalRates = 32;

template <int kRates>
constexpr int Rates(int numRates) {
  return kRates > 0 ? kRates : numRates;
}

// cols[16 r + 4 t + s] = scale(r, s) x m[16 r + 4 s + t], scale being rowScale[s] x
// rateScale[r] where given (1 otherwise): the root folds frequencies and weights in here.
void TransposeMatrices(int numRates, const double* m, const double* rowScale,
    const double* rateScale, double* cols) {
  for (int r = 0; r < numRates; ++r)
    for (int s = 0; s < 4; ++s) {
      const double scale = (rowScale ? rowScale[s] : 1.0) * (rateScale ? rateScale[r] : 1.0);
      for (int t = 0; t < 4; ++t) cols[16 * r + 4 * t + s] = scale * m[16 * r + 4 * s + t];
    }
}

ORMEL_AVX2 inline __m256d MatVec(const double* cols, const double* x) {
  __m256d y = _mm256_mul_pd(_mm256_load_pd(cols), _mm256_broadcast_sd(x));
  y = _mm256_fmadd_pd(_mm256_load_pd(cols + 4), _mm256_broadcast_sd(x + 1), y);
  y = _mm256_fmadd_pd(_mm256_load_pd(cols + 8), _mm256_broadcast_sd(x + 2), y);
  return _mm256_fmadd_pd(_mm256_load_pd(cols + 12), _mm256_broadcast_sd(x + 3), y);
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
  alignas(32) double colsLeft[16 * kMaxLocalRates], colsRight[16 * kMaxLocalRates];
  TransposeMatrices(numRates, pLeft, nullptr, nullptr, colsLeft);
  TransposeMatrices(numRates, pRight, nullptr, nullptr, colsRight);
  for (int p = 0; p < numPatterns; ++p)
    for (int r = 0; r < numRates; ++r) {
      const int at = (p * numRates + r) * 4;
      const __m256d fromLeft = MatVec(colsLeft + 16 * r, left + at);
      const __m256d fromRight = MatVec(colsRight + 16 * r, right + at);
      _mm256_storeu_pd(out + at, _mm256_mul_pd(fromLeft, fromRight));
    }
}

template <int kRates>
ORMEL_AVX2 void CombineInternalTipT(int numPatterns, int numRatesArg,
    const double* __restrict left, const double* __restrict pLeft,
    const unsigned char* __restrict tipMasks, const double* __restrict tipTable,
    double* __restrict out) {
  const int numRates = Rates<kRates>(numRatesArg);
  alignas(32) double colsLeft[16 * kMaxLocalRates];
  TransposeMatrices(numRates, pLeft, nullptr, nullptr, colsLeft);
  for (int p = 0; p < numPatterns; ++p) {
    const double* tip = tipTable + tipMasks[p] * numRates * 4;
    for (int r = 0; r < numRates; ++r) {
      const int at = (p * numRates + r) * 4;
      const __m256d fromLeft = MatVec(colsLeft + 16 * r, left + at);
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
  alignas(32) double cols[16 * kMaxLocalRates];
  TransposeMatrices(numRates, pB, terms.freqs, terms.rateWeights, cols);
  double lnL = 0;
  for (int p = 0; p < numPatterns; ++p) {
    const int count = terms.patternCounts[p];
    if (count == 0) continue;
    __m256d acc = _mm256_setzero_pd();
    for (int r = 0; r < numRates; ++r) {
      const int at = (p * numRates + r) * 4;
      acc = _mm256_fmadd_pd(_mm256_loadu_pd(a + at), MatVec(cols + 16 * r, b + at), acc);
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
  alignas(32) double cols[16 * kMaxLocalRates];
  TransposeMatrices(numRates, pB, nullptr, nullptr, cols);
  for (int p = 0; p < numPatterns; ++p)
    for (int r = 0; r < numRates; ++r) {
      const int at = (p * numRates + r) * 4;
      _mm256_storeu_pd(out + at,
          _mm256_mul_pd(_mm256_loadu_pd(a + at), MatVec(cols + 16 * r, b + at)));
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
  alignas(32) double cols0[16 * kMaxLocalRates], cols1[16 * kMaxLocalRates],
      cols2[16 * kMaxLocalRates];
  TransposeMatrices(numRates, p0, terms.freqs, terms.rateWeights, cols0);
  TransposeMatrices(numRates, p1, terms.freqs, terms.rateWeights, cols1);
  TransposeMatrices(numRates, p2, terms.freqs, terms.rateWeights, cols2);
  BranchDerivs result;
  for (int p = 0; p < numPatterns; ++p) {
    const int count = terms.patternCounts[p];
    if (count == 0) continue;
    __m256d acc0 = _mm256_setzero_pd(), acc1 = acc0, acc2 = acc0;
    for (int r = 0; r < numRates; ++r) {
      const int at = (p * numRates + r) * 4;
      const __m256d x = _mm256_loadu_pd(a + at);
      acc0 = _mm256_fmadd_pd(x, MatVec(cols0 + 16 * r, b + at), acc0);
      acc1 = _mm256_fmadd_pd(x, MatVec(cols1 + 16 * r, b + at), acc1);
      acc2 = _mm256_fmadd_pd(x, MatVec(cols2 + 16 * r, b + at), acc2);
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
