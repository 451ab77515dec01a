#include "likelihood/TransitionCache.h"

#include <algorithm>
#include <cstring>

#include "likelihood/Kernels.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"

namespace {

// Enough for the branch lengths one generation's combines read; the derivative tables, three
// times the size, are needed for the tips' branches only. A small tree has fewer lengths to
// keep: four slots per branch (or per tip) hold a population's lengths with room to spare,
// and a smaller cache costs less memory (at four taxa, a fifth of the heap was caches).
constexpr int kTransitionSlots = 64;
constexpr int kDerivativeSlots = 32;
constexpr int kMinSlots = 8;
constexpr int kSlotsPerLength = 4;

int SlotsFor(int largest, int lengths) {
  if (lengths <= 0) return largest;
  return std::max(kMinSlots, std::min(largest, kSlotsPerLength * lengths));
}

uint64_t BitsOf(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

}  // namespace

void TransitionCache::Reset(int numRatesArg, Kind kindArg, int numTaxa) {
  kind = kindArg;
  numRates = numRatesArg;
  const int branches = numTaxa > 0 ? std::max(1, 2 * numTaxa - 3) : 0;
  numSlots = kind == Kind::kTransitions ? SlotsFor(kTransitionSlots, branches)
                                        : SlotsFor(kDerivativeSlots, numTaxa);
  keySize = 14 + numRates;
  pmatSize = static_cast<std::size_t>(16 * numRates);
  tableSize = static_cast<std::size_t>(TipTableSize(numRates));
  const std::size_t slots = static_cast<std::size_t>(numSlots) + 1;
  keys.assign(slots * static_cast<std::size_t>(keySize), 0.0);
  if (kind == Kind::kTransitions) {
    pmats.assign(slots * pmatSize, 0.0);
    tipTables.assign(slots * tableSize, 0.0);
  } else {
    pmats.assign(3 * pmatSize, 0.0);
    tipTables.assign(slots * 3 * tableSize, 0.0);
  }
  filled.assign(slots, 0);
  hasTipTable.assign(slots, 0);
  probe.assign(static_cast<std::size_t>(keySize), 0.0);
  hits = misses = 0;
}

int TransitionCache::Find(Model& model, double length, int keep) {
  const ModelSpecification& settings = model.Settings();
  double* k = probe.data();
  k[0] = length;
  k[1] = model.Nst();
  k[2] = (settings.includeInvariantSites ? 1 : 0) + (settings.flexRates ? 2 : 0) +
         (settings.equalStateFreqs ? 4 : 0);
  for (int s = 0; s < 4; ++s) k[3 + s] = model.StateFreq(s);
  for (int i = 0; i < 6; ++i) k[7 + i] = model.Rate(i);
  k[13] = model.PropInvar();
  for (int r = 0; r < numRates; ++r) k[14 + r] = model.RateMults()[r];
  const std::size_t keyBytes = static_cast<std::size_t>(keySize) * sizeof(double);

  // With fewer than six rates the derivatives read a blenMultiplier whose last bits depend on
  // whether the model's closed form or its eigen system ran last, not on its values alone:
  // those are formed every time, in the spare slot.
  if (kind == Kind::kDerivativeTables && model.Nst() != 6) {
    ++misses;
    filled[numSlots] = 0;
    Form(model, length, numSlots);
    return numSlots;
  }
  // The length decides most of the slot; one model value spreads the individuals' models.
  uint64_t h = BitsOf(length) * 0x9E3779B97F4A7C15ULL;
  h ^= BitsOf(k[14 + numRates - 1]) * 0xC2B2AE3D27D4EB4FULL;
  int slot = static_cast<int>((h ^ (h >> 29)) % static_cast<uint64_t>(numSlots));
  double* stored = &keys[static_cast<std::size_t>(slot) * keySize];
  if (filled[slot] && std::memcmp(stored, k, keyBytes) == 0) {
    ++hits;
    return slot;
  }
  if (slot == keep) {
    slot = numSlots;
    stored = &keys[static_cast<std::size_t>(slot) * keySize];
  }
  ++misses;
  filled[slot] = 0;
  std::memcpy(stored, k, keyBytes);
  Form(model, length, slot);
  filled[slot] = 1;
  return slot;
}

void TransitionCache::Form(Model& model, double length, int slot) {
  if (kind == Kind::kTransitions) {
    model.CalcPmat(length, &pmats[static_cast<std::size_t>(slot) * pmatSize]);
    hasTipTable[slot] = 0;
    return;
  }
  // The derivative tables have 0 for the all-bases set: a missing base contributes a
  // constant 1, whose derivatives vanish.
  double* p = pmats.data();
  model.CalcDerivatives(length, p, p + pmatSize, p + 2 * pmatSize);
  for (int order = 0; order < 3; ++order)
    BuildTipTable(numRates, p + static_cast<std::size_t>(order) * pmatSize, order == 0 ? 1.0 : 0.0,
        &tipTables[(static_cast<std::size_t>(slot) * 3 + static_cast<std::size_t>(order)) *
                   tableSize]);
}

const double* TransitionCache::TipTable(int slot) {
  double* table = &tipTables[static_cast<std::size_t>(slot) * tableSize];
  if (!hasTipTable[slot]) {
    BuildTipTable(numRates, Pmats(slot), 1.0, table);
    hasTipTable[slot] = 1;
  }
  return table;
}
