// Parsimony stepwise-addition starting trees on real and simulated alignments of the shared
// data, up to 1441 taxa; the random stepwise tree beside it for scale. An alignment that is
// not there is skipped with a message.
//
//   ormel_stepwise_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "data/DataReader.h"
#include "data/HKYData.h"
#include "tree/Bipartition.h"
#include "tree/Constraint.h"
#include "tree/StepwiseAddition.h"
#include "tree/Tree.h"
#include "util/RandomSource.h"

namespace {

const char* kFiles[] = {
    "sceloporus", "beast_batrabv", "sim_500x1000", "sim_1000x2000", "beast_flu1441"};

// Read and compressed once per alignment, as a run has it when the starting tree is made.
std::unique_ptr<HKYData> Load(int index) {
  const std::string path = std::string(SHARED_DIR "/data/") + kFiles[index] + ".phy";
  if (!std::ifstream(path)) return nullptr;
  auto data = std::make_unique<HKYData>();
  ReadDataFile(path, *data);
  data->Summarize();
  data->Compress();
  data->FindConstantPatterns();
  data->MakeTipStrings();
  return data;
}

void BM_StepwiseTree(benchmark::State& state) {
  const auto data = Load(static_cast<int>(state.range(0)));
  if (data == nullptr) {
    state.SkipWithError("alignment not found in the shared data");
    return;
  }
  RandomSource random;
  random.SetSeed(1);
  const ConstraintList none;
  int64_t steps = 0;
  for (auto _ : state) {
    Tree tree(*data);
    steps = BuildStepwiseTree(tree, random, none);
    benchmark::DoNotOptimize(steps);
  }
  state.SetLabel(std::string(kFiles[state.range(0)]) + " " + std::to_string(data->NTax()) +
                 " taxa " + std::to_string(data->NChar()) + " patterns, " + std::to_string(steps) +
                 " steps");
}
BENCHMARK(BM_StepwiseTree)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_RandomTree(benchmark::State& state) {
  const auto data = Load(static_cast<int>(state.range(0)));
  if (data == nullptr) {
    state.SkipWithError("alignment not found in the shared data");
    return;
  }
  RandomSource random;
  random.SetSeed(1);
  const ConstraintList none;
  for (auto _ : state) {
    Tree tree(*data);
    tree.BuildRandomTree(random, none);
    benchmark::DoNotOptimize(tree.root);
  }
  state.SetLabel(kFiles[state.range(0)]);
}
BENCHMARK(BM_RandomTree)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
