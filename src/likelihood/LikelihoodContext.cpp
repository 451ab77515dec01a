#include "likelihood/LikelihoodContext.h"

#include <algorithm>

#include "data/HKYData.h"
#include "likelihood/KernelThreads.h"
#include "likelihood/Kernels.h"

namespace {

// Blocks of patterns from which whole-tree scores store no arrays: below, a tree's arrays
// stay in the core's caches anyway.
constexpr int kStreamMinBlocks = 2;

}  // namespace

void LikelihoodContext::Prepare(const HKYData& source) {
  data = &source;
  numPatterns = source.NChar();
  numRates = pool.NumRates();
  tips.Decode(source);
  ProcessKernelThreads().Reserve(numPatterns);
  evaluation.transitions.Reset(numRates, TransitionCache::Kind::kTransitions, source.NTax());
  // Batches pay where several threads share the cache and the memory bus. On one thread the
  // prefetchers keep up with one call per array (a full score of sim_50x20000 took as long
  // either way), and the batch's copies would cost memory for nothing.
  SetCombineBatches(NumPatternBlocks(numPatterns) > 1 && ProcessKernelThreads().NumThreads() > 1);
  SetStreamedScores(NumPatternBlocks(numPatterns) >= kStreamMinBlocks);
  branch.branchBuffer.assign(static_cast<size_t>(BranchBufferSize(numPatterns, numRates)), 0.0);
  for (std::vector<double>& factors : branch.eigenFactors)
    factors.assign(static_cast<size_t>(4 * numRates), 0.0);
  branch.derivativeTables.Reset(numRates, TransitionCache::Kind::kDerivativeTables, source.NTax());
  const size_t numNodes = 2 * static_cast<size_t>(source.NTax()) - 2;
  branch.marks.assign(numNodes, 0);
  branch.revisit.clear();
  branch.revisit.reserve(numNodes);
}

void LikelihoodContext::SetCombineBatches(bool enabled) {
  pending.enabled = enabled;
  pending.Clear();
  if (!enabled) {
    std::vector<CombineStep>().swap(pending.steps);
    std::vector<int>().swap(pending.holders);
    std::vector<double>().swap(pending.tables);
    return;
  }
  pending.steps.reserve(PendingCombines::kPendingSteps);
  pending.holders.reserve(PendingCombines::kPendingSteps);
  // Room for at least one step of two tips whatever the number of categories.
  pending.tables.resize(
      std::max(PendingCombines::kTableDoubles, 2 * static_cast<size_t>(TipTableSize(numRates))));
}

void LikelihoodContext::SetStreamedScores(bool enabled) {
  StreamScratch& s = stream;
  s = StreamScratch();
  if (!enabled || data == nullptr) return;
  const int numTaxa = data->NTax();
  // A subtree's arrays are computed larger child first, so a tree of n taxa holds at most
  // about log2(n) arrays at once below the root, and the root two or three more.
  int depth = 0;
  while ((1 << depth) < numTaxa) ++depth;
  s.enabled = true;
  s.maxSlots = depth + 4;
  const size_t slots =
      static_cast<size_t>(ProcessKernelThreads().NumThreads()) * static_cast<size_t>(s.maxSlots);
  s.slotValues.assign(slots, nullptr);
  s.slotCounts.assign(slots, nullptr);
  s.steps.reserve(static_cast<size_t>(numTaxa));
  const size_t numNodes = 2 * static_cast<size_t>(numTaxa);
  s.need.assign(numNodes, 0);
  s.rank.assign(numNodes, 0);
  s.freeSlots.reserve(static_cast<size_t>(s.maxSlots));
}
