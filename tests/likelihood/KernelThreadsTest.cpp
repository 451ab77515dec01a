/*
 * Checks that sharing the likelihood kernels' pattern blocks among threads loses no block and
 * changes no bit of a result. The first tests drive the pool and the thread-count choice directly.
 * The later ones build seeded random data in Inputs, call a routine, pack what it wrote and
 * returned into a Result, and compare that with a run at one thread or with a single call over all
 * patterns. The thread count set by SetKernelThreadCount outlasts a call, so the tests that change
 * it put it back to 1 before the next test starts.
 */
#include "likelihood/KernelThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "likelihood/Kernels.h"

namespace {

// ---- The pool. ----

TEST(KernelThreads, RunsEveryBlockExactlyOnceForAnyThreadAndBlockCount) {
  // The pairs cover both extremes: 8 threads with 1 block leaves threads without work, and 1
  // thread with 300 blocks leaves everything to one.
  for (int threads : {1, 2, 3, 8}) {
    KernelThreads pool(threads);
    EXPECT_EQ(pool.NumThreads(), threads);
    for (int blocks : {1, 2, 7, 300}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(blocks) + " blocks");
      // Sized once and not resized afterwards, because atomics can be neither copied nor moved.
      std::vector<std::atomic<int>> runs(static_cast<size_t>(blocks));
      // Many calls in a row, as kernels come: a worker late for one task must take nothing
      // from the next.
      for (int call = 0; call < 50; ++call) {
        // A run is the half-open range from first to end. The checks reject an empty run as well
        // as one that reaches past the last block.
        auto work = [&](int first, int end) {
          EXPECT_LE(0, first);
          EXPECT_LT(first, end);
          EXPECT_LE(end, blocks);
          for (int b = first; b < end; ++b) runs[static_cast<size_t>(b)].fetch_add(1);
        };
        pool.ForEachRun(blocks, work);
      }
      // Each of the 50 calls must add exactly one per block: a lost block ends below 50, a
      // repeated one above. Reading here also relies on ForEachRun returning only after its runs
      // are finished.
      for (int b = 0; b < blocks; ++b) EXPECT_EQ(runs[static_cast<size_t>(b)].load(), 50) << b;
    }
  }
}

// Blocks 5 and 150 both throw, and threads may reach them in either order. The caller must still
// see block 5, so the error reported does not depend on timing.
TEST(KernelThreads, CarriesTheEarliestRunsExceptionToTheCallerAndGoesOn) {
  KernelThreads pool(4);
  std::atomic<int> ran{0};
  auto failing = [&](int first, int end) {
    for (int b = first; b < end; ++b) {
      ran.fetch_add(1);
      // The throw leaves the loop, so the later blocks of the same run are not counted. If one run
      // held both blocks, 150 would not be reached and block 5 would still be the one reported.
      if (b == 5 || b == 150) throw std::runtime_error("block " + std::to_string(b));
    }
  };
  try {
    pool.ForEachRun(200, failing);
    // Reached only if ForEachRun returns normally; FAIL then leaves the test at once.
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "block 5");
  }
  // Every other run still ran to its end, and the pool serves the next call.
  EXPECT_GT(ran.load(), 2);
  std::atomic<int> after{0};
  // Adds run lengths instead of single blocks; runs that cover 200 blocks once add up to 200
  // however they are cut.
  auto count = [&](int first, int end) { after.fetch_add(end - first); };
  pool.ForEachRun(200, count);
  EXPECT_EQ(after.load(), 200);
}

// Two threads call ForEachRun on one pool at overlapping times. Mixing up the work of two calls
// would show as a wrong total.
TEST(KernelThreads, SerialisesCallsFromSeveralThreads) {
  KernelThreads pool(3);
  std::atomic<long> total{0};
  auto caller = [&] {
    for (int call = 0; call < 200; ++call) {
      auto add = [&](int first, int end) { total.fetch_add(end - first); };
      pool.ForEachRun(40, add);
    }
  };
  // The test's own thread is the second caller, so both loops compete for the pool. The join must
  // come before total is read for the final check.
  std::thread other(caller);
  caller();
  other.join();
  // Two callers, 200 calls each and 40 blocks per call make 16000. The 2L makes the product a
  // long, the type that total holds.
  EXPECT_EQ(total.load(), 2L * 200 * 40);
}

TEST(KernelThreadCount, SettingWinsAndAutomaticNeverExceedsTheCores) {
  // A setting other than 0 is taken as it stands, here 3 threads although there is one core and
  // little data.
  EXPECT_EQ(ChooseKernelThreadCount(3, 100, 1), 3);
  EXPECT_EQ(ChooseKernelThreadCount(kMaxKernelThreads, 100, 4), kMaxKernelThreads);
  for (int patterns : {1, 400, 5000, 100000, 10000000})
    for (int cores : {1, 2, 15, 64}) {
      // A setting of 0 asks for the automatic choice, which must stay between 1 and the smaller of
      // the core count and kAutoMaxThreads.
      const int chosen = ChooseKernelThreadCount(0, patterns, cores);
      EXPECT_GE(chosen, 1) << patterns << ' ' << cores;
      EXPECT_LE(chosen, cores) << patterns << ' ' << cores;
      EXPECT_LE(chosen, kAutoMaxThreads) << patterns << ' ' << cores;
      // Small data stays on one thread.
      if (NumPatternBlocks(patterns) < 2 * kAutoBlocksPerThread) {
        EXPECT_EQ(chosen, 1) << patterns << ' ' << cores;
      }
    }
  EXPECT_EQ(ChooseKernelThreadCount(0, 10489, 15), 5);  // sim_50x20000: 21 blocks
  EXPECT_EQ(ChooseKernelThreadCount(0, 1605, 15), 1);   // laurasiatherian: 4 blocks
  EXPECT_GE(AvailableCores(), 1);
}

// ---- The kernels as the evaluation calls them. ----

// Random inputs of one size: values in (0, 1], stochastic matrices, weights 0 to 3 (some
// patterns unused), constant patterns running past the first block boundary, a few
// underflow counts.
struct Inputs {
  // Members are initialised in the order declared here, and many take their size from an earlier
  // one, such as right from left and rightMasks from leftMasks. Reordering the declarations would
  // read a size before it exists.
  int patterns, rates;
  std::vector<double> left, right, pLeft, pRight, dP, d2P, leftTable, rightTable, dTable,
      d2Table, freqs, weights, u, uInv, factors;
  std::vector<unsigned char> leftMasks, rightMasks;
  std::vector<int> underflowLeft, underflowRight, counts, constantMasks;
  // Holds raw pointers into this object's own vectors. A copied Inputs would still point at the
  // source's data, so the tests pass it by reference.
  SiteTerms terms;

  Inputs(int numPatterns, int numRates, unsigned seed)
      : patterns(numPatterns),
        rates(numRates),
        left(static_cast<size_t>(numPatterns * numRates * 4)),
        right(left.size()),
        pLeft(static_cast<size_t>(16 * numRates)),
        pRight(pLeft.size()),
        dP(pLeft.size()),
        d2P(pLeft.size()),
        leftTable(static_cast<size_t>(TipTableSize(numRates))),
        rightTable(leftTable.size()),
        dTable(leftTable.size()),
        d2Table(leftTable.size()),
        freqs{0.31, 0.19, 0.22, 0.28},
        weights(static_cast<size_t>(numRates), 1.0 / numRates),
        u(16),
        uInv(16),
        factors(static_cast<size_t>(12 * numRates)),
        leftMasks(static_cast<size_t>(numPatterns)),
        rightMasks(leftMasks.size()),
        underflowLeft(leftMasks.size()),
        underflowRight(leftMasks.size()),
        counts(leftMasks.size()),
        constantMasks(leftMasks.size()) {
    // One generator feeds all the random inputs in a fixed order, so a seed fixes the data. An
    // extra draw in the middle changes every value drawn after it.
    std::mt19937 gen(seed);
    // The lower bound of 0.01 keeps values and matrix entries away from zero, so the site sums
    // have finite logarithms.
    std::uniform_real_distribution<double> uniform(0.01, 1.0);
    for (double& x : left) x = uniform(gen);
    for (double& x : right) x = uniform(gen);
    for (int r = 0; r < numRates; ++r)
      for (int s = 0; s < 4; ++s) {
        double rowLeft = 0, rowRight = 0;
        for (int t = 0; t < 4; ++t) {
          const size_t at = static_cast<size_t>(16 * r + 4 * s + t);
          // The extra weight on the diagonal makes staying in a state the likeliest outcome:
          // before scaling, a diagonal entry of pLeft is above 2 and the other entries stay below
          // about 1.
          pLeft[at] = uniform(gen) + (s == t ? 2 : 0);
          pRight[at] = uniform(gen) + (s == t ? 1 : 0);
          // Shifted to lie around zero, because derivative entries take both signs. They are not
          // derived from the matrices above, which is enough for comparing runs with each other.
          dP[at] = uniform(gen) - 0.5;
          d2P[at] = uniform(gen) - 0.5;
          rowLeft += pLeft[at];
          rowRight += pRight[at];
        }
        // A second pass, since the row sum is known only once all four entries are drawn.
        // Afterwards each row sums to 1 up to rounding.
        for (int t = 0; t < 4; ++t) {
          pLeft[static_cast<size_t>(16 * r + 4 * s + t)] /= rowLeft;
          pRight[static_cast<size_t>(16 * r + 4 * s + t)] /= rowRight;
        }
      }
    // The third argument is the entry for a tip where all four bases are possible: a row of
    // probabilities sums to 1, a row of their derivatives to 0.
    BuildTipTable(numRates, pLeft.data(), 1.0, leftTable.data());
    BuildTipTable(numRates, pRight.data(), 1.0, rightTable.data());
    BuildTipTable(numRates, dP.data(), 0.0, dTable.data());
    BuildTipTable(numRates, d2P.data(), 0.0, d2Table.data());
    for (size_t p = 0; p < leftMasks.size(); ++p) {
      // Gives 1 to 15, so a tip has at least one possible base. The right side below takes 1, 2, 4
      // or 8, a single known base.
      leftMasks[p] = static_cast<unsigned char>(1 + gen() % 15);
      rightMasks[p] = static_cast<unsigned char>(1 << (gen() % 4));
      // About one pattern in seven gets a count from 0 to 39, the rest 0. The second draw happens
      // only when the first one hits, so the number of draws varies by pattern but is the same for
      // a given seed.
      underflowLeft[p] = gen() % 7 == 0 ? static_cast<int>(gen() % 40) : 0;
      underflowRight[p] = gen() % 9 == 0 ? static_cast<int>(gen() % 40) : 0;
      counts[p] = static_cast<int>(gen() % 4);
      constantMasks[p] = 1 << (gen() % 4);
    }
    // In a 4 by 4 matrix stored by rows, i % 5 == 0 picks the diagonal: 0, 5, 10 and 15. The two
    // matrices need not be exact inverses, because results are compared only between thread
    // counts.
    for (int i = 0; i < 16; ++i) {
      u[static_cast<size_t>(i)] = i % 5 == 0 ? 0.8 : 0.1 * (i % 3);
      uInv[static_cast<size_t>(i)] = i % 5 == 0 ? 1.2 : -0.05 * (i % 4);
    }
    // Index i stands for category i / 4 and column i % 4. For i = 6, x is -0.3 * 2 * 2 = -1.2, and
    // the three thirds of the array get exp(-0.12), -1.2 exp(-0.12) and 1.44 exp(-0.12). Column 0
    // has x = 0, hence 1, 0 and 0.
    for (int i = 0; i < 4 * numRates; ++i) {
      const double x = -0.3 * (i % 4) * (1 + i / 4);
      factors[static_cast<size_t>(i)] = std::exp(0.1 * x);
      factors[static_cast<size_t>(4 * numRates + i)] = x * std::exp(0.1 * x);
      factors[static_cast<size_t>(8 * numRates + i)] = x * x * std::exp(0.1 * x);
    }
    terms.freqs = freqs.data();
    terms.rateWeights = weights.data();
    terms.patternCounts = counts.data();
    // Ending past the first block tests that the limit holds for a block that does not start at
    // pattern 0. When there are fewer patterns, the min makes all of them constant.
    terms.lastConstant = std::min(numPatterns - 1, kPatternsPerBlock + 37);
    terms.constantMasks = constantMasks.data();
    terms.pinv = 0.17;
  }
  // The returned pointers are views of the three thirds of factors, valid only while this Inputs
  // lives.
  EigenFactors Factors() const {
    EigenFactors f;
    f.e = factors.data();
    f.d1 = factors.data() + 4 * rates;
    f.d2 = factors.data() + 8 * rates;
    return f;
  }
};

// Everything a kernel call gives back: the values it wrote and its sums, as raw bytes.
struct Result {
  // A part that a routine does not produce stays empty, and two empty parts compare equal.
  std::vector<double> values;
  std::vector<int> counts;
  std::vector<double> sums;
};

using Call = std::function<Result(const Inputs&)>;

struct KernelCase {
  const char* name;
  Call call;
};
// GoogleTest finds this overload through the argument's namespace and prints the name instead of
// the bytes of the struct.
void PrintTo(const KernelCase& c, std::ostream* out) { *out << c.name; }

Result Array(std::vector<double> values, std::vector<int> counts = {}) {
  Result r;
  r.values = std::move(values);
  r.counts = std::move(counts);
  return r;
}

Result Sums(std::initializer_list<double> sums) {
  Result r;
  r.sums = sums;
  return r;
}

// The inputs are positive, so no true product is -1. A block skipped by a threaded run keeps the
// mark and differs from the one-thread result.
std::vector<double> Empty(const Inputs& in) { return std::vector<double>(in.left.size(), -1.0); }

// Three steps and the root: a tip pair, that pair with an internal array (rescaled), the
// result with a tip; the root joins the last with an internal array. `separate` runs them as
// one call each instead.
Result Batch(const Inputs& in, bool separate) {
  const size_t size = in.left.size(), patterns = static_cast<size_t>(in.patterns);
  // The outputs of the three steps lie end to end, step i starting at i * size, so one comparison
  // covers the intermediate arrays too.
  std::vector<double> out(3 * size, -1.0);
  std::vector<int> counts(3 * patterns, -1);
  // A tip side sets masks and tipTable, an internal side sets values, underflows and matrices.
  ArraySide leftTip, rightTip, inner, made[3];
  leftTip.masks = in.leftMasks.data();
  leftTip.tipTable = in.leftTable.data();
  rightTip.masks = in.rightMasks.data();
  rightTip.tipTable = in.rightTable.data();
  inner.values = in.left.data();
  inner.underflows = in.underflowLeft.data();
  inner.matrices = in.pLeft.data();
  // These sides point at memory that the steps have yet to fill; made[i] holds real values only
  // after step i has run.
  for (size_t i = 0; i < 3; ++i) {
    made[i].values = out.data() + i * size;
    made[i].underflows = counts.data() + i * patterns;
    made[i].matrices = in.pRight.data();
  }
  CombineStep steps[3];
  // Steps 1 and 2 each read what the step before wrote, so for any pattern the steps must take
  // effect in index order.
  const ArraySide firsts[3] = {leftTip, made[0], made[1]}, seconds[3] = {rightTip, inner, leftTip};
  for (size_t i = 0; i < 3; ++i) {
    steps[i].a = firsts[i];
    steps[i].b = seconds[i];
    // Only the middle step rescales, so the last step and the root must carry its underflow counts
    // onward.
    steps[i].rescale = i == 1;
    steps[i].out = out.data() + i * size;
    steps[i].outUnderflows = counts.data() + i * patterns;
  }
  RootStep root;
  root.a = made[2];
  root.b.values = in.right.data();
  root.b.underflows = in.underflowRight.data();
  root.b.matrices = in.pRight.data();
  root.terms = in.terms;
  double lnL = 0;
  if (separate) {
    // The array order is the order of dependence, so this loop must run forwards.
    for (const CombineStep& s : steps)
      CombineArrays(in.patterns, in.rates, s.a, s.b, s.rescale, s.out, s.outUnderflows);
    lnL = RootLnLInternal(in.patterns, in.rates, root.a.values, root.a.underflows, root.b.values,
        root.b.matrices, root.b.underflows, in.terms);
  } else {
    // -1 means that no step failed; otherwise the return value is the index of the first step that
    // did.
    EXPECT_EQ(CombineBatch(in.patterns, in.rates, steps, 3, &root, &lnL), -1);
  }
  Result r = Array(out, counts);
  r.sums = {lnL};
  return r;
}

// Each row adapts one routine to the common Call shape. It allocates its own outputs and leaves
// the const inputs untouched, so repeated calls start from the same state.
const KernelCase kKernels[] = {
    {"combineBatch", [](const Inputs& in) { return Batch(in, false); }},
    {"combineArraysInternalInternal",
        [](const Inputs& in) {
          ArraySide a, b;
          a.values = in.left.data();
          a.underflows = in.underflowLeft.data();
          a.matrices = in.pLeft.data();
          b.values = in.right.data();
          b.underflows = in.underflowRight.data();
          b.matrices = in.pRight.data();
          std::vector<double> out = Empty(in);
          std::vector<int> counts(static_cast<size_t>(in.patterns), -1);
          const int code =
              CombineArrays(in.patterns, in.rates, a, b, true, out.data(), counts.data());
          Result r = Array(out, counts);
          // Stored as a sum, the return code is compared between thread counts along with the
          // numbers.
          r.sums = {static_cast<double>(code)};
          return r;
        }},
    {"combineArraysTipInternal",
        [](const Inputs& in) {
          // The tip is the first side here, while the last step of Batch has it second, so both
          // orders are exercised.
          ArraySide tip, inner;
          tip.masks = in.leftMasks.data();
          tip.tipTable = in.leftTable.data();
          inner.values = in.right.data();
          inner.underflows = in.underflowRight.data();
          inner.matrices = in.pRight.data();
          std::vector<double> out = Empty(in);
          std::vector<int> counts(static_cast<size_t>(in.patterns), -1);
          CombineArrays(in.patterns, in.rates, tip, inner, false, out.data(), counts.data());
          return Array(out, counts);
        }},
    {"combineArraysTipTip",
        [](const Inputs& in) {
          ArraySide a, b;
          a.masks = in.leftMasks.data();
          a.tipTable = in.leftTable.data();
          b.masks = in.rightMasks.data();
          b.tipTable = in.rightTable.data();
          std::vector<double> out = Empty(in);
          std::vector<int> counts(static_cast<size_t>(in.patterns), -1);
          CombineArrays(in.patterns, in.rates, a, b, true, out.data(), counts.data());
          return Array(out, counts);
        }},
    {"combineInternalInternal",
        [](const Inputs& in) {
          std::vector<double> out = Empty(in);
          CombineInternalInternal(in.patterns, in.rates, in.left.data(), in.pLeft.data(),
              in.right.data(), in.pRight.data(), out.data());
          return Array(out);
        }},
    {"rescalePatterns",
        [](const Inputs& in) {
          // Rescaling works in place, so it gets a copy and the shared inputs stay as they were.
          std::vector<double> values = in.left;
          // Every third pattern falls below the threshold and is scaled up.
          const size_t block = static_cast<size_t>(in.rates * 4);
          // Dividing by the values per pattern gives the pattern index. With four categories that
          // is 16, so i = 50 belongs to pattern 3, which is shrunk to at most 1e-9.
          for (size_t i = 0; i < values.size(); ++i)
            if ((i / block) % 3 == 0) values[i] *= 1e-9;
          // Starting from counts that are not all zero shows whether the routine adds to them or
          // overwrites them differently when threaded.
          std::vector<int> counts = in.underflowLeft;
          const int code = RescalePatterns(in.patterns, in.rates, values.data(), counts.data());
          Result r = Array(values, counts);
          r.sums = {static_cast<double>(code)};
          return r;
        }},
    {"rootLnLInternal",
        [](const Inputs& in) {
          return Sums({RootLnLInternal(in.patterns, in.rates, in.left.data(),
              in.underflowLeft.data(), in.right.data(), in.pRight.data(),
              in.underflowRight.data(), in.terms)});
        }},
    {"rootLnLTip",
        [](const Inputs& in) {
          return Sums({RootLnLTip(in.patterns, in.rates, in.left.data(), in.underflowLeft.data(),
              in.rightMasks.data(), in.rightTable.data(), in.terms)});
        }},
    {"rootProductInternal",
        [](const Inputs& in) {
          std::vector<double> out = Empty(in);
          RootProductInternal(in.patterns, in.rates, in.left.data(), in.right.data(),
              in.pRight.data(), out.data());
          return Array(out);
        }},
    {"branchDerivsInternal",
        [](const Inputs& in) {
          const BranchDerivs d = BranchDerivsInternal(in.patterns, in.rates, in.left.data(),
              in.underflowLeft.data(), in.right.data(), in.underflowRight.data(),
              in.pRight.data(), in.dP.data(), in.d2P.data(), in.terms);
          return Sums({d.d1, d.d2});
        }},
    {"branchDerivsTip",
        [](const Inputs& in) {
          const BranchDerivs d = BranchDerivsTip(in.patterns, in.rates, in.left.data(),
              in.underflowLeft.data(), in.rightMasks.data(), in.rightTable.data(),
              in.dTable.data(), in.d2Table.data(), in.terms);
          return Sums({d.d1, d.d2});
        }},
    {"branchBuffer",
        [](const Inputs& in) {
          // The vector starts as zeros, so an element the routine leaves unwritten still compares
          // equal between runs.
          std::vector<double> buffer(static_cast<size_t>(BranchBufferSize(in.patterns, in.rates)));
          const BranchDerivs built = BuildBranchBuffer(in.patterns, in.rates, in.left.data(),
              in.underflowLeft.data(), in.right.data(), in.underflowRight.data(), in.u.data(),
              in.uInv.data(), in.Factors(), in.terms, buffer.data());
          EigenFactors other = in.Factors();
          std::swap(other.e, other.d2);  // any other set of factors reads the same buffer
          const BranchDerivs read =
              BranchBufferDerivs(in.patterns, in.rates, buffer.data(), other, in.counts.data());
          Result r = Array(buffer);
          // Keeps the derivatives formed while building and those read back later, so both ways to
          // a result are compared, along with the buffer itself.
          r.sums = {built.d1, built.d2, read.d1, read.d2};
          return r;
        }},
};

// Stricter than ==, since 0.0 and -0.0 differ in their bits. The empty case is handled apart
// because data() may then be null, which memcmp does not allow even for zero bytes.
bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

class ThreadedKernels : public ::testing::TestWithParam<KernelCase> {
 protected:
  // Runs after a failed check too, so a thread count from one case cannot leak into the next.
  void TearDown() override { SetKernelThreadCount(1); }
};

// Enough whole blocks that threads take runs of several, and a short last one whose length
// is not a multiple of 4; four and three categories (the unrolled and the general loops).
TEST_P(ThreadedKernels, GiveTheSameBitsAtEveryThreadCount) {
  for (int rates : {4, 3}) {
    // Makes 41 blocks, the last holding 41 patterns, that is ten groups of four and one left over.
    const Inputs in(40 * kPatternsPerBlock + 41, rates, 17u + static_cast<unsigned>(rates));
    SetKernelThreadCount(1);
    // The one-thread result is the baseline for all the larger counts below.
    const Result one = GetParam().call(in);
    for (int threads : {2, 3, 4, 8}) {
      SCOPED_TRACE(std::to_string(rates) + " categories, " + std::to_string(threads) + " threads");
      SetKernelThreadCount(threads);
      // Which thread takes which run can change from call to call, so each count is tried twice.
      for (int repeat = 0; repeat < 2; ++repeat) {
        const Result many = GetParam().call(in);
        EXPECT_TRUE(SameBits(one.values, many.values));
        EXPECT_EQ(one.counts, many.counts);
        EXPECT_TRUE(SameBits(one.sums, many.sums));
        // Names the sum that differs and prints both values. As NaN is unequal to itself, it also
        // rejects a NaN that both runs share.
        for (size_t i = 0; i < one.sums.size() && i < many.sums.size(); ++i)
          EXPECT_EQ(one.sums[i], many.sums[i]) << i;
      }
    }
  }
}

// The row's name ends the test's name, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Kernels, ThreadedKernels, ::testing::ValuesIn(kKernels),
    [](const auto& row) { return std::string(row.param.name); });

// Within one block the routines are the kernel set's own call, bit for bit: data of up to a
// block's patterns are scored as before the blocks existed. Beyond, only the order of the
// sums differs, by rounding.
TEST(ThreadedKernels, MatchOneCallOverAllPatterns) {
  const KernelSet& k = ActiveKernels();
  // The first size fits in one block; the second makes seven full blocks and a last one of 5
  // patterns.
  for (int patterns : {kPatternsPerBlock - 3, 7 * kPatternsPerBlock + 5}) {
    SCOPED_TRACE(patterns);
    const Inputs in(patterns, 4, 99u);
    SetKernelThreadCount(4);
    const double blocked = RootLnLTip(in.patterns, in.rates, in.left.data(),
        in.underflowLeft.data(), in.rightMasks.data(), in.rightTable.data(), in.terms);
    const BranchDerivs blockedDerivs = BranchDerivsInternal(in.patterns, in.rates,
        in.left.data(), in.underflowLeft.data(), in.right.data(), in.underflowRight.data(),
        in.pRight.data(), in.dP.data(), in.d2P.data(), in.terms);
    // This also leaves the count at 1 when the loop ends; a plain TEST does not run the fixture's
    // TearDown.
    SetKernelThreadCount(1);
    // Calling through the kernel set passes all patterns in one call, without division into
    // blocks.
    const double whole = k.rootLnLTip(in.patterns, in.rates, in.left.data(),
        in.underflowLeft.data(), in.rightMasks.data(), in.rightTable.data(), in.terms);
    const BranchDerivs wholeDerivs = k.branchDerivsInternal(in.patterns, in.rates,
        in.left.data(), in.underflowLeft.data(), in.right.data(), in.underflowRight.data(),
        in.pRight.data(), in.dP.data(), in.d2P.data(), in.terms);
    if (patterns <= kPatternsPerBlock) {
      // With a single block there is one running sum in both cases, so exact equality is required.
      EXPECT_EQ(blocked, whole);
      EXPECT_EQ(blockedDerivs.d1, wholeDerivs.d1);
      EXPECT_EQ(blockedDerivs.d2, wholeDerivs.d2);
    } else {
      // Thousands of terms of one sign: the two orders agree to a few units of the sum's
      // last place.
      EXPECT_NEAR(blocked, whole, 1e-13 * std::abs(whole));
      // Terms of d1 can cancel and leave it near zero, where a tolerance relative to itself would
      // be too tight, so d2 sets the scale.
      EXPECT_NEAR(blockedDerivs.d1, wholeDerivs.d1, 1e-12 * std::abs(wholeDerivs.d2));
      EXPECT_NEAR(blockedDerivs.d2, wholeDerivs.d2, 1e-12 * std::abs(wholeDerivs.d2));
    }
  }
}

// A batch is the separate calls in one pass: the same bits, at any thread count.
TEST(CombineBatch, GivesTheBitsOfOneCallPerStep) {
  const Inputs in(5 * kPatternsPerBlock + 13, 4, 5u);
  SetKernelThreadCount(1);
  // The reference for both thread counts: one thread, one call per step.
  const Result separate = Batch(in, true);
  // One thread tests the batching alone; three add the sharing of blocks.
  for (int threads : {1, 3}) {
    SetKernelThreadCount(threads);
    const Result batch = Batch(in, false);
    EXPECT_TRUE(SameBits(separate.values, batch.values)) << threads;
    EXPECT_EQ(separate.counts, batch.counts) << threads;
    EXPECT_TRUE(SameBits(separate.sums, batch.sums)) << threads;
  }
  SetKernelThreadCount(1);
}

// A step whose values cannot be rescaled fails the batch from that step on, and the root is
// not summed; a batch without steps is the root alone.
TEST(CombineBatch, NamesTheFirstStepThatFailed) {
  const int patterns = 3 * kPatternsPerBlock;
  const Inputs in(patterns, 4, 6u);
  std::vector<double> tiny(in.left.size(), 1.0), out(2 * in.left.size());
  // 16 is four categories times four states, so this starts at pattern 2 * kPatternsPerBlock. Only
  // the last block is too small to rescale; the failure must be reported although the two blocks
  // before it succeed.
  std::fill(tiny.begin() + 2 * kPatternsPerBlock * 16, tiny.end(), 1e-200);  // the last block
  std::vector<int> zero(static_cast<size_t>(patterns), 0), counts(2 * zero.size());
  ArraySide good, bad, tip;
  good.values = in.left.data();
  good.underflows = zero.data();
  good.matrices = in.pLeft.data();
  // Same counts and matrices as the good side, so the values alone cause the failure.
  bad = good;
  bad.values = tiny.data();
  tip.masks = in.rightMasks.data();
  tip.tipTable = in.rightTable.data();
  CombineStep steps[2];
  steps[0].a = good;
  steps[1].a = bad;
  for (int i = 0; i < 2; ++i) {
    steps[i].b = tip;
    steps[i].rescale = true;
    steps[i].out = out.data() + i * in.left.size();
    steps[i].outUnderflows = counts.data() + i * zero.size();
  }
  // The root reads the good side and the tip, not an output of the steps. Its sum is therefore the
  // same with one step or none, and a direct RootLnLTip call gives the expected value.
  RootStep root;
  root.a = good;
  root.b = tip;
  root.terms = in.terms;
  for (int threads : {1, 2}) {
    SetKernelThreadCount(threads);
    // 7 is a marker: finding it unchanged after the failing call shows that the root sum was not
    // written.
    double lnL = 7;
    EXPECT_EQ(CombineBatch(patterns, 4, steps, 2, &root, &lnL), 1) << threads;
    EXPECT_EQ(lnL, 7) << threads;
    // A step count of 1 leaves the bad step out, so the same array now succeeds.
    EXPECT_EQ(CombineBatch(patterns, 4, steps, 1, &root, &lnL), -1) << threads;
    EXPECT_EQ(lnL,
        RootLnLTip(patterns, 4, good.values, good.underflows, tip.masks, tip.tipTable, in.terms));
    // Restores the marker, so the call without steps has to write the sum itself and cannot pass
    // on the value left by the call before.
    lnL = 7;
    EXPECT_EQ(CombineBatch(patterns, 4, steps, 0, &root, &lnL), -1);
    EXPECT_EQ(lnL,
        RootLnLTip(patterns, 4, good.values, good.underflows, tip.masks, tip.tipTable, in.terms));
  }
  SetKernelThreadCount(1);
}

}  // namespace
