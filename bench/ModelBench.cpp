// Cost of the transition matrices the likelihood asks for once per recomputed branch, and of
// the eigen decomposition that follows every rate or frequency change.
#include <benchmark/benchmark.h>

#include <vector>

#include "model/Model.h"
#include "model/ModelSpecification.h"

namespace {

// The settings of a GTR+G model, categories from the benchmark's argument.
ModelSpecification SpecifyGtr(int categories, const char* matrix) {
  return ModelSpecification::FromSettings(
      "estimate", matrix, "none", categories > 1 ? "gamma" : "none", categories);
}

void SetValues(Model& model) {
  const double rates[5] = {1.3, 4.2, 0.7, 1.1, 5.5}, hkyRates[5] = {1, 4.2, 1, 1, 4.2};
  const double freqs[3] = {0.3, 0.2, 0.15};
  model.SetRmat(model.Nst() == 6 ? rates : hkyRates);
  model.SetPis(freqs);
  if (model.NRateCats() > 1) model.SetAlpha(0.7);
}

void BM_CalcPmatSixRate(benchmark::State& state) {
  const int categories = static_cast<int>(state.range(0));
  Model model(SpecifyGtr(categories, "6rate"));
  SetValues(model);
  std::vector<double> p(16 * categories);
  model.CalcPmat(0.1, p.data());  // the eigen system once, outside the timed loop
  double b = 0.01;
  for (auto _ : state) {
    model.CalcPmat(b, p.data());
    benchmark::DoNotOptimize(p.data());
    b = b < 1.0 ? b * 1.1 : 0.01;  // varying lengths, as along a tree
  }
  state.SetItemsProcessed(state.iterations() * categories);
}
BENCHMARK(BM_CalcPmatSixRate)->Arg(1)->Arg(4)->Arg(8);

void BM_CalcPmatTwoRate(benchmark::State& state) {
  const int categories = static_cast<int>(state.range(0));
  Model model(SpecifyGtr(categories, "2rate"));
  SetValues(model);
  std::vector<double> p(16 * categories);
  double b = 0.01;
  for (auto _ : state) {
    model.CalcPmat(b, p.data());
    benchmark::DoNotOptimize(p.data());
    b = b < 1.0 ? b * 1.1 : 0.01;
  }
  state.SetItemsProcessed(state.iterations() * categories);
}
BENCHMARK(BM_CalcPmatTwoRate)->Arg(4);

void BM_CalcDerivatives(benchmark::State& state) {
  const int categories = static_cast<int>(state.range(0));
  Model model(SpecifyGtr(categories, "6rate"));
  SetValues(model);
  std::vector<double> p(16 * categories), d1(p.size()), d2(p.size());
  model.CalcDerivatives(0.1, p.data(), d1.data(), d2.data());
  double b = 0.01;
  for (auto _ : state) {
    model.CalcDerivatives(b, p.data(), d1.data(), d2.data());
    benchmark::DoNotOptimize(d2.data());
    b = b < 1.0 ? b * 1.1 : 0.01;
  }
  state.SetItemsProcessed(state.iterations() * categories);
}
BENCHMARK(BM_CalcDerivatives)->Arg(4);

// A rate mutation followed by the first matrices: what every model mutation costs.
void BM_UpdateEigenAndCalcPmat(benchmark::State& state) {
  Model model(SpecifyGtr(4, "6rate"));
  SetValues(model);
  std::vector<double> p(16 * 4);
  const double rates[2][5] = {{1.3, 4.2, 0.7, 1.1, 5.5}, {1.4, 4.1, 0.7, 1.0, 5.6}};
  int which = 0;
  for (auto _ : state) {
    model.SetRmat(rates[which ^= 1]);
    model.CalcPmat(0.1, p.data());
    benchmark::DoNotOptimize(p.data());
  }
}
BENCHMARK(BM_UpdateEigenAndCalcPmat);

}  // namespace

BENCHMARK_MAIN();
