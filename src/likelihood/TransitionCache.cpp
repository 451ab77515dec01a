#include "likelihood/TransitionCache.h"

#include <cstring>

#include "likelihood/Kernels.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"

namespace {

uint64_t BitsOf(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

}  // namespace

void TransitionCache::Reset(int numRatesArg) {
  numRates = numRatesArg;
  keySize = 14 + numRates;
  pmatSize = static_cast<size_t>(16 * numRates);
  tableSize = static_cast<size_t>(TipTableSize(numRates));
  const size_t slots = kNumSlots + 1;
  keys.assign(slots * static_cast<size_t>(keySize), 0.0);
  pmats.assign(slots * pmatSize, 0.0);
  tipTables.assign(slots * tableSize, 0.0);
  filled.assign(slots, 0);
  hasTipTable.assign(slots, 0);
  probe.assign(static_cast<size_t>(keySize), 0.0);
  hits = misses = 0;
}

int TransitionCache::Find(Model& model, double length, int keep) {
  const ModelSpecification& spec = ModelSpecification::Instance();
  double* k = probe.data();
  k[0] = length;
  k[1] = model.Nst();
  k[2] = (spec.includeInvariantSites ? 1 : 0) + (spec.flexRates ? 2 : 0) +
         (spec.equalStateFreqs ? 4 : 0);
  for (int s = 0; s < 4; ++s) k[3 + s] = model.StateFreq(s);
  for (int i = 0; i < 6; ++i) k[7 + i] = model.Rate(i);
  k[13] = model.PropInvar();
  for (int r = 0; r < numRates; ++r) k[14 + r] = model.RateMults()[r];
  const size_t keyBytes = static_cast<size_t>(keySize) * sizeof(double);

  // The length decides most of the slot; one model value spreads the individuals' models.
  uint64_t h = BitsOf(length) * 0x9E3779B97F4A7C15ULL;
  h ^= BitsOf(k[14 + numRates - 1]) * 0xC2B2AE3D27D4EB4FULL;
  int slot = static_cast<int>((h ^ (h >> 29)) % kNumSlots);
  double* stored = &keys[static_cast<size_t>(slot) * keySize];
  if (filled[slot] && std::memcmp(stored, k, keyBytes) == 0) {
    ++hits;
    return slot;
  }
  if (slot == keep) {
    slot = kNumSlots;
    stored = &keys[static_cast<size_t>(slot) * keySize];
  }
  ++misses;
  filled[slot] = 0;
  std::memcpy(stored, k, keyBytes);
  model.CalcPmat(length, &pmats[static_cast<size_t>(slot) * pmatSize]);
  filled[slot] = 1;
  hasTipTable[slot] = 0;
  return slot;
}

const double* TransitionCache::TipTable(int slot) {
  double* table = &tipTables[static_cast<size_t>(slot) * tableSize];
  if (!hasTipTable[slot]) {
    BuildTipTable(numRates, Pmats(slot), 1.0, table);
    hasTipTable[slot] = 1;
  }
  return table;
}
