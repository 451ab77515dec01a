// The data step once per run (read, classify, compress) and the bootstrap's weight redraw
// once per replicate, on the largest shared alignments.
//
//   build-*/bench/ormel_data_bench --benchmark_repetitions=10
//   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>

#include "data/DataReader.h"
#include "data/HKYData.h"
#include "util/RandomSource.h"

namespace {

const char* kFiles[] = {"sim_50x20000.phy", "sim_1000x2000.phy"};

std::string SharedFile(int index) { return std::string(SHARED_DIR "/data/") + kFiles[index]; }

// Everything ReadData does except printing and writing the compressed copy.
void ReadAndCompress(HKYData& data, const std::string& path) {
  ReadDataFile(path, data);
  data.Summarize();
  data.Compress();
  data.FindConstantPatterns();
}

void BM_ReadAndCompress(benchmark::State& state) {
  const std::string path = SharedFile(static_cast<int>(state.range(0)));
  state.SetLabel(kFiles[state.range(0)]);
  long long cells = 0;
  for (auto _ : state) {
    HKYData data;
    ReadAndCompress(data, path);
    cells = static_cast<long long>(data.NTax()) * data.OrigNChar();
    benchmark::DoNotOptimize(data.NChar());
  }
  state.SetItemsProcessed(state.iterations() * cells);
}
BENCHMARK(BM_ReadAndCompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ResampleWeights(benchmark::State& state) {
  HKYData data;
  ReadAndCompress(data, SharedFile(static_cast<int>(state.range(0))));
  data.SaveWeights();
  state.SetLabel(kFiles[state.range(0)]);
  RandomSource random;
  random.SetSeed(1);
  for (auto _ : state) {
    data.ResampleWeights(random);
    benchmark::DoNotOptimize(data.Count(0));
  }
  state.SetItemsProcessed(state.iterations() * data.TotalNChar());  // draws
}
BENCHMARK(BM_ResampleWeights)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
