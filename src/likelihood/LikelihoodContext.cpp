#include "likelihood/LikelihoodContext.h"

#include <algorithm>

#include "data/HKYData.h"
#include "likelihood/KernelThreads.h"
#include "likelihood/Kernels.h"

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
