/*
 * Checks that cached transition matrices and tip tables equal, bit for bit, the ones computed
 * apart from the cache, whether a lookup hits or misses. The cache is first reset for four rate
 * categories; Find then takes a model and a branch length and returns a slot, through which the
 * arrays are read. The hit count tells a reused entry from a recomputed one. Further tests cover
 * the number of slots and the promise that one slot can be held while another is looked up.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "likelihood/Kernels.h"
#include "likelihood/TransitionCache.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"

namespace {

// One 4 by 4 matrix for each of four rate categories. CalcPmat gets a bare pointer, so the buffer
// must have its full size beforehand.
std::vector<double> Computed(Model& model, double length) {
  std::vector<double> p(16 * 4);
  model.CalcPmat(length, p.data());
  return p;
}

// Copies the values out, so a later Find that refills the slot cannot change what was read.
std::vector<double> Cached(TransitionCache& cache, int slot) {
  return std::vector<double>(cache.Pmats(slot), cache.Pmats(slot) + 16 * 4);
}

class TransitionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { cache.Reset(4); }
  ModelSpecification modelSpec;
  TransitionCache cache;
};

TEST_F(TransitionCacheTest, AnUnchangedBranchIsAHitWithTheModelsOwnMatrices) {
  Model model(modelSpec);
  // The -1 names no slot to keep; the eviction test passes a real slot here.
  const int slot = cache.Find(model, 0.1, -1);
  EXPECT_EQ(Cached(cache, slot), Computed(model, 0.1));
  EXPECT_EQ(cache.Find(model, 0.1, -1), slot);
  EXPECT_EQ(cache.Hits(), 1);
  // Another Model with the same values shares the entry: its matrices are the same bits.
  Model same(modelSpec);
  EXPECT_EQ(cache.Find(same, 0.1, -1), slot);
  EXPECT_EQ(cache.Hits(), 2);

  std::vector<double> table(TipTableSize(4));
  BuildTipTable(4, Computed(model, 0.1).data(), 1.0, table.data());
  EXPECT_EQ(std::vector<double>(cache.TipTable(slot), cache.TipTable(slot) + table.size()), table);
}

// Each change of what the matrices depend on must miss and give the changed model's matrices.
struct ChangeCase {
  const char* name;
  // The length comes by reference beside the model because it is a separate argument of Find.
  std::function<void(Model&, double&)> change;
};
void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }
class TransitionCacheChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(TransitionCacheChange, MissesAndGivesTheNewMatrices) {
  TransitionCache cache;
  cache.Reset(4);
  Model model{ModelSpecification()};
  double length = 0.1;
  // Taken before the change, so that the last check proves the change really alters the matrices.
  const std::vector<double> before = Computed(model, length);
  cache.Find(model, length, -1);
  GetParam().change(model, length);
  const int slot = cache.Find(model, length, -1);
  // Neither lookup may hit: the first meets an empty cache, the second a changed model or length.
  EXPECT_EQ(cache.Hits(), 0);
  EXPECT_EQ(Cached(cache, slot), Computed(model, length));
  EXPECT_NE(Cached(cache, slot), before);
}

// The new length differs from 0.1 by only 1e-10, so a lookup that compared rounded lengths would
// fail here.
INSTANTIATE_TEST_SUITE_P(Values, TransitionCacheChange,
    ::testing::Values(ChangeCase{"length", [](Model&, double& b) { b = 0.1000000001; }},
        ChangeCase{"alpha", [](Model& m, double&) { m.SetAlpha(0.7); }},
        ChangeCase{"pinv", [](Model& m, double&) { m.SetPinv(0.3); }},
        ChangeCase{"rates",
            [](Model& m, double&) {
              const double rates[5] = {1, 4, 1, 1, 4.5};
              m.SetRmat(rates);
            }},
        ChangeCase{"freqs",
            [](Model& m, double&) {
              const double freqs[3] = {0.3, 0.2, 0.2};
              m.SetPis(freqs);
            }}),
    [](const auto& row) { return std::string(row.param.name); });

// Small trees get small caches; the smallest still keeps the first side of a combine.
TEST_F(TransitionCacheTest, TheSecondSideNeverEvictsTheFirst) {
  using Kind = TransitionCache::Kind;
  for (int taxa : {0, 200, 4, 1}) {
    cache.Reset(4, Kind::kTransitions, taxa);
    Model model(modelSpec);
    const int first = cache.Find(model, 0.1, -1);
    const std::vector<double> kept = Computed(model, 0.1);
    // Far more lengths than slots: some share the first one's slot.
    for (int i = 1; i <= 500; ++i) {
      // Lengths from 0.101 to 0.6 pass through at most 64 slots, so many must replace one another
      // while the first stays.
      const double length = 0.1 + 0.001 * i;
      const int second = cache.Find(model, length, first);
      EXPECT_EQ(Cached(cache, second), Computed(model, length)) << taxa << ' ' << i;
      ASSERT_EQ(Cached(cache, first), kept) << taxa << ' ' << i;
    }
  }
  // For 9 and 4 taxa the counts equal four times the 2n - 3 branches of an unrooted tree: 4 * 15 =
  // 60 and 4 * 5 = 20. Large trees stop at 64, as does a count of 0, and one taxon still gets 8.
  const std::pair<int, int> slots[] = {{0, 64}, {200, 64}, {9, 60}, {4, 20}, {1, 8}};
  for (const auto& [taxa, expected] : slots) {
    cache.Reset(4, Kind::kTransitions, taxa);
    EXPECT_EQ(cache.NumSlots(), expected) << taxa;
  }
  const std::pair<int, int> derivativeSlots[] = {{0, 32}, {9, 32}, {4, 16}, {1, 8}};
  for (const auto& [taxa, expected] : derivativeSlots) {
    cache.Reset(4, Kind::kDerivativeTables, taxa);
    EXPECT_EQ(cache.NumSlots(), expected) << taxa;
  }
}

TEST_F(TransitionCacheTest, DerivativeTablesAreThoseOfTheModelsDerivatives) {
  for (const char* rates : {"6rate", "2rate"}) {
    modelSpec.SetRateMatrix(rates);
    // Reset must also clear the hit count, or the hit of the first model would be counted for the
    // second.
    cache.Reset(4, TransitionCache::Kind::kDerivativeTables);
    Model model(modelSpec);
    std::vector<double> p[3], tables[3];
    // Order 0 is the matrices themselves, 1 and 2 their first and second derivatives.
    for (int order = 0; order < 3; ++order) {
      p[order].assign(16 * 4, 0.0);
      tables[order].assign(TipTableSize(4), 0.0);
    }
    model.CalcDerivatives(0.2, p[0].data(), p[1].data(), p[2].data());
    for (int order = 0; order < 3; ++order)
      BuildTipTable(4, p[order].data(), order == 0 ? 1.0 : 0.0, tables[order].data());
    for (int repeat = 0; repeat < 2; ++repeat) {
      const int slot = cache.Find(model, 0.2, -1);
      for (int order = 0; order < 3; ++order) {
        const double* got = cache.DerivativeTable(slot, order);
        EXPECT_EQ(std::vector<double>(got, got + TipTableSize(4)), tables[order])
            << rates << ' ' << order;
      }
    }
    // Six rates find the second lookup; fewer form the tables every time (see the header).
    EXPECT_EQ(cache.Hits(), std::string(rates) == "6rate" ? 1 : 0) << rates;
  }
}

}  // namespace
