// Branch-length optimisation on the 100-taxon simulated set with its true tree and model:
// one pass over every branch at precision 0.01, from the true lengths (a tree near its
// optimum, as late in a search) and from every length at 0.05 (a fresh starting tree), with
// the arrays computed per pass and the Newton steps taken.
//
//   ormel_brlen_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/DataReader.h"
#include "data/HKYData.h"
#include "likelihood/BranchOptimizer.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Evaluation.h"
#include "likelihood/LikelihoodContext.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"
#include "tree/Bipartition.h"
#include "tree/Tree.h"

namespace {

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
    double rates[6] = {1, 1, 1, 1, 1, 1}, freqs[4] = {0.25, 0.25, 0.25, 0.25}, alpha = 0.5,
           pinv = 0;
    while (std::getline(params, line)) {
      std::istringstream words(line);
      std::string key, equals;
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
    lc.pool.Build(n, data->NChar(), 4, 1, 3 * (n - 2), 0);
    lc.Prepare(*data);
    tree = std::make_unique<Tree>(
        *data, Compact(std::string(SHARED_DIR) + "/data/" + name + ".tree"), false, false);
    lc.pool.AssignFreshHolders(*tree);
    tree->mod = model.get();
  }
  ~Setting() {
    lc.pool.ReturnAllHolders(*tree);
    lc.pool.Clear();
  }

  std::unique_ptr<HKYData> data;
  LikelihoodContext lc;
  std::unique_ptr<Model> model;
  std::unique_ptr<Tree> tree;
};

// Each pass starts from the same lengths, scored, so that every pass does the same work.
void BM_OptimizeAllBranches(benchmark::State& state, const char* name, bool fromDefaultLengths) {
  Setting s(name);
  std::vector<double> start(static_cast<size_t>(s.tree->numNodesTotal), 0.05);
  if (!fromDefaultLengths)
    for (int i = 1; i < s.tree->numNodesTotal; ++i)
      start[static_cast<size_t>(i)] = s.tree->Node(i)->dlen;
  int64_t arrays = 0, steps = 0;
  double gain = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 1; i < s.tree->numNodesTotal; ++i)
      s.tree->Node(i)->dlen = start[static_cast<size_t>(i)];
    s.lc.pool.MakeAllHoldersStale(*s.tree);
    Score(s.lc, *s.tree, 0);
    s.lc.counts.claCalcs = 0;
    s.lc.counts.newtonSteps = 0;
    state.ResumeTiming();
    gain = OptimizeAllBranches(s.lc, *s.tree, 0.01);
    benchmark::DoNotOptimize(gain);
    arrays += s.lc.counts.claCalcs;
    steps += s.lc.counts.newtonSteps;
  }
  const double passes = static_cast<double>(state.iterations());
  state.counters["arrays_per_pass"] = static_cast<double>(arrays) / passes;
  state.counters["newton_steps_per_pass"] = static_cast<double>(steps) / passes;
  state.counters["branches"] = s.tree->numNodesTotal - 1;
  state.counters["gain"] = gain;
}

BENCHMARK_CAPTURE(BM_OptimizeAllBranches, sim_100x2000_true_lengths, "sim_100x2000", false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OptimizeAllBranches, sim_100x2000_lengths_0_05, "sim_100x2000", true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
