// The cost of the run report: the whole page of a run of N taxa (a random tree with supports,
// a search trace at its full size of points and two replicates), against the search it ends.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "report/RunReport.h"

namespace {

// A random rooted tree of `taxa` tips, built by joining random pairs: deep and shallow parts
// as real trees have them.
std::string RandomTree(int taxa, std::mt19937& random) {
  std::uniform_real_distribution<double> length(0.001, 0.2), support(0, 100);
  std::vector<std::string> parts;
  for (int t = 1; t <= taxa; ++t)
    parts.push_back("taxon_" + std::to_string(t) + ":" + std::to_string(length(random)));
  while (parts.size() > 3) {
    std::uniform_int_distribution<size_t> pick(0, parts.size() - 1);
    const size_t a = pick(random);
    std::string joined = parts[a];
    parts.erase(parts.begin() + static_cast<long>(a));
    const size_t b = std::uniform_int_distribution<size_t>(0, parts.size() - 1)(random);
    joined = "(" + joined + "," + parts[b] + ")" +
             std::to_string(static_cast<int>(support(random))) + ":" +
             std::to_string(length(random));
    parts[b] = joined;
  }
  return "(" + parts[0] + "," + parts[1] + "," + parts[2] + ");";
}

RunReportInput Input(int taxa) {
  std::mt19937 random(1);
  RunReportInput in;
  in.taxa = taxa;
  in.scoresValid = true;
  in.tree = RandomTree(taxa, random);
  in.supportsShown = true;
  in.supportMeasure = "bootstrap proportion";
  in.bootstrapReplicates = 100;
  in.modelShown = true;
  in.model.categoryRates = {0.1, 0.5, 1, 2.4};
  in.model.categoryShares = {0.25, 0.25, 0.25, 0.25};
  for (int r = 1; r <= 2; ++r) {
    in.replicates.push_back({r, r, -1000.0 * taxa, 0, 100000, 1000});
    in.trace.BeginReplicate(r);
    for (int g = 0; g < 100000; ++g) {
      in.trace.AddScore(g, -1000.0 * taxa + g);
      if (g % 500 == 0) in.trace.AddPrecision(g, 0.5 - g * 1e-6);
      if (g % 100 == 0) in.trace.AddShares(g, {0, 0, 0.8, 0.05, 0.15, 0.1, 0.3, 0.6});
    }
  }
  return in;
}

void BM_RunReportHtml(benchmark::State& state) {
  const RunReportInput in = Input(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string html = RunReportHtml(in);
    bytes = html.size();
    benchmark::DoNotOptimize(html.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RunReportHtml)->Arg(12)->Arg(123)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
