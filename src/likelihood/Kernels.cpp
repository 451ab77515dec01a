/*
 * Computes per-pattern likelihood arrays over the four bases at tree nodes and, from the two sides
 * of a branch, the log likelihood and its first two derivatives. Tips arrive as base-set masks
 * that index tables from BuildTipTable; a node's array is the product of its two sides, scaled up
 * by counted powers of e when it gets too small. The templates do the arithmetic on a stretch of
 * patterns and are gathered in a KernelSet. The public routines pick a set, split the patterns
 * over the process's thread pool, shift the per-pattern pointers and add block sums in order.
 */
#include "likelihood/Kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

#include "likelihood/KernelThreads.h"
#include "likelihood/KernelsShared.h"

// Whether plain char is signed depends on the platform, and the negative codes need a signed type,
// so the bytes are reread as signed char.
int DecodeTipString(int numPatterns, const char* codes, int numBytes, unsigned char* masks) {
  return DecodeTipString(numPatterns, reinterpret_cast<const signed char*>(codes), numBytes, masks);
}

// Turns one tip's byte codes into base sets, bits 0 to 3 for bases 0 to 3. Codes 0 to 3 are single
// bases, -4 is all four, and -2 or -3 announces that many bases in the bytes after it: -2, 0, 2
// takes three bytes and gives 1 | 4 = 5. Returns the bytes read, so the caller can notice
// leftovers, or -1 for a bad or truncated string, with the earlier masks already written.
int DecodeTipString(
    int numPatterns, const signed char* codes, int numBytes, unsigned char* masks) {
  int at = 0;
  for (int p = 0; p < numPatterns; ++p) {
    if (at >= numBytes) return -1;
    const int code = codes[at++];
    if (code >= 0 && code <= 3) {
      masks[p] = static_cast<unsigned char>(1 << code);
    } else if (code == -4) {
      masks[p] = 15;
    } else if (code == -2 || code == -3) {
      // Here at is already past the announcing code. With code -3, at 8 and numBytes 10, the test
      // 11 > 10 fails the string before a byte beyond the end is read.
      if (at - code > numBytes) return -1;
      int mask = 0;
      for (int i = 0; i < -code; ++i) {
        const int base = codes[at++];
        if (base < 0 || base > 3) return -1;
        mask |= 1 << base;
      }
      masks[p] = static_cast<unsigned char>(mask);
    } else {
      return -1;
    }
  }
  return at;
}

// Fills sixteen rows, one per base set, of numRates * 4 values: entry 4 r + s of row m is the sum
// of matrix r's entries [s][t] over the bases t in m. A tip's factor then becomes a lookup at mask
// * numRates * 4 instead of a matrix product. Set 15 takes allBases as given, so the caller must
// pass the value that suits these matrices.
void BuildTipTable(
    int numRates, const double* __restrict matrices, double allBases, double* __restrict table) {
  const int block = numRates * 4;
  // Each set is the sum of its bases, added from the highest down (the order fixes the
  // rounding; set 15 takes allBases instead). Written out per row, so that one pass reads
  // each matrix entry once: built once per branch and more than once per Newton step on a
  // tip, the table costs more than the short loops that read it when formed set by set.
  for (int i = 0; i < block; ++i) {
    const double* row = matrices + 4 * i;  // row s of category r, i = 4 r + s
    const double a = row[0], c = row[1], g = row[2], t = row[3];
    const double cg = g + c, gt = t + g, ct = t + c;
    double* to = table + i;
    to[0] = 0;
    to[block] = a;
    to[2 * block] = c;
    to[3 * block] = c + a;
    to[4 * block] = g;
    to[5 * block] = g + a;
    to[6 * block] = cg;
    to[7 * block] = cg + a;
    to[8 * block] = t;
    to[9 * block] = t + a;
    to[10 * block] = ct;
    to[11 * block] = ct + a;
    to[12 * block] = gt;
    to[13 * block] = gt + a;
    to[14 * block] = gt + c;
    to[15 * block] = allBases;
  }
}

// Counts are exponents of e: values scaled by e^a times values scaled by e^b carry e^(a + b), so a
// product's counts are the sum of its sides'.
void AddUnderflowCounts(int numPatterns, const int* a, const int* b, int* out) {
  for (int p = 0; p < numPatterns; ++p) out[p] = a[p] + b[p];
}

void CopyUnderflowCounts(int numPatterns, const int* a, int* out) {
  for (int p = 0; p < numPatterns; ++p) out[p] = a[p];
}

// A product of two tips starts unscaled. The zeros must be written because rescaling adds to
// whatever the array holds.
void ZeroUnderflowCounts(int numPatterns, int* out) {
  for (int p = 0; p < numPatterns; ++p) out[p] = 0;
}

namespace {

// Every routine is written once for a category count known at compile time (kRates > 0,
// used for the common four categories so the compiler unrolls and vectorises the category
// loop) and once for any count (kRates == 0, the count taken from the argument).
template <int kRates>
constexpr int Rates(int numRates) {
  // The template parameter wins over the argument, so the instance for four categories must not be
  // given another count.
  return kRates > 0 ? kRates : numRates;
}

// y = P x (4-vector), P row-major.
inline void MatVec(const double* m, const double* x, double* y) {
  // y must not overlap x: y[0] is stored while x[0] is still needed for the other rows.
  for (int s = 0; s < 4; ++s)
    y[s] = m[4 * s] * x[0] + m[4 * s + 1] * x[1] + m[4 * s + 2] * x[2] + m[4 * s + 3] * x[3];
}

// Carries both child arrays up their branches and multiplies them base by base. Values are laid
// out by pattern, then category, then base: with four categories, base 2 of category 1 in pattern
// 3 is at (3 * 4 + 1) * 4 + 2 = 54.
template <int kRates>
void CombineInternalInternalT(int numPatterns, int numRatesArg, const double* __restrict left,
    const double* __restrict pLeft, const double* __restrict right,
    const double* __restrict pRight, double* __restrict out) {
  const int numRates = Rates<kRates>(numRatesArg);
  for (int p = 0; p < numPatterns; ++p)
    for (int r = 0; r < numRates; ++r) {
      const int at = (p * numRates + r) * 4;
      double fromLeft[4], fromRight[4];
      MatVec(pLeft + 16 * r, left + at, fromLeft);
      MatVec(pRight + 16 * r, right + at, fromRight);
      for (int s = 0; s < 4; ++s) out[at + s] = fromLeft[s] * fromRight[s];
    }
}

// The tip's branch is already worked into its table, so just the inner side needs a matrix
// product. At four categories mask 5 starts at table entry 80.
template <int kRates>
void CombineInternalTipT(int numPatterns, int numRatesArg, const double* __restrict left,
    const double* __restrict pLeft, const unsigned char* __restrict tipMasks,
    const double* __restrict tipTable, double* __restrict out) {
  const int numRates = Rates<kRates>(numRatesArg);
  for (int p = 0; p < numPatterns; ++p) {
    const double* tip = tipTable + tipMasks[p] * numRates * 4;
    for (int r = 0; r < numRates; ++r) {
      const int at = (p * numRates + r) * 4;
      double fromLeft[4];
      MatVec(pLeft + 16 * r, left + at, fromLeft);
      for (int s = 0; s < 4; ++s) out[at + s] = fromLeft[s] * tip[4 * r + s];
    }
  }
}

template <int kRates>
void CombineTipTipT(int numPatterns, int numRatesArg, const unsigned char* __restrict leftMasks,
    const double* __restrict leftTable, const unsigned char* __restrict rightMasks,
    const double* __restrict rightTable, double* __restrict out) {
  const int numRates = Rates<kRates>(numRatesArg), block = numRates * 4;
  for (int p = 0; p < numPatterns; ++p) {
    const double* a = leftTable + leftMasks[p] * block;
    const double* b = rightTable + rightMasks[p] * block;
    double* o = out + p * block;
    for (int i = 0; i < block; ++i) o[i] = a[i] * b[i];
  }
}

// Lifts patterns whose largest value is below kRescaleBelow, with one factor for all categories
// and bases so that their ratios are kept. A pattern below kUnrepresentableBelow ends the call at
// once: earlier patterns are already scaled and later ones untouched, so the array has to be
// recomputed.
template <int kRates>
int RescalePatternsT(int numPatterns, int numRatesArg, double* __restrict values,
    int* __restrict underflowCounts) {
  const int numRates = Rates<kRates>(numRatesArg), block = numRates * 4;
  for (int p = 0; p < numPatterns; ++p) {
    double* v = values + p * block;
    double largest = 0;
    for (int i = 0; i < block; ++i) largest = v[i] > largest ? v[i] : largest;
    if (largest >= kRescaleBelow) continue;
    // Tested before the logarithm, since a largest value of 0 would give minus infinity, which no
    // int can hold.
    if (largest < kUnrepresentableBelow) return kRescaleFailed;
    // Scaling by a whole power of e keeps the count an integer the root can subtract exactly;
    // the largest value lands in [e^5, e^6), far from both ends of the double range.
    const int k = 5 - static_cast<int>(std::log(largest));
    // The cast truncates towards zero: a largest value of e^-70.3 gives -70, so k is 75 and the
    // value becomes e^4.7.
    const double factor = ExpOfCount(k);  // the library's e^k, from a table
    for (int i = 0; i < block; ++i) v[i] *= factor;
    // Added, not stored, because the count already holds the children's scaling: 75 from below and
    // a further 80 make 155, the power of e to take out at the root.
    underflowCounts[p] += k;
  }
  return 0;
}

// Side B's factor g(p, r, .) for an internal array, and for a tip (a block lookup).
struct InternalSide {
  // b is the far side's array and pB its branch's matrices, 16 values per category. With
  // derivative matrices in pB the same code yields the derivatives of the factor.
  const double* b;
  const double* pB;
  const int* underflow;
  void Factor(int p, int r, int numRates, double* g) const {
    MatVec(pB + 16 * r, b + (p * numRates + r) * 4, g);
  }
  int Underflow(int p) const { return underflow[p]; }
};
// Offers the same calls as InternalSide, so the root and derivative loops are written once for
// both. Tip data are unscaled, hence a count of 0.
struct TipSide {
  const unsigned char* masks;
  const double* table;
  void Factor(int p, int r, int numRates, double* g) const {
    const double* t = table + (masks[p] * numRates + r) * 4;
    for (int s = 0; s < 4; ++s) g[s] = t[s];
  }
  int Underflow(int) const { return 0; }
};

// Sums count * ln(site likelihood) over the patterns. The site value adds up frequency, side A's
// value and side B's factor over the bases, weighted by category; it is still scaled, so both
// sides' counts go with it and the invariable-site term into LnSiteValue.
template <int kRates, class Side>
double RootLnLT(int numPatterns, int numRatesArg, const double* __restrict a,
    const int* __restrict underflowA, const Side& side, const SiteTerms& terms) {
  const int numRates = Rates<kRates>(numRatesArg);
  double lnL = 0;
  for (int p = 0; p < numPatterns; ++p) {
    const int count = terms.patternCounts[p];
    // Skipping weight 0 saves a logarithm and keeps an infinite one from turning the total into
    // NaN through 0 * infinity.
    if (count == 0) continue;
    double v = 0;
    for (int r = 0; r < numRates; ++r) {
      double g[4];
      side.Factor(p, r, numRates, g);
      const double* x = a + (p * numRates + r) * 4;
      double sum = 0;
      for (int s = 0; s < 4; ++s) sum += terms.freqs[s] * x[s] * g[s];
      v += terms.rateWeights[r] * sum;
    }
    const int underflow = underflowA[p] + side.Underflow(p);
    const double c = InvariantTerm(p, terms.freqs, terms.lastConstant, terms.constantMasks,
        terms.pinv);
    lnL += count * LnSiteValue(v, underflow, c);
  }
  return lnL;
}

// The bare product of the two sides, without base frequencies, rate weights or underflow counts. A
// caller that needs these has to bring them in itself, the counts being the sum of both sides'.
template <int kRates, class Side>
void RootProductT(int numPatterns, int numRatesArg, const double* __restrict a, const Side& side,
    double* __restrict out) {
  const int numRates = Rates<kRates>(numRatesArg);
  for (int p = 0; p < numPatterns; ++p)
    for (int r = 0; r < numRates; ++r) {
      double g[4];
      side.Factor(p, r, numRates, g);
      const int at = (p * numRates + r) * 4;
      for (int s = 0; s < 4; ++s) out[at + s] = a[at + s] * g[s];
    }
}

// Only d1 and d2: the Newton steps need no lnL, and leaving it out spares a logarithm per
// pattern, which costs more than the rest of a pattern's work.
template <int kRates, class Side>
BranchDerivs BranchDerivsT(int numPatterns, int numRatesArg, const double* __restrict a,
    const int* __restrict underflowA, const Side& side, const Side& dSide, const Side& d2Side,
    const SiteTerms& terms) {
  // The three sides view the same far-side data through different matrices or tables, so l, l1 and
  // l2 are the site's likelihood and its first and second derivatives along the branch.
  const int numRates = Rates<kRates>(numRatesArg);
  BranchDerivs result;
  for (int p = 0; p < numPatterns; ++p) {
    const int count = terms.patternCounts[p];
    if (count == 0) continue;
    double l = 0, l1 = 0, l2 = 0;
    for (int r = 0; r < numRates; ++r) {
      double g[4], g1[4], g2[4];
      side.Factor(p, r, numRates, g);
      dSide.Factor(p, r, numRates, g1);
      d2Side.Factor(p, r, numRates, g2);
      const double* x = a + (p * numRates + r) * 4;
      double sum = 0, sum1 = 0, sum2 = 0;
      for (int s = 0; s < 4; ++s) {
        const double h = terms.freqs[s] * x[s];
        sum += h * g[s];
        sum1 += h * g1[s];
        sum2 += h * g2[s];
      }
      const double w = terms.rateWeights[r];
      l += w * sum;
      l1 += w * sum1;
      l2 += w * sum2;
    }
    const double c = InvariantTerm(p, terms.freqs, terms.lastConstant, terms.constantMasks,
        terms.pinv);
    // l, l1 and l2 share the scaling of both sides, which cancels in the ratios that make up a
    // logarithm's derivatives. The invariable term was not scaled, so it is brought to that scale
    // before it joins l.
    AddPatternDerivs(count, l, l1, l2, ScaledInvariantTerm(c, underflowA[p] + side.Underflow(p)),
        result.d1, result.d2);
  }
  return result;
}

// Side B of a branch in the eigenbasis: z[k] = sum_t U^-1[k][t] B(p,r,t).
struct InternalProjection {
  // uInv depends on neither category nor branch length, so one matrix serves all categories and
  // the projection holds while the length changes.
  const double* b;
  const double* uInv;
  const int* underflow;
  void Get(int p, int r, int numRates, double* z) const {
    MatVec(uInv, b + (p * numRates + r) * 4, z);
  }
  int Underflow(int p) const { return underflow[p]; }
};
// Writes a pattern's likelihood as the sum of z[4 r + k] * factors.e[4 r + k], with z independent
// of the branch length. Weights, frequencies and both sides are folded into z, so
// BranchBufferDerivsT can try a new length with new factors alone, while a change to any of these
// calls for a new buffer. The derivatives at the current length come out of the same pass.
template <int kRates, class Side>
BranchDerivs BuildBranchBufferT(int numPatterns, int numRatesArg, const double* __restrict a,
    const int* __restrict underflowA, const Side& side, const double* __restrict u,
    const EigenFactors& factors, const SiteTerms& terms, double* __restrict buffer) {
  const int numRates = Rates<kRates>(numRatesArg);
  // The invariable terms follow all the z values, so the buffer takes numPatterns * (4 * numRates
  // + 1) doubles: 8704 for 512 patterns at four categories.
  double* invariant = buffer + numPatterns * numRates * 4;
  BranchDerivs result;
  for (int p = 0; p < numPatterns; ++p) {
    double* z = buffer + p * numRates * 4;
    const int count = terms.patternCounts[p];
    if (count == 0) {
      // BranchBufferDerivsT has no test for weight 0, so the pattern gets values that work there:
      // zero sums with an invariable term of 1 avoid a division 0 / 0. A pattern skipped here adds
      // nothing later, even if it is given a weight by then.
      for (int i = 0; i < numRates * 4; ++i) z[i] = 0;
      invariant[p] = 1;
      continue;
    }
    double l = 0, l1 = 0, l2 = 0;
    for (int r = 0; r < numRates; ++r) {
      const double* x = a + (p * numRates + r) * 4;
      double h[4], right[4];
      for (int s = 0; s < 4; ++s) h[s] = terms.rateWeights[r] * terms.freqs[s] * x[s];
      side.Get(p, r, numRates, right);
      for (int k = 0; k < 4; ++k) {
        // u is row-major, so this runs down column k. The result pairs with right[k] alone because
        // P = U diag(e) U^-1 has no terms that mix different k.
        const double left = h[0] * u[k] + h[1] * u[4 + k] + h[2] * u[8 + k] + h[3] * u[12 + k];
        const double zk = left * right[k];
        z[4 * r + k] = zk;
        l += zk * factors.e[4 * r + k];
        l1 += zk * factors.d1[4 * r + k];
        l2 += zk * factors.d2[4 * r + k];
      }
    }
    const double c = InvariantTerm(p, terms.freqs, terms.lastConstant, terms.constantMasks,
        terms.pinv);
    // Stored already scaled, so that later passes need neither the underflow counts nor the site
    // terms.
    invariant[p] = ScaledInvariantTerm(c, underflowA[p] + side.Underflow(p));
    AddPatternDerivs(count, l, l1, l2, invariant[p], result.d1, result.d2);
  }
  return result;
}

template <int kRates>
BranchDerivs BranchBufferDerivsT(int numPatterns, int numRatesArg, const double* __restrict buffer,
    const EigenFactors& factors, const int* __restrict patternCounts) {
  const int numRates = Rates<kRates>(numRatesArg), block = numRates * 4;
  const double* invariant = buffer + numPatterns * block;
  BranchDerivs result;
  for (int p = 0; p < numPatterns; ++p) {
    const double* z = buffer + p * block;
    double l = 0, l1 = 0, l2 = 0;
    for (int i = 0; i < block; ++i) {
      l += z[i] * factors.e[i];
      l1 += z[i] * factors.d1[i];
      l2 += z[i] * factors.d2[i];
    }
    AddPatternDerivs(patternCounts[p], l, l1, l2, invariant[p], result.d1, result.d2);
  }
  return result;
}

// The literal 4 keeps argument and template parameter in step, and 0 selects the instance that
// reads the count at run time. The wrappers below choose the same way.
BranchDerivs PortableBuildBranchBuffer(int numPatterns, int numRates, const double* a,
    const int* underflowA, const double* b, const int* underflowB, const double* u,
    const double* uInv, const EigenFactors& factors, const SiteTerms& terms, double* buffer) {
  const InternalProjection side{b, uInv, underflowB};
  if (numRates == 4)
    return BuildBranchBufferT<4>(numPatterns, 4, a, underflowA, side, u, factors, terms, buffer);
  return BuildBranchBufferT<0>(numPatterns, numRates, a, underflowA, side, u, factors, terms,
      buffer);
}

BranchDerivs PortableBranchBufferDerivs(int numPatterns, int numRates, const double* buffer,
    const EigenFactors& factors, const int* patternCounts) {
  if (numRates == 4) return BranchBufferDerivsT<4>(numPatterns, 4, buffer, factors, patternCounts);
  return BranchBufferDerivsT<0>(numPatterns, numRates, buffer, factors, patternCounts);
}

void PortableCombineInternalInternal(int numPatterns, int numRates, const double* left,
    const double* pLeft, const double* right, const double* pRight, double* out) {
  if (numRates == 4)
    CombineInternalInternalT<4>(numPatterns, 4, left, pLeft, right, pRight, out);
  else
    CombineInternalInternalT<0>(numPatterns, numRates, left, pLeft, right, pRight, out);
}

void PortableCombineInternalTip(int numPatterns, int numRates, const double* left,
    const double* pLeft, const unsigned char* tipMasks, const double* tipTable, double* out) {
  if (numRates == 4)
    CombineInternalTipT<4>(numPatterns, 4, left, pLeft, tipMasks, tipTable, out);
  else
    CombineInternalTipT<0>(numPatterns, numRates, left, pLeft, tipMasks, tipTable, out);
}

void PortableCombineTipTip(int numPatterns, int numRates, const unsigned char* leftMasks,
    const double* leftTable, const unsigned char* rightMasks, const double* rightTable,
    double* out) {
  if (numRates == 4)
    CombineTipTipT<4>(numPatterns, 4, leftMasks, leftTable, rightMasks, rightTable, out);
  else
    CombineTipTipT<0>(numPatterns, numRates, leftMasks, leftTable, rightMasks, rightTable, out);
}

int PortableRescalePatterns(int numPatterns, int numRates, double* values, int* underflowCounts) {
  if (numRates == 4) return RescalePatternsT<4>(numPatterns, 4, values, underflowCounts);
  return RescalePatternsT<0>(numPatterns, numRates, values, underflowCounts);
}

double PortableRootLnLInternal(int numPatterns, int numRates, const double* a,
    const int* underflowA, const double* b, const double* pB, const int* underflowB,
    const SiteTerms& terms) {
  const InternalSide side{b, pB, underflowB};
  if (numRates == 4) return RootLnLT<4>(numPatterns, 4, a, underflowA, side, terms);
  return RootLnLT<0>(numPatterns, numRates, a, underflowA, side, terms);
}

double PortableRootLnLTip(int numPatterns, int numRates, const double* a, const int* underflowA,
    const unsigned char* tipMasks, const double* tipTable, const SiteTerms& terms) {
  const TipSide side{tipMasks, tipTable};
  if (numRates == 4) return RootLnLT<4>(numPatterns, 4, a, underflowA, side, terms);
  return RootLnLT<0>(numPatterns, numRates, a, underflowA, side, terms);
}

void PortableRootProductInternal(int numPatterns, int numRates, const double* a, const double* b,
    const double* pB, double* out) {
  // RootProductT does not ask a side for its counts, so null stands here; making it use them would
  // mean passing them in.
  const InternalSide side{b, pB, nullptr};
  if (numRates == 4)
    RootProductT<4>(numPatterns, 4, a, side, out);
  else
    RootProductT<0>(numPatterns, numRates, a, side, out);
}

void PortableRootProductTip(int numPatterns, int numRates, const double* a,
    const unsigned char* tipMasks, const double* tipTable, double* out) {
  const TipSide side{tipMasks, tipTable};
  if (numRates == 4)
    RootProductT<4>(numPatterns, 4, a, side, out);
  else
    RootProductT<0>(numPatterns, numRates, a, side, out);
}

BranchDerivs PortableBranchDerivsInternal(int numPatterns, int numRates, const double* a,
    const int* underflowA, const double* b, const int* underflowB, const double* p,
    const double* dP, const double* d2P, const SiteTerms& terms) {
  const InternalSide side{b, p, underflowB}, dSide{b, dP, underflowB}, d2Side{b, d2P, underflowB};
  if (numRates == 4)
    return BranchDerivsT<4>(numPatterns, 4, a, underflowA, side, dSide, d2Side, terms);
  return BranchDerivsT<0>(numPatterns, numRates, a, underflowA, side, dSide, d2Side, terms);
}

BranchDerivs PortableBranchDerivsTip(int numPatterns, int numRates, const double* a,
    const int* underflowA, const unsigned char* tipMasks, const double* tipTable,
    const double* dTipTable, const double* d2TipTable, const SiteTerms& terms) {
  const TipSide side{tipMasks, tipTable}, dSide{tipMasks, dTipTable}, d2Side{tipMasks, d2TipTable};
  if (numRates == 4)
    return BranchDerivsT<4>(numPatterns, 4, a, underflowA, side, dSide, d2Side, terms);
  return BranchDerivsT<0>(numPatterns, numRates, a, underflowA, side, dSide, d2Side, terms);
}

}  // namespace

// Entries match KernelSet's members by position, so a routine added to the struct needs its entry
// at the same place here. The function-local static is built once, also when several threads
// arrive together.
const KernelSet& PortableKernels() {
  static const KernelSet set{"portable", PortableCombineInternalInternal,
      PortableCombineInternalTip, PortableCombineTipTip, PortableRescalePatterns,
      PortableRootLnLInternal, PortableRootLnLTip, PortableRootProductInternal,
      PortableRootProductTip, PortableBranchDerivsInternal, PortableBranchDerivsTip,
      PortableBuildBranchBuffer, PortableBranchBufferDerivs};
  return set;
}

// Takes the AVX2 set where Avx2Kernels returns one and the portable set where it returns null. As
// the choice stays fixed, a branch buffer is read by the set that built it.
const KernelSet& ActiveKernels() {
  // Chosen once: the CPU does not change during a run, and one indirect call per routine is
  // nothing beside a loop over thousands of patterns.
  static const KernelSet& active = Avx2Kernels() ? *Avx2Kernels() : PortableKernels();
  return active;
}

// ---- The routines the evaluation calls: the chosen kernel set over blocks of patterns. ----
// Routines without a sum run each thread's whole run of blocks in one call; sums are taken
// per block and added in block order (see KernelThreads.h), which is what makes the results
// independent of the thread count.
namespace {

// Offset of pattern `first` in an array of R categories x 4 states per pattern.
inline size_t At(int first, int numRates) { return static_cast<size_t>(first) * numRates * 4; }

inline int FirstPattern(int block) { return block * kPatternsPerBlock; }

// Counts the patterns of blocks first to end - 1, where the data's last block may be short. 1605
// patterns make four blocks, and blocks 2 and 3 together hold 1605 - 1024 = 581.
inline int PatternsIn(int first, int end, int numPatterns) {
  const int last = end * kPatternsPerBlock;
  return (last < numPatterns ? last : numPatterns) - FirstPattern(first);
}

// The terms of patterns first.. seen as patterns 0..: constant patterns are always the first
// ones, so a block past them has none.
SiteTerms TermsFrom(const SiteTerms& terms, int first) {
  SiteTerms from = terms;
  from.patternCounts = terms.patternCounts + first;
  // lastConstant is an inclusive index. With lastConstant 600, the block starting at 512 sees 88
  // and masks moved by 512, while the block starting at 1024 sees -1 and no masks.
  if (terms.lastConstant >= first && terms.constantMasks != nullptr) {
    from.constantMasks = terms.constantMasks + first;
    from.lastConstant = terms.lastConstant - first;
  } else {
    from.constantMasks = nullptr;
    from.lastConstant = -1;
  }
  return from;
}

// Runs each(first, count) on the patterns of every thread's run of blocks.
template <class Each>
void OverRuns(int numPatterns, Each each) {
  // Calls of each may overlap in time, so it must write just the patterns it is given. Capturing
  // by reference works because ForEachRun returns after the last run has ended.
  auto run = [&](int firstBlock, int endBlock) {
    each(FirstPattern(firstBlock), PatternsIn(firstBlock, endBlock, numPatterns));
  };
  ProcessKernelThreads().ForEachRun(NumPatternBlocks(numPatterns), run);
}

// Runs each(first, count) -> T per block and returns the blocks' values added in block order.
template <class Each>
double SumOverBlocks(int numPatterns, Each each) {
  KernelThreads& threads = ProcessKernelThreads();
  const int numBlocks = NumPatternBlocks(numPatterns);
  // This is the pool's one scratch array, so the total has to be taken from it before another
  // summing call starts. Threads write different entries and need no lock.
  double* sums = threads.BlockSums(numBlocks);
  auto run = [&](int firstBlock, int endBlock) {
    // Goes block by block even within a longer run: 1200 patterns give sums over 512, 512 and 176
    // patterns on one thread as on eight, and so the same rounding.
    for (int block = firstBlock; block < endBlock; ++block)
      sums[block] = each(FirstPattern(block), PatternsIn(block, block + 1, numPatterns));
  };
  threads.ForEachRun(numBlocks, run);
  double total = 0;
  for (int block = 0; block < numBlocks; ++block) total += sums[block];
  return total;
}

// SumOverBlocks for a pair of values: a block keeps d1 in entry 2 * block and d2 in the next,
// which is why BlockSums provides two doubles per block.
template <class Each>
BranchDerivs DerivsOverBlocks(int numPatterns, Each each) {
  KernelThreads& threads = ProcessKernelThreads();
  const int numBlocks = NumPatternBlocks(numPatterns);
  double* sums = threads.BlockSums(numBlocks);
  auto run = [&](int firstBlock, int endBlock) {
    for (int block = firstBlock; block < endBlock; ++block) {
      const BranchDerivs d = each(FirstPattern(block), PatternsIn(block, block + 1, numPatterns));
      sums[2 * block] = d.d1;
      sums[2 * block + 1] = d.d2;
    }
  };
  threads.ForEachRun(numBlocks, run);
  BranchDerivs total;
  for (int block = 0; block < numBlocks; ++block) {
    total.d1 += sums[2 * block];
    total.d2 += sums[2 * block + 1];
  }
  return total;
}

}  // namespace

void CombineInternalInternal(int numPatterns, int numRates, const double* left,
    const double* pLeft, const double* right, const double* pRight, double* out) {
  const KernelSet& k = ActiveKernels();
  OverRuns(numPatterns, [&](int first, int count) {
    const size_t at = At(first, numRates);
    // Arrays move with the run's first pattern; the matrices are per category and are shared by
    // all runs.
    k.combineInternalInternal(count, numRates, left + at, pLeft, right + at, pRight, out + at);
  });
}

void CombineInternalTip(int numPatterns, int numRates, const double* left, const double* pLeft,
    const unsigned char* tipMasks, const double* tipTable, double* out) {
  const KernelSet& k = ActiveKernels();
  OverRuns(numPatterns, [&](int first, int count) {
    const size_t at = At(first, numRates);
    k.combineInternalTip(count, numRates, left + at, pLeft, tipMasks + first, tipTable, out + at);
  });
}

void CombineTipTip(int numPatterns, int numRates, const unsigned char* leftMasks,
    const double* leftTable, const unsigned char* rightMasks, const double* rightTable,
    double* out) {
  const KernelSet& k = ActiveKernels();
  OverRuns(numPatterns, [&](int first, int count) {
    k.combineTipTip(count, numRates, leftMasks + first, leftTable, rightMasks + first,
        rightTable, out + At(first, numRates));
  });
}

namespace {

// CombineArrays on patterns first .. first + count - 1.
int CombineRange(const KernelSet& k, int numRates, const ArraySide& a, const ArraySide& b,
    bool rescale, double* out, int* outUnderflows, int first, int count) {
  // A side with null values is a tip, read through masks and tipTable; otherwise it is an inner
  // array with matrices and counts.
  const size_t at = At(first, numRates);
  int* counts = outUnderflows + first;
  if (a.values != nullptr && b.values != nullptr) {
    k.combineInternalInternal(
        count, numRates, a.values + at, a.matrices, b.values + at, b.matrices, out + at);
    AddUnderflowCounts(count, a.underflows + first, b.underflows + first, counts);
  } else if (a.values != nullptr || b.values != nullptr) {
    // The kernel wants the inner side first. As the product is symmetric, the sides are sorted
    // here and a caller may pass the tip as either a or b.
    const ArraySide& inner = a.values != nullptr ? a : b;
    const ArraySide& tip = a.values != nullptr ? b : a;
    k.combineInternalTip(count, numRates, inner.values + at, inner.matrices, tip.masks + first,
        tip.tipTable, out + at);
    CopyUnderflowCounts(count, inner.underflows + first, counts);
  } else {
    k.combineTipTip(
        count, numRates, a.masks + first, a.tipTable, b.masks + first, b.tipTable, out + at);
    ZeroUnderflowCounts(count, counts);
  }
  // Rescaling comes last because it adds to the counts just derived from the children. Without it
  // the result is 0 however small the values have become.
  return rescale ? k.rescalePatterns(count, numRates, out + at, counts) : 0;
}

// The patterns of a block that go through every step of a batch before the next ones: small
// enough that a step's output for them (32 KB at four categories) is still in the core's own
// cache when a later step reads it, as the next few steps of a post-order do; large enough
// that a kernel's fixed cost per call stays small (at 32 patterns a sixth of a full score
// went to it). Combinations have no sums, so how a block is cut for them changes no value.
constexpr int kBatchPatterns = 256;

}  // namespace

int CombineArrays(int numPatterns, int numRates, const ArraySide& a, const ArraySide& b,
    bool rescale, double* out, int* outUnderflows) {
  const KernelSet& k = ActiveKernels();
  std::atomic<int> status{0};
  OverRuns(numPatterns, [&](int first, int count) {
    if (CombineRange(k, numRates, a, b, rescale, out, outUnderflows, first, count) != 0)
      status.store(kRescaleFailed, std::memory_order_relaxed);
  });
  return status.load(std::memory_order_relaxed);
}

// Takes a stretch of patterns through the steps in the order given, so children must come before
// parents; stretches are independent because a pattern's values depend on that pattern alone.
// Returns -1 on success, else the lowest index of a step whose rescaling failed. lnL is written on
// success when there is a root, and with no steps the call just scores that root.
int CombineBatch(int numPatterns, int numRates, const CombineStep* steps, int numSteps,
    const RootStep* root, double* lnL) {
  const KernelSet& k = ActiveKernels();
  KernelThreads& threads = ProcessKernelThreads();
  const int numBlocks = NumPatternBlocks(numPatterns);
  double* sums = threads.BlockSums(numBlocks);
  std::atomic<int> firstFailed{numSteps};
  auto run = [&](int firstBlock, int endBlock) {
    for (int block = firstBlock; block < endBlock; ++block) {
      const int blockFirst = FirstPattern(block);
      const int blockCount = PatternsIn(block, block + 1, numPatterns);
      bool failed = false;
      // After a failure the block's remaining stretches still run. So if step 4 is returned, steps
      // 0 to 3 are complete for all patterns and their arrays can be kept, whichever thread met
      // the failure.
      for (int first = blockFirst; first < blockFirst + blockCount; first += kBatchPatterns) {
        const int count = std::min(kBatchPatterns, blockFirst + blockCount - first);
        for (int i = 0; i < numSteps; ++i) {
          const CombineStep& s = steps[i];
          if (CombineRange(
                  k, numRates, s.a, s.b, s.rescale, s.out, s.outUnderflows, first, count) == 0)
            continue;
          // The later steps of these patterns would read what this one left unfinished; they
          // are recomputed with it.
          failed = true;
          // Keeps the minimum over all threads: with 7 stored, a failure at 4 replaces it and one
          // at 9 changes nothing. An unsuccessful exchange reloads seen, so the comparison is made
          // again with the newest value.
          int seen = firstFailed.load(std::memory_order_relaxed);
          while (
              i < seen && !firstFailed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
          }
          break;
        }
      }
      if (root == nullptr || failed) continue;
      // The root is scored per block of 512, not per stretch of 256, so that the sums and their
      // rounding are those of RootLnLInternal and RootLnLTip. Side a must be an inner array; b may
      // be a tip.
      const size_t at = At(blockFirst, numRates);
      const ArraySide &a = root->a, &b = root->b;
      const SiteTerms terms = TermsFrom(root->terms, blockFirst);
      sums[block] =
          b.values != nullptr
              ? k.rootLnLInternal(blockCount, numRates, a.values + at, a.underflows + blockFirst,
                    b.values + at, b.matrices, b.underflows + blockFirst, terms)
              : k.rootLnLTip(blockCount, numRates, a.values + at, a.underflows + blockFirst,
                    b.masks + blockFirst, b.tipTable, terms);
    }
  };
  threads.ForEachRun(numBlocks, run);
  const int failedStep = firstFailed.load(std::memory_order_relaxed);
  if (failedStep < numSteps) return failedStep;
  if (root != nullptr) {
    double total = 0;
    for (int block = 0; block < numBlocks; ++block) total += sums[block];
    *lnL = total;
  }
  return -1;
}

// Scores a tree without keeping its node arrays: a thread takes a block from the tips to the root
// in slots of its own, then overwrites them with its next block. Steps come children first. A slot
// may be reused after its last reader, but not as the output of a step that reads it, since the
// kernels assume arrays that do not overlap. On failure it returns kRescaleFailed and leaves lnL
// alone.
int ScoreStreamed(int numPatterns, int numRates, const StreamStep* steps, int numSteps,
    const StreamRoot& root, int numSlots, double* const* slotValues, int* const* slotCounts,
    double* lnL) {
  const KernelSet& k = ActiveKernels();
  KernelThreads& threads = ProcessKernelThreads();
  const int numBlocks = NumPatternBlocks(numPatterns);
  double* sums = threads.BlockSums(numBlocks);
  std::atomic<int> status{0};
  auto run = [&](int seat, int firstBlock, int endBlock) {
    // With 6 slots, seat 2 owns entries 12 to 17, so the tables must cover all seats the call may
    // use. A slot needs room for a full block: 8192 values at four categories, and 512 counts.
    double* const* values = slotValues + static_cast<size_t>(seat) * numSlots;
    int* const* counts = slotCounts + static_cast<size_t>(seat) * numSlots;
    for (int block = firstBlock; block < endBlock; ++block) {
      const int blockFirst = FirstPattern(block);
      const int blockCount = PatternsIn(block, block + 1, numPatterns);
      bool failed = false;
      // Stops at the first failure, unlike CombineBatch: the slots are scratch, so no finished
      // steps are worth keeping.
      for (int first = 0; first < blockCount && !failed; first += kBatchPatterns) {
        const int count = std::min(kBatchPatterns, blockCount - first);
        const size_t at = At(first, numRates);
        // A slot holds a block; this pass writes its patterns first .. first + count - 1.
        const auto slotAt = [&](int slot) { return values[slot] + at; };
        const auto countsAt = [&](int slot) { return counts[slot] + first; };
        // Slots start at the block, masks at the first pattern of the data. In block 2 the second
        // pass uses slot pattern 256 and tip pattern 1024 + 256 = 1280.
        const int tipFirst = blockFirst + first;
        for (int i = 0; i < numSteps; ++i) {
          const StreamStep& s = steps[i];
          double* out = slotAt(s.out);
          int* outCounts = countsAt(s.out);
          // A slot of 0 or above marks an inner side, a negative one a tip. A mixed step must name
          // its inner side as a, since b.slot is looked at just when a has a slot.
          if (s.a.slot >= 0 && s.b.slot >= 0) {
            k.combineInternalInternal(count, numRates, slotAt(s.a.slot), s.a.matrices,
                slotAt(s.b.slot), s.b.matrices, out);
            AddUnderflowCounts(count, countsAt(s.a.slot), countsAt(s.b.slot), outCounts);
          } else if (s.a.slot >= 0) {
            k.combineInternalTip(count, numRates, slotAt(s.a.slot), s.a.matrices,
                s.b.masks + tipFirst, s.b.tipTable, out);
            CopyUnderflowCounts(count, countsAt(s.a.slot), outCounts);
          } else {
            k.combineTipTip(count, numRates, s.a.masks + tipFirst, s.a.tipTable,
                s.b.masks + tipFirst, s.b.tipTable, out);
            ZeroUnderflowCounts(count, outCounts);
          }
          if (s.rescale && k.rescalePatterns(count, numRates, out, outCounts) != 0) {
            failed = true;
            break;
          }
        }
      }
      if (failed) {
        status.store(kRescaleFailed, std::memory_order_relaxed);
        continue;
      }
      const SiteTerms terms = TermsFrom(root.terms, blockFirst);
      const StreamSide& b = root.b;
      // The passes have filled the block piece by piece, so the root reads its slots from their
      // start. No step may have reused them after their final values were written.
      const double* a = values[root.a];
      const int* aCounts = counts[root.a];
      sums[block] = b.slot >= 0 ? k.rootLnLInternal(blockCount, numRates, a, aCounts,
                                      values[b.slot], b.matrices, counts[b.slot], terms)
                                : k.rootLnLTip(blockCount, numRates, a, aCounts,
                                      b.masks + blockFirst, b.tipTable, terms);
    }
  };
  threads.ForEachSeatedRun(numBlocks, run);
  if (status.load(std::memory_order_relaxed) != 0) return kRescaleFailed;
  double total = 0;
  for (int block = 0; block < numBlocks; ++block) total += sums[block];
  *lnL = total;
  return 0;
}

int RescalePatterns(int numPatterns, int numRates, double* values, int* underflowCounts) {
  // On entry underflowCounts must already hold the counts inherited from the children, as the
  // kernel adds to them.
  const KernelSet& k = ActiveKernels();
  // Any run that fails fails the call; the array is then recomputed whatever the others did.
  std::atomic<int> status{0};
  OverRuns(numPatterns, [&](int first, int count) {
    if (k.rescalePatterns(count, numRates, values + At(first, numRates), underflowCounts + first))
      status.store(kRescaleFailed, std::memory_order_relaxed);
  });
  return status.load(std::memory_order_relaxed);
}

double RootLnLInternal(int numPatterns, int numRates, const double* a, const int* underflowA,
    const double* b, const double* pB, const int* underflowB, const SiteTerms& terms) {
  const KernelSet& k = ActiveKernels();
  return SumOverBlocks(numPatterns, [&](int first, int count) {
    const size_t at = At(first, numRates);
    return k.rootLnLInternal(count, numRates, a + at, underflowA + first, b + at, pB,
        underflowB + first, TermsFrom(terms, first));
  });
}

double RootLnLTip(int numPatterns, int numRates, const double* a, const int* underflowA,
    const unsigned char* tipMasks, const double* tipTable, const SiteTerms& terms) {
  const KernelSet& k = ActiveKernels();
  return SumOverBlocks(numPatterns, [&](int first, int count) {
    return k.rootLnLTip(count, numRates, a + At(first, numRates), underflowA + first,
        tipMasks + first, tipTable, TermsFrom(terms, first));
  });
}

void RootProductInternal(int numPatterns, int numRates, const double* a, const double* b,
    const double* pB, double* out) {
  const KernelSet& k = ActiveKernels();
  OverRuns(numPatterns, [&](int first, int count) {
    const size_t at = At(first, numRates);
    k.rootProductInternal(count, numRates, a + at, b + at, pB, out + at);
  });
}

void RootProductTip(int numPatterns, int numRates, const double* a,
    const unsigned char* tipMasks, const double* tipTable, double* out) {
  const KernelSet& k = ActiveKernels();
  OverRuns(numPatterns, [&](int first, int count) {
    const size_t at = At(first, numRates);
    k.rootProductTip(count, numRates, a + at, tipMasks + first, tipTable, out + at);
  });
}

BranchDerivs BranchDerivsInternal(int numPatterns, int numRates, const double* a,
    const int* underflowA, const double* b, const int* underflowB, const double* p,
    const double* dP, const double* d2P, const SiteTerms& terms) {
  const KernelSet& k = ActiveKernels();
  return DerivsOverBlocks(numPatterns, [&](int first, int count) {
    const size_t at = At(first, numRates);
    return k.branchDerivsInternal(count, numRates, a + at, underflowA + first, b + at,
        underflowB + first, p, dP, d2P, TermsFrom(terms, first));
  });
}

BranchDerivs BranchDerivsTip(int numPatterns, int numRates, const double* a,
    const int* underflowA, const unsigned char* tipMasks, const double* tipTable,
    const double* dTipTable, const double* d2TipTable, const SiteTerms& terms) {
  const KernelSet& k = ActiveKernels();
  return DerivsOverBlocks(numPatterns, [&](int first, int count) {
    // The three tables already hold the branch's matrices and their derivatives applied to the
    // base sets, so side A alone brings underflow counts.
    return k.branchDerivsTip(count, numRates, a + At(first, numRates), underflowA + first,
        tipMasks + first, tipTable, dTipTable, d2TipTable, TermsFrom(terms, first));
  });
}

// The buffer is cut like the patterns: block after block, each laid out as a buffer of its
// own patterns, so that BranchBufferDerivs finds every block where it was built.
BranchDerivs BuildBranchBuffer(int numPatterns, int numRates, const double* a,
    const int* underflowA, const double* b, const int* underflowB, const double* u,
    const double* uInv, const EigenFactors& factors, const SiteTerms& terms, double* buffer) {
  const KernelSet& k = ActiveKernels();
  return DerivsOverBlocks(numPatterns, [&](int first, int count) {
    const size_t at = At(first, numRates);
    // The offset is the size of a buffer for the patterns before this block. The invariable terms
    // therefore sit at the end of their own block's z values, not after those of the whole data.
    return k.buildBranchBuffer(count, numRates, a + at, underflowA + first, b + at,
        underflowB + first, u, uInv, factors, TermsFrom(terms, first),
        buffer + BranchBufferSize(first, numRates));
  });
}

BranchDerivs BranchBufferDerivs(int numPatterns, int numRates, const double* buffer,
    const EigenFactors& factors, const int* patternCounts) {
  const KernelSet& k = ActiveKernels();
  return DerivsOverBlocks(numPatterns, [&](int first, int count) {
    // numPatterns and numRates must be those of the build, since both calls derive the block
    // offsets from them.
    return k.branchBufferDerivs(count, numRates, buffer + BranchBufferSize(first, numRates),
        factors, patternCounts + first);
  });
}
