// Scoring whole trees through the pool: the cost of a score from nothing (every array
// computed) and of a rescore after one branch changed (only the path to the root).
//
//   ormel_evaluation_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "data/DataReader.h"
#include "data/HKYData.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Evaluation.h"
#include "likelihood/LikelihoodContext.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"
#include "tree/Bipartition.h"
#include "tree/Tree.h"
#include "util/RandomSource.h"

namespace {

// Drops every character up to and including the space, so line breaks inside a tree file vanish
// too. A file that cannot be opened gives an empty string, not an error.
std::string Compact(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string out;
  for (char c : text.str())
    if (c > ' ') out += c;
  return out;
}

// A simulated set with its true tree under GTR+I+G4 with its true values.
struct Setting {
  // The order matters: the pool is sized from the pattern count, so the data must be compressed
  // first, and the tree must exist before holders are assigned to it.
  explicit Setting(const std::string& name) {
    data = std::make_unique<HKYData>();
    ReadDataFile(std::string(SHARED_DIR) + "/data/" + name + ".phy", *data);
    data->Summarize();
    data->Compress();
    data->FindConstantPatterns();
    data->MakeTipStrings();
    const ModelSpecification modelSpec =
        ModelSpecification::FromSettings("fixed", "fixed", "fixed", "gammafixed", 4);
    model = std::make_unique<Model>(modelSpec);
    std::ifstream params(std::string(SHARED_DIR) + "/data/" + name + ".params");
    std::string line;
    // These values stand for any key the .params file lacks, and for all of them if the file does
    // not open.
    double rates[6] = {1, 1, 1, 1, 1, 1}, freqs[4] = {0.25, 0.25, 0.25, 0.25}, alpha = 0.5, pinv = 0;
    while (std::getline(params, line)) {
      std::istringstream words(line);
      std::string key, equals;
      // The second word, the equals sign, is read only to step over it, leaving the stream at the
      // first number.
      words >> key >> equals;
      if (key == "gtr_exchangeabilities_AC_AG_AT_CG_CT_GT")
        for (double& r : rates) words >> r;
      else if (key == "base_frequencies_A_C_G_T")
        for (double& f : freqs) words >> f;
      else if (key == "gamma_shape_alpha")
        words >> alpha;
      else if (key == "proportion_invariable")
        words >> pinv;
    }
    model->SetRmat(rates);
    model->SetPis(freqs);
    model->SetPinv(pinv);
    model->SetAlpha(alpha);
    const int n = data->NTax();
    // For 100 taxa the fifth argument is 3 * 98 = 294.
    lc.pool.Build(n, data->NChar(), 4, 1, 3 * (n - 2), 0);
    lc.Prepare(*data);
    tree = std::make_unique<Tree>(*data, Compact(std::string(SHARED_DIR) + "/data/" + name + ".tree"), false, false);
    lc.pool.AssignFreshHolders(*tree);
    tree->mod = model.get();
  }
  // Runs before any member is destroyed, so the tree still exists while its holders go back to the
  // pool, which is cleared only afterwards.
  ~Setting() {
    lc.pool.ReturnAllHolders(*tree);
    lc.pool.Clear();
  }

  std::unique_ptr<HKYData> data;
  LikelihoodContext lc;
  std::unique_ptr<Model> model;
  // Declared last and so destroyed first, while the model that its raw mod pointer refers to is
  // still alive.
  std::unique_ptr<Tree> tree;
};

void BM_ScoreFromNothing(benchmark::State& state, const char* name) {
  Setting s(name);
  for (auto _ : state) {
    // Inside the timed loop, so the marking is part of the measured time; without it later passes
    // would find the arrays already computed.
    s.lc.pool.MakeAllHoldersStale(*s.tree);
    Score(s.lc, *s.tree, 0);
    benchmark::DoNotOptimize(s.tree->lnL);
  }
  // An unrooted binary tree of n tips has n - 2 internal nodes, so 100 taxa count as 98 items per
  // score.
  state.SetItemsProcessed(state.iterations() * (s.data->NTax() - 2));
  state.counters["patterns"] = s.data->NChar();
}

void BM_RescoreAfterOneBranch(benchmark::State& state, const char* name) {
  Setting s(name);
  // Fills the arrays before timing, so that the first pass is also a partial rescore.
  Score(s.lc, *s.tree, 0);
  RandomSource random;
  // A fixed seed gives every run the same sequence of branches.
  random.SetSeed(7);
  for (auto _ : state) {
    TreeNode* node = s.tree->Node(1 + random.UniformInt(s.tree->numNodesTotal - 1));
    // No length is altered; marking arrays stale from this node is enough to cause the
    // recomputation being timed.
    s.lc.pool.SweepStaleness(*s.tree, node, nullptr);
    Score(s.lc, *s.tree, 0);
    benchmark::DoNotOptimize(s.tree->lnL);
  }
}

BENCHMARK_CAPTURE(BM_ScoreFromNothing, sim_100x2000, "sim_100x2000")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScoreFromNothing, sim_500x1000, "sim_500x1000")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RescoreAfterOneBranch, sim_100x2000, "sim_100x2000")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RescoreAfterOneBranch, sim_500x1000, "sim_500x1000")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
