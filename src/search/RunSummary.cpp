/*
 * Condenses a finished run into plain numbers and names for the reports. SummarizeRun drives the
 * rest: the data and model parts come first, then the parameter count, which needs the taxa, and
 * then the criteria, which need that count and the sites. ModelName and FreeParameters read the
 * same specification flags, so a new model option has to be handled in both.
 */
#include "search/RunSummary.h"

#include <cmath>
#include <limits>

#include "data/DataMatrix.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"
#include "search/ModelSelection.h"
#include "search/Population.h"
#include "search/ResultFiles.h"
#include "tree/Tree.h"
#include "util/RandomSource.h"

// Six rates with optimised frequencies, invariant sites and four gamma categories give
// "GTR+FO+I+G4". Any nst other than 6 or 2 is named as a one-rate model, and empirical frequencies
// are tested first, so they win over the fixed flag.
std::string ModelName(const ModelSpecificationValues& modelSpec, KimuraName kimura) {
  std::string name;
  if (modelSpec.nst == 6)
    name = modelSpec.equalStateFreqs ? "SYM" : "GTR";
  else if (modelSpec.nst == 2)
    name = modelSpec.equalStateFreqs ? (kimura == KimuraName::kK2P ? "K2P" : "K80") : "HKY";
  else
    name = modelSpec.equalStateFreqs ? "JC" : "F81";
  // IQ-TREE: +F counted from the data, +FO optimised, +FU given by the user.
  if (!modelSpec.equalStateFreqs)
    name += modelSpec.empiricalStateFreqs ? "+F" : modelSpec.fixStateFreqs ? "+FU" : "+FO";
  if (modelSpec.includeInvariantSites) name += "+I";
  if (modelSpec.numRateCats > 1)
    name += (modelSpec.flexRates ? "+R" : "+G") + std::to_string(modelSpec.numRateCats);
  return name;
}

// Ten taxa under GTR+FO+I+G4 give 17 branch lengths + 5 rates + 3 frequencies + 1 invariant
// proportion + 1 alpha = 27. One relative rate is the reference and the four frequencies sum to 1,
// hence 5 and 3 instead of 6 and 4.
int FreeParameters(const ModelSpecificationValues& modelSpec, int taxa) {
  int k = 2 * taxa - 3;
  if (!modelSpec.fixRelativeRates) k += modelSpec.nst == 6 ? 5 : modelSpec.nst == 2 ? 1 : 0;
  // Frequencies counted from the data are estimates all the same, as IQ-TREE counts them.
  if (!modelSpec.equalStateFreqs && (modelSpec.empiricalStateFreqs || !modelSpec.fixStateFreqs))
    k += 3;
  if (modelSpec.includeInvariantSites && !modelSpec.fixInvariantSites) k += 1;
  // Four free-rate categories add 2 * 3 = 6, whereas gamma adds a single shape value for any
  // number of categories, or nothing when alpha is fixed.
  if (modelSpec.numRateCats > 1) {
    // Free rates: a rate and a weight per category, less the weights' sum and the mean rate.
    if (modelSpec.flexRates)
      k += 2 * (modelSpec.numRateCats - 1);
    else if (!modelSpec.fixAlpha)
      k += 1;
  }
  return k;
}

// By the formulas in the header, lnL -1000 with k = 10 and n = 100 gives AIC 2020, AICc about
// 2022.5 and BIC about 2046.1.
void InformationCriteria(
    double lnL, int freeParameters, int sites, double& aic, double& aicc, double& bic) {
  aic = CriterionAt(Criterion::kAic, lnL, freeParameters, sites);
  aicc = CriterionAt(Criterion::kAicc, lnL, freeParameters, sites);
  bic = CriterionAt(Criterion::kBic, lnL, freeParameters, sites);
}

// NChar counts patterns and TotalNChar counts sites; exchanging them would also change AICc and
// BIC, which take `sites` as their n.
void SummarizeData(const DataMatrix& data, RunSummary& s) {
  s.taxa = data.NTax();
  s.sites = data.TotalNChar();
  s.patterns = data.NChar();
  s.constantSites = data.NConstant();
  s.informativeSites = data.NInformative();
  s.autapomorphicSites = data.NAutapomorphic();
  s.gapPercent = 100.0 * data.MissingCellProportion();
}

void SummarizeModel(const ModelSpecificationValues& modelSpec, const Model& model, RunSummary& s) {
  s.modelName = ModelName(modelSpec);
  for (int i = 0; i < 6; ++i) s.rates[i] = model.Rate(i);
  for (int b = 0; b < 4; ++b) s.frequencies[b] = model.StateFreq(b);
  s.rateCategories = model.NRateCats();
  // The category count comes from the model but the kind from the specification. With a single
  // category both flags are false, and alpha stays 0 without being read from the model.
  s.gamma = s.rateCategories > 1 && !modelSpec.flexRates;
  s.alpha = s.gamma ? model.Alpha() : 0.0;
  s.freeRates = s.rateCategories > 1 && modelSpec.flexRates;
  // Emptied first so that filling the same summary again does not append to the old categories.
  s.categoryRates.clear();
  s.categoryWeights.clear();
  if (s.freeRates)
    for (int c = 0; c < s.rateCategories; ++c) {
      s.categoryRates.push_back(model.RateMults()[c]);
      s.categoryWeights.push_back(model.RateProbs()[c]);
    }
  s.invariantSites = modelSpec.includeInvariantSites;
  s.pinv = s.invariantSites ? model.PropInvar() : 0.0;
}

RunSummary SummarizeRun(
    Population& population, const DataMatrix& data, const std::string& dataFile) {
  RunSummary s;
  s.dataFile = dataFile;
  SummarizeData(data, s);
  const Individual& best = population.Best();
  const ModelSpecification& modelSpec = population.Context().modelSpec;
  SummarizeModel(modelSpec, best.GetModel(), s);
  s.lnL = best.score;
  s.freeParameters = FreeParameters(modelSpec, s.taxa);
  InformationCriteria(s.lnL, s.freeParameters, s.sites, s.aic, s.aicc, s.bic);

  s.runKind = population.BootstrapReps() > 0 ? "bootstrap" : "search";
  // The stream of a combined run was last seeded by a bootstrap replicate.
  s.seed = population.ReplicateMode() || population.BootstrapAfterSearch()
               ? population.RunSeed()
               : population.Context().moves.random.InitialSeed();
  const auto& searches = population.Replicates().Results();
  int searchGenerations = 0;
  for (const ReplicateResult& r : searches) searchGenerations += r.generations;
  // A combined run reports its bootstrap replicates but the generations of the ML search alone:
  // two searches of 500 and 700 generations give 1200.
  if (population.BootstrapAfterSearch()) {
    s.searchReplicates = population.BootstrapReps();
    // The ML search's generations, which made the result; not the last bootstrap replicate's.
    s.generations = searches.empty() ? population.MlResult().generations : searchGenerations;
  } else if (population.ReplicateMode() && !searches.empty()) {
    s.searchReplicates = static_cast<int>(searches.size());
    s.generations = searchGenerations;
  } else {
    // Replicate mode without any recorded result also ends up here and, without bootstrap
    // replicates, counts as one search.
    s.searchReplicates = population.BootstrapReps() > 0 ? population.BootstrapReps() : 1;
    s.generations = population.FinishedGenerations();
  }
  s.seconds = population.ElapsedSeconds();
  s.userTerminated = population.UserTerminated();
  std::string numbered;
  best.tree->MakeNewick(best.tree->root, numbered, false, true, false);
  // Replaces the taxon numbers by names and adds the closing ";".
  s.tree = PhylipTreeText(numbered, data);
  return s;
}
