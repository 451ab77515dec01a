#pragma once
#include "likelihood/KernelThreads.h"

// The innermost loops of the likelihood: combining conditional-likelihood arrays, rescaling
// them, and summing the log-likelihood or its branch-length derivatives at one branch.
//
// Every routine takes counts and flat arrays and nothing else: no tree nodes, no settings,
// no allocation, no exceptions, no printing. The bookkeeping (pool, tree directions) decides
// what to combine; these routines only run the arithmetic.
//
// Layouts shared by all routines (P = number of patterns, R = number of rate categories >= 1):
// - conditional-likelihood values: index (p * R + r) * 4 + s, so one pattern's categories are
//   contiguous with the four states innermost;
// - underflow counts: one int per pattern, the natural-log units the pattern was scaled up by;
// - transition matrices: R row-major 4 x 4 matrices one after another, m[16 * r + 4 * s + t]
//   with s the state at the upper end of the branch and t the state at the lower end;
// - tips: one state set per pattern (bit 0 A, bit 1 C, bit 2 G, bit 3 T, values 1..15), decoded
//   once from the coded tip string with DecodeTipString; a tip enters a routine as those masks
//   plus a tip table built once per branch with BuildTipTable.
//
// Pointers of one call must not overlap unless stated. Arrays need no particular alignment.

// State sets 0..15; 0 never occurs in data but keeps the table indexable by the mask itself.
constexpr int kNumStateSets = 16;
// A pattern whose largest value falls below kRescaleBelow is scaled up; below
// kUnrepresentableBelow too much precision has already been lost to continue.
constexpr double kRescaleBelow = 1e-5;
constexpr double kUnrepresentableBelow = 1e-150;
// Returned by RescalePatterns when a pattern was unrepresentable: the bookkeeping raises it as
// Failure::kUnrepresentable, and the scoring driver retries with more frequent rescaling.
constexpr int kRescaleFailed = 1;

// Number of doubles a tip table for R categories holds: 16 state sets x R x 4.
constexpr int TipTableSize(int numRates) { return kNumStateSets * numRates * 4; }

// Decodes a coded tip string (per pattern: 0..3 one base; -4 all bases; -2 or -3 followed by
// that many base indices) into one state set per pattern. Returns the number of bytes read,
// or -1 when the string is shorter than numPatterns codes or holds an invalid code.
int DecodeTipString(int numPatterns, const char* codes, int numBytes, unsigned char* masks);
int DecodeTipString(int numPatterns, const signed char* codes, int numBytes, unsigned char* masks);

// Fills table[(m * R + r) * 4 + s] = sum over bases t in set m of matrices[16 r + 4 s + t], so
// that the factor a tip contributes at pattern p is the R x 4 block at table + masks[p] * R * 4,
// laid out like one pattern of a conditional-likelihood array. The all-bases set 15 gets
// exactly allBases (1 for P, 0 for its derivatives) instead of a row sum carrying rounding.
void BuildTipTable(int numRates, const double* matrices, double allBases, double* table);

// out(p,r,s) = (sum_t pLeft_r[s][t] left(p,r,t)) * (sum_t pRight_r[s][t] right(p,r,t)).
void CombineInternalInternal(int numPatterns, int numRates, const double* left,
    const double* pLeft, const double* right, const double* pRight, double* out);
// out(p,r,s) = (sum_t pLeft_r[s][t] left(p,r,t)) * tip factor of masks[p] from tipTable.
void CombineInternalTip(int numPatterns, int numRates, const double* left, const double* pLeft,
    const unsigned char* tipMasks, const double* tipTable, double* out);
// out(p,r,s) = left tip factor * right tip factor.
void CombineTipTip(int numPatterns, int numRates, const unsigned char* leftMasks,
    const double* leftTable, const unsigned char* rightMasks, const double* rightTable,
    double* out);

// One side of a combination: an internal array (values, underflow counts, matrices) or a tip
// (masks and its table); values is null for a tip.
struct ArraySide {
  const double* values = nullptr;
  const int* underflows = nullptr;
  const double* matrices = nullptr;
  const unsigned char* masks = nullptr;
  const double* tipTable = nullptr;
};
// A conditional-likelihood array as the evaluation makes it, in one pass over the patterns:
// the combine that fits the sides (an internal side first when only one is), the result's
// underflow counts and, with `rescale`, RescalePatterns, whose code it returns (0 without).
int CombineArrays(int numPatterns, int numRates, const ArraySide& a, const ArraySide& b,
    bool rescale, double* out, int* outUnderflows);

// Underflow counts of a combined array: both inputs internal add, one internal copies, two
// tips start from zero. `out` may be the same array as an input.
void AddUnderflowCounts(int numPatterns, const int* a, const int* b, int* out);
void CopyUnderflowCounts(int numPatterns, const int* a, int* out);
void ZeroUnderflowCounts(int numPatterns, int* out);

// Per pattern, with M the largest value over its categories and states: when M < 1e-5 the
// pattern is multiplied by e^k, k = 5 - trunc(ln M), and k is added to its underflow count.
// Returns 0, or kRescaleFailed as soon as a pattern has M < 1e-150 (the array is then only
// fit to be recomputed).
int RescalePatterns(int numPatterns, int numRates, double* values, int* underflowCounts);

// What the sum over patterns needs besides the two sides of the branch.
struct SiteTerms {
  const double* freqs = nullptr;        // base frequencies pi(s), 4 values
  const double* rateWeights = nullptr;  // category weights w(r), R values
  const int* patternCounts = nullptr;   // pattern weights; patterns of weight 0 add nothing
  int lastConstant = -1;                // constant patterns are 0..lastConstant; -1 for none
  const int* constantMasks = nullptr;   // state set of each constant pattern (bits A C G T)
  double pinv = 0;                      // invariable-site proportion; 0 when not modelled
};

// ln L at a branch with side A an array and side B an internal array seen through pB (or a
// tip through its table): site value V + C e^U for constant patterns when pinv > 0, V
// otherwise, and ln L = sum_p count(p) (ln(site value) - U), U the two sides' counts summed.
double RootLnLInternal(int numPatterns, int numRates, const double* a, const int* underflowA,
    const double* b, const double* pB, const int* underflowB, const SiteTerms& terms);
double RootLnLTip(int numPatterns, int numRates, const double* a, const int* underflowA,
    const unsigned char* tipMasks, const double* tipTable, const SiteTerms& terms);

// The temporary-array form of the root: out(p,r,s) = a(p,r,s) x g(p,r,s), g being side B
// through pB (or the tip factor); counts are formed with AddUnderflowCounts/CopyUnderflowCounts.
void RootProductInternal(int numPatterns, int numRates, const double* a, const double* b,
    const double* pB, double* out);
void RootProductTip(int numPatterns, int numRates, const double* a,
    const unsigned char* tipMasks, const double* tipTable, double* out);

// One combination of a batch: CombineArrays' arguments.
struct CombineStep {
  ArraySide a, b;
  bool rescale = false;
  double* out = nullptr;
  int* outUnderflows = nullptr;
};
// The evaluation that may close a batch: ln L at the branch between the array of side a and
// side b, an internal array seen through b.matrices or a tip, as RootLnLInternal and
// RootLnLTip give it.
struct RootStep {
  ArraySide a, b;
  SiteTerms terms;
};
// Runs every step in order, as CombineArrays would one after the other, and then with `root`
// the root's ln L into *lnL, in one pass over the patterns: a few hundred patterns go through
// all the steps before the next ones, so that a step reads what an earlier one wrote while it
// is still in the core's cache, and the threads are handed one task for the whole batch.
// Returns -1, or the first step whose rescaling failed: that step and every later one are only
// fit to be recomputed (the earlier ones are complete), and *lnL is left as it was. The values
// are exactly those of the separate calls.
int CombineBatch(int numPatterns, int numRates, const CombineStep* steps, int numSteps,
    const RootStep* root, double* lnL);

// A whole-tree ln L that stores no conditional-likelihood array: for a score whose arrays
// would all be thrown away by the next change of the model (a trial value of the model
// optimiser touches every branch), writing them costs more than computing them, since the
// writes go out to memory while the arithmetic stays in the core. Each thread takes blocks of
// patterns and runs every step on them, a few hundred patterns at a time, into slots of its
// own scratch; a slot is freed for a later step once its reader has run, so the scratch holds
// a tree's few live arrays, not all of them.
struct StreamSide {
  int slot = -1;  // the slot of an earlier step's output, or -1 for a tip
  const double* matrices = nullptr;  // with a slot
  const unsigned char* masks = nullptr;  // for a tip: masks and its table
  const double* tipTable = nullptr;
};
struct StreamStep {
  StreamSide a, b;  // a tip side is never a while b is a slot
  bool rescale = false;
  int out = 0;  // the slot written, never one of a's or b's
};
// The root: side a the slot of an earlier step, side b a slot seen through b.matrices or a
// tip, summed as RootLnLInternal and RootLnLTip would.
struct StreamRoot {
  int a = 0;
  StreamSide b;
  SiteTerms terms;
};
// Runs the steps in order and the root after them into *lnL, with the values, the rescaling
// and the sums of the arrays computed and stored one by one, to the last bit. Slot i of the
// thread of seat t (see KernelThreads::ForEachSeatedRun) is slotValues[t * numSlots + i],
// min(P, kPatternsPerBlock) x R x 4 doubles, with slotCounts[t * numSlots + i] as many ints,
// for every seat the call runs on (KernelThreads::Participants). Returns 0, or
// kRescaleFailed (and leaves *lnL) when a rescaling failed.
int ScoreStreamed(int numPatterns, int numRates, const StreamStep* steps, int numSteps,
    const StreamRoot& root, int numSlots, double* const* slotValues, int* const* slotCounts,
    double* lnL);

// The first and second derivatives of ln L with respect to the length of the branch between
// side A and side B, given per category P, dP/dt and d2P/dt2 (for a tip: the three tip tables
// built from them, the derivative tables with allBases 0). The invariable-site term enters L
// only, not its derivatives. ln L itself is not formed: the Newton steps do not need it.
struct BranchDerivs {
  double d1 = 0;
  double d2 = 0;
};
BranchDerivs BranchDerivsInternal(int numPatterns, int numRates, const double* a,
    const int* underflowA, const double* b, const int* underflowB, const double* p,
    const double* dP, const double* d2P, const SiteTerms& terms);
BranchDerivs BranchDerivsTip(int numPatterns, int numRates, const double* a,
    const int* underflowA, const unsigned char* tipMasks, const double* tipTable,
    const double* dTipTable, const double* d2TipTable, const SiteTerms& terms);

// ---- Branch-length optimisation in the eigenbasis. ----
// With P_r(b) = U diag(e^(x_rk b)) U^-1 (U the eigenvectors of Q as columns, x_rk eigenvalue k
// times the rate of category r), the variable part of one pattern's likelihood is
//   L(b) = sum over r and k of Z(p,r,k) e^(x_rk b),
//   Z(p,r,k) = w(r) (sum_s pi(s) A(p,r,s) U[s][k]) (sum_t U^-1[k][t] B(p,r,t)),
// and Z does not depend on b. A branch buffer holds Z, built once per branch, so that every
// further Newton step on that branch is three dot products per pattern and category instead
// of three matrix products. Layout: Z at index (p R + r) 4 + k, then one double per pattern:
// the invariable term in the units of Z (C e^U, 0 without one), or 1 for a pattern of weight 0,
// whose Z is 0 so that it adds exactly nothing.
constexpr int BranchBufferSize(int numPatterns, int numRates) {
  return numPatterns * (numRates * 4 + 1);
}

// What one length contributes: per category and eigenvalue (index 4 r + k) e^(x_rk b) and its
// first and second derivatives in b, x_rk e^(x_rk b) and x_rk^2 e^(x_rk b), R x 4 values each.
struct EigenFactors {
  const double* e = nullptr;
  const double* d1 = nullptr;
  const double* d2 = nullptr;
};

// Builds the buffer of the branch between the arrays of side A and side B, u and uInv
// row-major 4 x 4, and returns the derivatives at the length `factors` was made for, formed
// on the way. (A tip's branch has no buffer: its direct sums are a table lookup per pattern
// and category, cheaper than the products a buffer needs, unless a branch takes more than
// about five steps.)
BranchDerivs BuildBranchBuffer(int numPatterns, int numRates, const double* a,
    const int* underflowA, const double* b, const int* underflowB, const double* u,
    const double* uInv, const EigenFactors& factors, const SiteTerms& terms, double* buffer);
// The derivatives at another length of the same branch, from its buffer alone.
BranchDerivs BranchBufferDerivs(int numPatterns, int numRates, const double* buffer,
    const EigenFactors& factors, const int* patternCounts);

// One implementation of the routines above. The portable one is plain C++; the AVX2+FMA one
// exists only on x86-64 CPUs that have both. The free functions above run the one chosen once
// at start (AVX2+FMA when the CPU has it) over the process's kernel threads: patterns in
// fixed blocks, sums per block added in block order (KernelThreads.h), so that their results
// do not depend on the thread count. A buffer made by the free BuildBranchBuffer is laid out
// block by block and is read by the free BranchBufferDerivs only. Tests and benchmarks call a
// set directly for one call over all patterns.
struct KernelSet {
  const char* name;
  decltype(&CombineInternalInternal) combineInternalInternal;
  decltype(&CombineInternalTip) combineInternalTip;
  decltype(&CombineTipTip) combineTipTip;
  decltype(&RescalePatterns) rescalePatterns;
  decltype(&RootLnLInternal) rootLnLInternal;
  decltype(&RootLnLTip) rootLnLTip;
  decltype(&RootProductInternal) rootProductInternal;
  decltype(&RootProductTip) rootProductTip;
  decltype(&BranchDerivsInternal) branchDerivsInternal;
  decltype(&BranchDerivsTip) branchDerivsTip;
  decltype(&BuildBranchBuffer) buildBranchBuffer;
  decltype(&BranchBufferDerivs) branchBufferDerivs;
};
const KernelSet& PortableKernels();
const KernelSet* Avx2Kernels();  // null when the CPU lacks AVX2 or FMA
const KernelSet& ActiveKernels();
