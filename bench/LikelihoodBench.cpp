// Throughput of the likelihood kernels, in pattern-category updates per second (items/s),
// for the portable and the AVX2+FMA kernel set at 1,000, 10,000 and 100,000 patterns. Each
// row also reports the bytes it must move (bytes/s); BM_TriadBound moves the same kind of
// arrays at the machine's streaming rate, the bound a kernel that only moves data meets.
// The BM_Threaded rows run the routines the evaluation calls at 1, 2, 4 and 8 threads.
//
//   build-*/bench/ormel_likelihood_bench --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true   (one command line)
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/DataReader.h"
#include "data/HKYData.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Evaluation.h"
#include "likelihood/KernelThreads.h"
#include "likelihood/Kernels.h"
#include "likelihood/LikelihoodContext.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"
#include "numerics/EigenSystem.h"
#include "numerics/LinearAlgebra.h"
#include "tree/Bipartition.h"
#include "tree/Tree.h"

namespace {

// Inputs of one size, filled once outside the timed loops; values stay in (0, 1] and the
// matrices are stochastic, as in a real tree, so no routine meets denormals.
struct KernelInputs {
  int patterns, rates;
  std::vector<double> left, right, out, pLeft, pRight, dP, d2P, leftTable, rightTable,
      dTable, d2Table, freqs, weights, u, uInv, factors, buffer;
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
        u(16),
        uInv(16),
        factors(12 * numRates),
        buffer(BranchBufferSize(numPatterns, numRates)),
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
    // Any invertible U serves for timing; the identity keeps the values in range.
    for (int i = 0; i < 16; ++i) u[i] = uInv[i] = i % 5 == 0 ? 1.0 : 0.0;
    for (int i = 0; i < 4 * numRates; ++i) {
      factors[i] = std::exp(-0.1 * (i % 4));
      factors[4 * numRates + i] = -0.1 * (i % 4) * factors[i];
      factors[8 * numRates + i] = 0.01 * (i % 4) * (i % 4) * factors[i];
    }
    terms.freqs = freqs.data();
    terms.rateWeights = weights.data();
    terms.patternCounts = counts.data();
    terms.lastConstant = numPatterns / 4;
    terms.constantMasks = constantMasks.data();
    terms.pinv = 0.1;
    // Both kernel sets lay the buffer out alike; the one read by BM_BranchBufferDerivs.
    EigenFactors f;
    f.e = factors.data();
    f.d1 = factors.data() + 4 * numRates;
    f.d2 = factors.data() + 8 * numRates;
    PortableKernels().buildBranchBuffer(numPatterns, numRates, left.data(),
        underflowLeft.data(), right.data(), underflowRight.data(), u.data(), uInv.data(), f,
        terms, buffer.data());
  }
};

// Arguments: kernel set (0 portable, 1 AVX2+FMA), patterns, categories.
const KernelSet* SetOf(benchmark::State& state) {
  const KernelSet* set = state.range(0) == 0 ? &PortableKernels() : Avx2Kernels();
  if (!set) state.SkipWithError("this CPU lacks AVX2 or FMA");
  return set;
}

// `arrays` is the number of pattern x category x 4 arrays of doubles the kernel reads or
// writes once per call; the masks, counts and underflow counts are counted apart.
template <class Body>
void Run(benchmark::State& state, double arrays, Body body) {
  const KernelSet* set = SetOf(state);
  if (!set) return;
  KernelInputs in(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  for (auto _ : state) {
    body(*set, in);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * in.patterns * in.rates);
  state.SetBytesProcessed(static_cast<int64_t>(
      static_cast<double>(state.iterations()) * arrays * in.patterns * in.rates * 4 * 8));
  state.SetLabel(set->name);
}

EigenFactors FactorsOf(const KernelInputs& in) {
  EigenFactors f;
  f.e = in.factors.data();
  f.d1 = in.factors.data() + 4 * in.rates;
  f.d2 = in.factors.data() + 8 * in.rates;
  return f;
}

void BM_CombineInternalInternal(benchmark::State& state) {
  Run(state, 3, [](const KernelSet& set, KernelInputs& in) {
    set.combineInternalInternal(in.patterns, in.rates, in.left.data(), in.pLeft.data(),
        in.right.data(), in.pRight.data(), in.out.data());
  });
}

void BM_CombineInternalTip(benchmark::State& state) {
  Run(state, 2, [](const KernelSet& set, KernelInputs& in) {
    set.combineInternalTip(in.patterns, in.rates, in.left.data(), in.pLeft.data(),
        in.rightMasks.data(), in.rightTable.data(), in.out.data());
  });
}

void BM_CombineTipTip(benchmark::State& state) {
  Run(state, 1, [](const KernelSet& set, KernelInputs& in) {
    set.combineTipTip(in.patterns, in.rates, in.leftMasks.data(), in.leftTable.data(),
        in.rightMasks.data(), in.rightTable.data(), in.out.data());
  });
}

void BM_RescalePatterns(benchmark::State& state) {
  // Nothing falls below the threshold here, which is the common case: the scan for the
  // largest value is the cost every rescaled array pays.
  Run(state, 1, [](const KernelSet& set, KernelInputs& in) {
    benchmark::DoNotOptimize(
        set.rescalePatterns(in.patterns, in.rates, in.left.data(), in.underflowLeft.data()));
  });
}

void BM_RootLnLInternal(benchmark::State& state) {
  Run(state, 2, [](const KernelSet& set, KernelInputs& in) {
    benchmark::DoNotOptimize(set.rootLnLInternal(in.patterns, in.rates, in.left.data(),
        in.underflowLeft.data(), in.right.data(), in.pRight.data(), in.underflowRight.data(),
        in.terms));
  });
}

void BM_RootLnLTip(benchmark::State& state) {
  Run(state, 1, [](const KernelSet& set, KernelInputs& in) {
    benchmark::DoNotOptimize(set.rootLnLTip(in.patterns, in.rates, in.left.data(),
        in.underflowLeft.data(), in.rightMasks.data(), in.rightTable.data(), in.terms));
  });
}

void BM_BranchDerivsInternal(benchmark::State& state) {
  Run(state, 2, [](const KernelSet& set, KernelInputs& in) {
    benchmark::DoNotOptimize(set.branchDerivsInternal(in.patterns, in.rates, in.left.data(),
        in.underflowLeft.data(), in.right.data(), in.underflowRight.data(), in.pRight.data(),
        in.dP.data(), in.d2P.data(), in.terms));
  });
}

void BM_BranchDerivsTip(benchmark::State& state) {
  Run(state, 1, [](const KernelSet& set, KernelInputs& in) {
    benchmark::DoNotOptimize(set.branchDerivsTip(in.patterns, in.rates, in.left.data(),
        in.underflowLeft.data(), in.rightMasks.data(), in.rightTable.data(), in.dTable.data(),
        in.d2Table.data(), in.terms));
  });
}

// The Newton steps of one branch: the buffer built at the first (reading both sides, writing
// the buffer), then read at each further one.
void BM_BuildBranchBuffer(benchmark::State& state) {
  Run(state, 3, [](const KernelSet& set, KernelInputs& in) {
    benchmark::DoNotOptimize(set.buildBranchBuffer(in.patterns, in.rates,
        in.left.data(), in.underflowLeft.data(), in.right.data(), in.underflowRight.data(),
        in.u.data(), in.uInv.data(), FactorsOf(in), in.terms, in.buffer.data()));
  });
}

void BM_BranchBufferDerivs(benchmark::State& state) {
  Run(state, 1, [](const KernelSet& set, KernelInputs& in) {
    benchmark::DoNotOptimize(set.branchBufferDerivs(in.patterns, in.rates, in.buffer.data(),
        FactorsOf(in), in.terms.patternCounts));
  });
}

// The streaming bound: out = left + 0.5 right over the arrays of one size, three arrays moved.
void BM_TriadBound(benchmark::State& state) {
  Run(state, 3, [](const KernelSet&, KernelInputs& in) {
    const size_t n = in.left.size();
    const double* __restrict a = in.left.data();
    const double* __restrict b = in.right.data();
    double* __restrict o = in.out.data();
    for (size_t i = 0; i < n; ++i) o[i] = a[i] + 0.5 * b[i];
  });
}

// 1,000 patterns keep every array in L2, 10,000 in L3, 100,000 in memory; one and eight
// categories at 10,000 show the general paths.
void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"avx2", "patterns", "rates"});
  for (int set : {0, 1})
    for (int patterns : {1000, 10000, 100000}) b->Args({set, patterns, 4});
  for (int set : {0, 1}) b->Args({set, 10000, 1})->Args({set, 10000, 8});
}

BENCHMARK(BM_CombineInternalInternal)->Apply(Sizes);
BENCHMARK(BM_CombineInternalTip)->Apply(Sizes);
BENCHMARK(BM_CombineTipTip)->Apply(Sizes);
BENCHMARK(BM_RescalePatterns)->Apply(Sizes);
BENCHMARK(BM_RootLnLInternal)->Apply(Sizes);
BENCHMARK(BM_RootLnLTip)->Apply(Sizes);
BENCHMARK(BM_BranchDerivsInternal)->Apply(Sizes);
BENCHMARK(BM_BranchDerivsTip)->Apply(Sizes);
BENCHMARK(BM_BuildBranchBuffer)->Apply(Sizes);
BENCHMARK(BM_BranchBufferDerivs)->Apply(Sizes);
BENCHMARK(BM_TriadBound)->Apply(Sizes);

// ---- The same kernels as the evaluation calls them: blocks over the kernel threads. ----
// Arguments: patterns, threads. Results do not depend on the thread count, so the rows differ
// only in time; compare each with its own one-thread row (and that with the AVX2 row above
// for the cost of the blocks themselves).

template <class Body>
void RunThreaded(benchmark::State& state, Body body) {
  const int patterns = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  SetKernelThreadCount(threads);
  KernelInputs in(patterns, 4);
  ProcessKernelThreads().Reserve(patterns);
  // The free routines lay the buffer out block by block.
  BuildBranchBuffer(in.patterns, in.rates, in.left.data(), in.underflowLeft.data(),
      in.right.data(), in.underflowRight.data(), in.u.data(), in.uInv.data(), FactorsOf(in),
      in.terms, in.buffer.data());
  for (auto _ : state) {
    body(in);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * in.patterns * in.rates);
  SetKernelThreadCount(1);
}

void BM_ThreadedCombineInternalInternal(benchmark::State& state) {
  RunThreaded(state, [](KernelInputs& in) {
    CombineInternalInternal(in.patterns, in.rates, in.left.data(), in.pLeft.data(),
        in.right.data(), in.pRight.data(), in.out.data());
  });
}

void BM_ThreadedCombineInternalTip(benchmark::State& state) {
  RunThreaded(state, [](KernelInputs& in) {
    CombineInternalTip(in.patterns, in.rates, in.left.data(), in.pLeft.data(),
        in.rightMasks.data(), in.rightTable.data(), in.out.data());
  });
}

void BM_ThreadedCombineTipTip(benchmark::State& state) {
  RunThreaded(state, [](KernelInputs& in) {
    CombineTipTip(in.patterns, in.rates, in.leftMasks.data(), in.leftTable.data(),
        in.rightMasks.data(), in.rightTable.data(), in.out.data());
  });
}

void BM_ThreadedRootLnLInternal(benchmark::State& state) {
  RunThreaded(state, [](KernelInputs& in) {
    benchmark::DoNotOptimize(RootLnLInternal(in.patterns, in.rates, in.left.data(),
        in.underflowLeft.data(), in.right.data(), in.pRight.data(), in.underflowRight.data(),
        in.terms));
  });
}

void BM_ThreadedBranchDerivsTip(benchmark::State& state) {
  RunThreaded(state, [](KernelInputs& in) {
    benchmark::DoNotOptimize(BranchDerivsTip(in.patterns, in.rates, in.left.data(),
        in.underflowLeft.data(), in.rightMasks.data(), in.rightTable.data(), in.dTable.data(),
        in.d2Table.data(), in.terms));
  });
}

void BM_ThreadedBuildBranchBuffer(benchmark::State& state) {
  RunThreaded(state, [](KernelInputs& in) {
    benchmark::DoNotOptimize(BuildBranchBuffer(in.patterns, in.rates, in.left.data(),
        in.underflowLeft.data(), in.right.data(), in.underflowRight.data(), in.u.data(),
        in.uInv.data(), FactorsOf(in), in.terms, in.buffer.data()));
  });
}

void BM_ThreadedBranchBufferDerivs(benchmark::State& state) {
  RunThreaded(state, [](KernelInputs& in) {
    benchmark::DoNotOptimize(BranchBufferDerivs(
        in.patterns, in.rates, in.buffer.data(), FactorsOf(in), in.terms.patternCounts));
  });
}

// Wall time, not the main thread's CPU time, is what the workers shorten.
void ThreadSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"patterns", "threads"})->UseRealTime();
  for (int patterns : {1000, 10000, 100000})
    for (int threads : {1, 2, 4, 8}) b->Args({patterns, threads});
}

BENCHMARK(BM_ThreadedCombineInternalInternal)->Apply(ThreadSizes);
BENCHMARK(BM_ThreadedCombineInternalTip)->Apply(ThreadSizes);
BENCHMARK(BM_ThreadedCombineTipTip)->Apply(ThreadSizes);
BENCHMARK(BM_ThreadedRootLnLInternal)->Apply(ThreadSizes);
BENCHMARK(BM_ThreadedBranchDerivsTip)->Apply(ThreadSizes);
BENCHMARK(BM_ThreadedBuildBranchBuffer)->Apply(ThreadSizes);
BENCHMARK(BM_ThreadedBranchBufferDerivs)->Apply(ThreadSizes);

// ---- Full-tree evaluation: the 100-taxon simulated alignment on its true tree. ----

// GTR+I+G4 transition matrices of the true model of sim_100x2000 (its .params file), made
// with the numerics routines; the bookkeeping's own model code is not needed for timing.
struct TrueModel {
  const double freqs[4] = {0.31, 0.19, 0.23, 0.27};
  const double exchange[6] = {1.2, 4.1, 0.9, 1.1, 5.3, 1.0};  // AC AG AT CG CT GT
  const double categoryRates[4] = {0.053108, 0.312272, 0.881319, 2.753301};
  const double pinv = 0.25;
  double c[64], lambda[4];

  TrueModel() {
    double q[16] = {}, u[16], uInv[16], work[16], column[4], scale[4], wi[4];
    int pivot[4], interchange[4];
    const int pair[4][4] = {{-1, 0, 1, 2}, {0, -1, 3, 4}, {1, 3, -1, 5}, {2, 4, 5, -1}};
    double mean = 0;
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j)
        if (i != j) {
          q[4 * i + j] = exchange[pair[i][j]] * freqs[j];
          q[4 * i + i] -= q[4 * i + j];
        }
      mean -= freqs[i] * q[4 * i + i];
    }
    for (double& x : q) x /= mean;  // one expected substitution per unit of length
    double *qRows[4], *uRows[4], *uInvRows[4], *workRows[4];
    for (int i = 0; i < 4; ++i) {
      qRows[i] = q + 4 * i;
      uRows[i] = u + 4 * i;
      uInvRows[i] = uInv + 4 * i;
      workRows[i] = work + 4 * i;
    }
    EigenRealGeneral(4, qRows, lambda, wi, uRows, interchange, scale);
    for (int i = 0; i < 16; ++i) work[i] = u[i];
    InvertMatrix(4, workRows, column, pivot, uInvRows);
    ComputeCijk(c, 4, uRows, uInvRows);
  }
  // P for all four categories of a branch, row-major, one matrix after another.
  void Matrices(double length, double* p) const {
    double expWork[4];
    for (int r = 0; r < 4; ++r) {
      double* rows[4] = {p + 16 * r, p + 16 * r + 4, p + 16 * r + 8, p + 16 * r + 12};
      ComputePij(c, lambda, expWork, categoryRates[r] / (1 - pinv), length, 4, rows);
    }
  }
};

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One array per internal node (the root included), filled in post-order the way the
// bookkeeping fills down arrays: combine, counts, rank, rescale when the rank reaches 16.
struct FullTree {
  static constexpr int kRates = 4;
  static constexpr int kRescaleEvery = 16;
  HKYData data;
  std::unique_ptr<Tree> tree;
  TrueModel model;
  int patterns = 0;
  std::vector<std::vector<double>> values, matrices, tipTables;  // by node number
  std::vector<std::vector<int>> underflows;
  std::vector<int> ranks;
  std::vector<std::vector<unsigned char>> masks;
  std::vector<const TreeNode*> postOrder;  // internal nodes, children before parents
  std::vector<double> weights;
  std::vector<int> counts, constantMasks;
  SiteTerms terms;

  bool Load(const std::string& name = "sim_100x2000") {
    const std::string dir = std::string(SHARED_DIR) + "/data/";
    if (!ReadDataFile(dir + name + ".phy", data)) return false;
    data.Summarize();
    data.Compress();
    data.FindConstantPatterns();
    data.MakeTipStrings();
    tree = std::make_unique<Tree>(data, ReadWholeFile(dir + name + ".tree"), false, false);
    patterns = data.NChar();
    const int nodes = tree->numNodesTotal;
    values.resize(nodes);
    underflows.resize(nodes);
    ranks.assign(nodes, 0);
    matrices.resize(nodes);
    tipTables.resize(nodes);
    masks.resize(nodes);
    for (int n = 0; n < nodes; ++n) {
      const TreeNode* node = tree->Node(n);
      if (node->IsTip()) {
        const std::vector<signed char>& codes = data.TipString(n - 1);
        masks[n].resize(patterns);
        if (DecodeTipString(patterns, codes.data(), static_cast<int>(codes.size()),
                masks[n].data()) < 0)
          return false;
        tipTables[n].resize(TipTableSize(kRates));
      } else {
        values[n].resize(patterns * kRates * 4);
        underflows[n].resize(patterns);
      }
      matrices[n].resize(16 * kRates);
    }
    AddPostOrder(tree->root);
    weights.assign(kRates, (1 - model.pinv) / kRates);
    counts = data.Counts();
    for (int p = 0; p <= data.LastConstant(); ++p) constantMasks.push_back(data.ConstantStates(p));
    terms.freqs = model.freqs;
    terms.rateWeights = weights.data();
    terms.patternCounts = counts.data();
    terms.lastConstant = data.LastConstant();
    terms.constantMasks = constantMasks.data();
    terms.pinv = model.pinv;
    return true;
  }
  void AddPostOrder(const TreeNode* node) {
    if (node->IsTip()) return;
    for (const TreeNode* child = node->left; child; child = child->next) AddPostOrder(child);
    postOrder.push_back(node);
  }

  // A change of the model: every transition matrix, tip table and array is recomputed.
  double Evaluate() {
    for (int n = 1; n < tree->numNodesTotal; ++n) {
      const TreeNode* node = tree->Node(n);
      model.Matrices(node->dlen, matrices[n].data());
      if (node->IsTip()) BuildTipTable(kRates, matrices[n].data(), 1.0, tipTables[n].data());
    }
    for (const TreeNode* node : postOrder) {
      // The root's down array joins its first and last child; the middle one is side B.
      if (!Combine(node->nodeNum, node->left, node->LastChild())) return 0;
    }
    const TreeNode* middle = tree->root->left->next;
    const int a = tree->root->nodeNum, b = middle->nodeNum;
    if (middle->IsTip())
      return RootLnLTip(patterns, kRates, values[a].data(), underflows[a].data(),
          masks[b].data(), tipTables[b].data(), terms);
    return RootLnLInternal(patterns, kRates, values[a].data(), underflows[a].data(),
        values[b].data(), matrices[b].data(), underflows[b].data(), terms);
  }
  bool Combine(int to, const TreeNode* x, const TreeNode* y) {
    if (x->IsTip() && !y->IsTip()) std::swap(x, y);
    const int i = x->nodeNum, j = y->nodeNum;
    if (x->IsTip()) {
      CombineTipTip(patterns, kRates, masks[i].data(), tipTables[i].data(), masks[j].data(),
          tipTables[j].data(), values[to].data());
      ZeroUnderflowCounts(patterns, underflows[to].data());
      ranks[to] = 2;
    } else if (y->IsTip()) {
      CombineInternalTip(patterns, kRates, values[i].data(), matrices[i].data(), masks[j].data(),
          tipTables[j].data(), values[to].data());
      CopyUnderflowCounts(patterns, underflows[i].data(), underflows[to].data());
      ranks[to] = ranks[i] + 2;
    } else {
      CombineInternalInternal(patterns, kRates, values[i].data(), matrices[i].data(),
          values[j].data(), matrices[j].data(), values[to].data());
      AddUnderflowCounts(patterns, underflows[i].data(), underflows[j].data(),
          underflows[to].data());
      ranks[to] = ranks[i] + ranks[j] + 2;
    }
    if (ranks[to] < kRescaleEvery) return true;
    ranks[to] = 0;
    return RescalePatterns(patterns, kRates, values[to].data(), underflows[to].data()) == 0;
  }
};

// IQ-TREE 2 and PhyML on the true tree and model (shared/reference/lnl-fixed.tsv).
constexpr double kPeerLnL = -56706.19710680;

void BM_FullTreeEvaluation(benchmark::State& state) {
  static FullTree full;  // the alignment is read once for all repetitions
  static const bool loaded = full.Load();
  if (!loaded) {
    state.SkipWithError("could not read sim_100x2000");
    return;
  }
  double lnL = 0;
  for (auto _ : state) {
    lnL = full.Evaluate();
    benchmark::DoNotOptimize(lnL);
  }
  state.counters["lnL"] = lnL;
  state.counters["diff_to_peers"] = lnL - kPeerLnL;
  state.counters["patterns"] = full.patterns;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(full.postOrder.size()) *
                          full.patterns * FullTree::kRates);
  state.SetLabel(ActiveKernels().name);
}
BENCHMARK(BM_FullTreeEvaluation)->Unit(benchmark::kMicrosecond);

// The same through the program's own scoring: the Model's transition matrices, the pool and
// the lazy evaluation, after a model change made every holder stale. Arguments: the set (0
// sim_100x2000, 1 sim_50x20000, each under its true model), threads, and whether combinations
// run in batches (1) or one call per array (0); the values are the same in every row of a set.
struct ScoredSet {
  const char* name;
  double exchange[5], freqs[4], pinv, alpha, peerLnL;  // peers: shared/reference/lnl-fixed.tsv
};
constexpr ScoredSet kScoredSets[2] = {
    {"sim_100x2000", {1.2, 4.1, 0.9, 1.1, 5.3}, {0.31, 0.19, 0.23, 0.27}, 0.25, 0.6, kPeerLnL},
    {"sim_50x20000", {1.1, 2.9, 0.6, 1.4, 4.8}, {0.33, 0.18, 0.2, 0.29}, 0.2, 0.4,
        -387165.6481471728}};

void BM_ScoreFullTree(benchmark::State& state) {
  const ScoredSet& set = kScoredSets[state.range(0)];
  static FullTree fulls[2];
  static bool loaded[2] = {fulls[0].Load(kScoredSets[0].name), fulls[1].Load(kScoredSets[1].name)};
  FullTree& full = fulls[state.range(0)];
  if (!loaded[state.range(0)]) {
    state.SkipWithError((std::string("could not read ") + set.name).c_str());
    return;
  }
  SetKernelThreadCount(static_cast<int>(state.range(1)));
  const ModelSpecification modelSpec =
      ModelSpecification::FromSettings("fixed", "fixed", "fixed", "gammafixed", 4);
  Model model(modelSpec);
  model.SetRmat(set.exchange);
  model.SetPis(set.freqs);
  model.SetPinv(set.pinv);
  model.SetAlpha(set.alpha);
  const int n = full.data.NTax();
  LikelihoodContext lc;
  CondLikePool& pool = lc.pool;
  pool.Build(n, full.patterns, 4, 1, 3 * (n - 2), 0);
  lc.Prepare(full.data);
  // 0: one call per array, 1: batches, 2: no array stored (the model optimiser's trials).
  const int mode = static_cast<int>(state.range(2));
  lc.SetCombineBatches(mode == 1);
  lc.SetStreamedScores(mode == 2);
  Tree& tree = *full.tree;
  pool.AssignFreshHolders(tree);
  tree.mod = &model;
  for (auto _ : state) {
    pool.MakeAllHoldersStale(tree);
    if (mode != 2 || !ScoreWithoutArrays(lc, tree)) Score(lc, tree, 0);
    pool.ClearTempReservations(tree);
  }
  state.counters["lnL"] = tree.lnL;
  state.counters["diff_to_peers"] = tree.lnL - set.peerLnL;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n - 2) * full.patterns * 4);
  state.SetLabel(ActiveKernels().name);
  pool.ReturnAllHolders(tree);
  SetKernelThreadCount(1);
}
BENCHMARK(BM_ScoreFullTree)
    ->ArgNames({"set", "threads", "mode"})
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}, {0, 1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
