// Throughput of the likelihood kernels, in pattern-category updates per second (items/s),
// for the portable and the AVX2+FMA kernel set at realistic sizes.
//
//   build-*/bench/ormel_likelihood_bench --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true   (one command line)
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "likelihood/Kernels.h"

namespace {

// Inputs of one size, filled once outside the timed loops; values stay in (0, 1] and the
// matrices are stochastic, as in a real tree, so no routine meets denormals.
struct KernelInputs {
  int patterns, rates;
  std::vector<double> left, right, out, pLeft, pRight, dP, d2P, leftTable, rightTable,
      dTable, d2Table, freqs, weights;
  std::vector<unsigned char> leftMasks, rightMasks;
  std::vector<int> underflowLeft, underflowRight, counts, constantMasks;
  SiteTerms terms;

  KernelInputs(int numPatterns, int numRates)
      : patterns(numPatterns),
        rates(numRates),
        left(numPatterns * numRates * 4),
        right(left.size()),
        out(left.size()),
        pLeft(16 * numRates),
        pRight(pLeft.size()),
        dP(pLeft.size()),
        d2P(pLeft.size()),
        leftTable(TipTableSize(numRates)),
        rightTable(leftTable.size()),
        dTable(leftTable.size()),
        d2Table(leftTable.size()),
        freqs{0.3, 0.2, 0.2, 0.3},
        weights(numRates, 0.9 / numRates),
        leftMasks(numPatterns),
        rightMasks(numPatterns),
        underflowLeft(numPatterns, 0),
        underflowRight(numPatterns, 0),
        counts(numPatterns, 1),
        constantMasks(numPatterns / 4 + 1) {
    std::mt19937 gen(12345);
    std::uniform_real_distribution<double> uniform(0.05, 1.0);
    for (double& x : left) x = uniform(gen);
    for (double& x : right) x = uniform(gen);
    for (int r = 0; r < numRates; ++r)
      for (int s = 0; s < 4; ++s)
        for (int t = 0; t < 4; ++t) {
          const double same = 0.7 + 0.05 * r;
          pLeft[16 * r + 4 * s + t] = s == t ? same : (1 - same) / 3;
          pRight[16 * r + 4 * s + t] = s == t ? same - 0.1 : (1.1 - same) / 3;
          dP[16 * r + 4 * s + t] = s == t ? -0.3 : 0.1;
          d2P[16 * r + 4 * s + t] = s == t ? 0.09 : -0.03;
        }
    BuildTipTable(numRates, pLeft.data(), 1.0, leftTable.data());
    BuildTipTable(numRates, pRight.data(), 1.0, rightTable.data());
    BuildTipTable(numRates, dP.data(), 0.0, dTable.data());
    BuildTipTable(numRates, d2P.data(), 0.0, d2Table.data());
    // Mostly single bases with some ambiguity, like real data.
    for (int p = 0; p < numPatterns; ++p) {
      const unsigned pick = gen() % 20;
      leftMasks[p] = static_cast<unsigned char>(pick < 18 ? 1 << (pick % 4) : (pick == 18 ? 5 : 15));
      rightMasks[p] = static_cast<unsigned char>(1 << (gen() % 4));
    }
    for (int& m : constantMasks) m = 1 << (gen() % 4);
    terms.freqs = freqs.data();
    terms.rateWeights = weights.data();
    terms.patternCounts = counts.data();
    terms.lastConstant = numPatterns / 4;
    terms.constantMasks = constantMasks.data();
    terms.pinv = 0.1;
  }
};

// Arguments: kernel set (0 portable, 1 AVX2+FMA), patterns, categories.
const KernelSet* SetOf(benchmark::State& state) {
  const KernelSet* set = state.range(0) == 0 ? &PortableKernels() : Avx2Kernels();
  if (!set) state.SkipWithError("this CPU lacks AVX2 or FMA");
  return set;
}

template <class Body>
void Run(benchmark::State& state, Body body) {
  const KernelSet* set = SetOf(state);
  if (!set) return;
  KernelInputs in(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  for (auto _ : state) {
    body(*set, in);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * in.patterns * in.rates);
  state.SetLabel(set->name);
}

void BM_CombineInternalInternal(benchmark::State& state) {
  Run(state, [](const KernelSet& set, KernelInputs& in) {
    set.combineInternalInternal(in.patterns, in.rates, in.left.data(), in.pLeft.data(),
        in.right.data(), in.pRight.data(), in.out.data());
  });
}

void BM_CombineInternalTip(benchmark::State& state) {
  Run(state, [](const KernelSet& set, KernelInputs& in) {
    set.combineInternalTip(in.patterns, in.rates, in.left.data(), in.pLeft.data(),
        in.rightMasks.data(), in.rightTable.data(), in.out.data());
  });
}

void BM_CombineTipTip(benchmark::State& state) {
  Run(state, [](const KernelSet& set, KernelInputs& in) {
    set.combineTipTip(in.patterns, in.rates, in.leftMasks.data(), in.leftTable.data(),
        in.rightMasks.data(), in.rightTable.data(), in.out.data());
  });
}

void BM_RescalePatterns(benchmark::State& state) {
  // Nothing falls below the threshold here, which is the common case: the scan for the
  // largest value is the cost every rescaled array pays.
  Run(state, [](const KernelSet& set, KernelInputs& in) {
    benchmark::DoNotOptimize(
        set.rescalePatterns(in.patterns, in.rates, in.left.data(), in.underflowLeft.data()));
  });
}

void BM_RootLnLInternal(benchmark::State& state) {
  Run(state, [](const KernelSet& set, KernelInputs& in) {
    benchmark::DoNotOptimize(set.rootLnLInternal(in.patterns, in.rates, in.left.data(),
        in.underflowLeft.data(), in.right.data(), in.pRight.data(), in.underflowRight.data(),
        in.terms));
  });
}

void BM_RootLnLTip(benchmark::State& state) {
  Run(state, [](const KernelSet& set, KernelInputs& in) {
    benchmark::DoNotOptimize(set.rootLnLTip(in.patterns, in.rates, in.left.data(),
        in.underflowLeft.data(), in.rightMasks.data(), in.rightTable.data(), in.terms));
  });
}

void BM_BranchDerivsInternal(benchmark::State& state) {
  Run(state, [](const KernelSet& set, KernelInputs& in) {
    benchmark::DoNotOptimize(set.branchDerivsInternal(in.patterns, in.rates, in.left.data(),
        in.underflowLeft.data(), in.right.data(), in.underflowRight.data(), in.pRight.data(),
        in.dP.data(), in.d2P.data(), in.terms));
  });
}

void BM_BranchDerivsTip(benchmark::State& state) {
  Run(state, [](const KernelSet& set, KernelInputs& in) {
    benchmark::DoNotOptimize(set.branchDerivsTip(in.patterns, in.rates, in.left.data(),
        in.underflowLeft.data(), in.rightMasks.data(), in.rightTable.data(), in.dTable.data(),
        in.d2Table.data(), in.terms));
  });
}

// 500 patterns keep all three arrays in L2; 2000 (the simulated 100-taxon alignment) and
// 20000 show what the cache hierarchy costs.
void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"avx2", "patterns", "rates"});
  for (int set : {0, 1})
    for (int patterns : {500, 2000, 20000}) b->Args({set, patterns, 4});
  for (int set : {0, 1}) b->Args({set, 2000, 1})->Args({set, 2000, 8});
}

BENCHMARK(BM_CombineInternalInternal)->Apply(Sizes);
BENCHMARK(BM_CombineInternalTip)->Apply(Sizes);
BENCHMARK(BM_CombineTipTip)->Apply(Sizes);
BENCHMARK(BM_RescalePatterns)->Apply(Sizes);
BENCHMARK(BM_RootLnLInternal)->Apply(Sizes);
BENCHMARK(BM_RootLnLTip)->Apply(Sizes);
BENCHMARK(BM_BranchDerivsInternal)->Apply(Sizes);
BENCHMARK(BM_BranchDerivsTip)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
