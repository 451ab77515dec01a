#include "search/RunSummary.h"

#include <cmath>
#include <limits>

#include "data/DataMatrix.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"
#include "search/Population.h"
#include "search/ResultFiles.h"
#include "tree/Tree.h"
#include "util/RandomSource.h"

std::string ModelName(const ModelSpecificationValues& spec) {
  std::string name;
  if (spec.nst == 6)
    name = spec.equalStateFreqs ? "SYM" : "GTR";
  else if (spec.nst == 2)
    name = spec.equalStateFreqs ? "K2P" : "HKY";
  else
    name = spec.equalStateFreqs ? "JC" : "F81";
  // IQ-TREE: +F counted from the data, +FO optimised, +FU given by the user.
  if (!spec.equalStateFreqs)
    name += spec.empiricalStateFreqs ? "+F" : spec.fixStateFreqs ? "+FU" : "+FO";
  if (spec.includeInvariantSites) name += "+I";
  if (spec.numRateCats > 1)
    name += (spec.flexRates ? "+R" : "+G") + std::to_string(spec.numRateCats);
  return name;
}

int FreeParameters(const ModelSpecificationValues& spec, int taxa) {
  int k = 2 * taxa - 3;
  if (!spec.fixRelativeRates) k += spec.nst == 6 ? 5 : spec.nst == 2 ? 1 : 0;
  // Frequencies counted from the data are estimates all the same, as IQ-TREE counts them.
  if (!spec.equalStateFreqs && (spec.empiricalStateFreqs || !spec.fixStateFreqs)) k += 3;
  if (spec.includeInvariantSites && !spec.fixInvariantSites) k += 1;
  if (spec.numRateCats > 1) {
    // Free rates: a rate and a weight per category, less the weights' sum and the mean rate.
    if (spec.flexRates)
      k += 2 * (spec.numRateCats - 1);
    else if (!spec.fixAlpha)
      k += 1;
  }
  return k;
}

void InformationCriteria(
    double lnL, int freeParameters, int sites, double& aic, double& aicc, double& bic) {
  const double k = freeParameters, n = sites;
  aic = -2 * lnL + 2 * k;
  aicc =
      n - k - 1 > 0 ? aic + 2 * k * (k + 1) / (n - k - 1) : std::numeric_limits<double>::infinity();
  bic = -2 * lnL + k * std::log(n);
}

void SummarizeData(const DataMatrix& data, RunSummary& s) {
  s.taxa = data.NTax();
  s.sites = data.TotalNChar();
  s.patterns = data.NChar();
  s.constantSites = data.NConstant();
  s.informativeSites = data.NInformative();
  s.autapomorphicSites = data.NAutapomorphic();
  s.gapPercent = 100.0 * data.MissingCellProportion();
}

void SummarizeModel(const ModelSpecificationValues& spec, const Model& model, RunSummary& s) {
  s.modelName = ModelName(spec);
  for (int i = 0; i < 6; ++i) s.rates[i] = model.Rate(i);
  for (int b = 0; b < 4; ++b) s.frequencies[b] = model.StateFreq(b);
  s.rateCategories = model.NRateCats();
  s.gamma = s.rateCategories > 1 && !spec.flexRates;
  s.alpha = s.gamma ? model.Alpha() : 0.0;
  s.freeRates = s.rateCategories > 1 && spec.flexRates;
  s.categoryRates.clear();
  s.categoryWeights.clear();
  if (s.freeRates)
    for (int c = 0; c < s.rateCategories; ++c) {
      s.categoryRates.push_back(model.RateMults()[c]);
      s.categoryWeights.push_back(model.RateProbs()[c]);
    }
  s.invariantSites = spec.includeInvariantSites;
  s.pinv = s.invariantSites ? model.PropInvar() : 0.0;
}

RunSummary SummarizeRun(
    Population& population, const DataMatrix& data, const std::string& dataFile) {
  RunSummary s;
  s.dataFile = dataFile;
  SummarizeData(data, s);
  const Individual& best = population.Best();
  const ModelSpecification& spec = ModelSpecification::Instance();
  SummarizeModel(spec, best.GetModel(), s);
  s.lnL = best.score;
  s.freeParameters = FreeParameters(spec, s.taxa);
  InformationCriteria(s.lnL, s.freeParameters, s.sites, s.aic, s.aicc, s.bic);

  s.runKind = population.bootstrapReps > 0 ? "bootstrap" : "search";
  s.seed = population.replicateMode ? population.runSeed
                                    : population.Context().moves.random.InitialSeed();
  if (population.replicateMode && !population.replicates.Empty()) {
    s.searchReplicates = static_cast<int>(population.replicates.Results().size());
    s.generations = 0;
    for (const ReplicateResult& r : population.replicates.Results()) s.generations += r.generations;
  } else {
    s.searchReplicates = population.bootstrapReps > 0 ? population.bootstrapReps : 1;
    s.generations = population.finishedGenerations;
  }
  s.seconds = population.ElapsedSeconds();
  s.userTerminated = population.userTerminated;
  std::string numbered;
  best.tree->MakeNewick(best.tree->root, numbered, false, true, false);
  s.tree = PhylipTreeText(numbered, data);
  return s;
}
