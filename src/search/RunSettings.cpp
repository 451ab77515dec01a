/*
 * Turns the raw settings into the values that the likelihood pool, the tree moves and the model
 * specification are set up from.
 */
#include "search/RunSettings.h"

#include "model/ModelSpecification.h"

// With availablememory 1000 the budget is 800. Zero or the default -1 falls back to megsclamemory,
// which is itself -1 unless it was set.
double RunSettings::MemoryBudgetMegabytes() const {
  return availablememory > 0 ? 0.8 * availablememory : megsclamemory;
}

PoolBudget RunSettings::MemoryBudget() const {
  PoolBudget budget;
  budget.availableMegs = availablememory;
  budget.megsclaMegs = megsclamemory;
  budget.budgetMegs = MemoryBudgetMegabytes();
  budget.numIndivs = nindivs;
  return budget;
}

TreeSettings RunSettings::TreeMoveSettings() const {
  TreeSettings values;
  values.uniqueSwapBias = uniqueswapbias;
  values.distanceSwapBias = distanceswapbias;
  values.meanBrlenMuts = meanbrlenmuts;
  values.gammaShapeBrlen = static_cast<double>(gammashapebrlen);
  return values;
}

void ApplyModelSettings(const RunSettings& s, ModelSpecification& modelSpec) {
  modelSpec = ModelSpecification::FromSettings(
      s.statefrequencies, s.ratematrix, s.invariantsites, s.ratehetmodel, s.numratecats);
}
