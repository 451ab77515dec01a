#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "model/ModelSpecification.h"
#include "tree/Constraint.h"

class HKYData;
struct RunSettings;

// Choosing the substitution model from the data: every candidate of the GTR family that the
// settings name is fitted on one tree (branch lengths and every free model value optimised
// to convergence), and the candidates are ranked by AIC, AICc or BIC.

enum class Criterion { kAic, kAicc, kBic };

// One candidate, in the words of the five model settings.
struct CandidateModel {
  int nst = 6;                                // distinct relative rates: 1, 2 or 6
  std::string statefrequencies = "estimate";  // equal, empirical or estimate
  bool invariantSites = false;
  std::string ratehetmodel = "none";  // none, gamma or flex
  int numRateCats = 1;                // 1 without rate heterogeneity

  // The model settings these give, for naming and counting the candidate as
  // a run of them would be.
  ModelSpecificationValues ModelValues() const;
  // ModelName of those settings with K80 (ModelFinder's candidates' spelling), e.g.
  // "HKY+FO+I+G4".
  std::string Name() const;
  // The values of ratematrix, statefrequencies, invariantsites, ratehetmodel, numratecats.
  std::string RateMatrixSetting() const;
  std::string InvariantSitesSetting() const { return invariantSites ? "estimate" : "none"; }
};


// A fitted value set, enough to start a neighbouring candidate from it.
struct FittedValues {
  double rates[6] = {1, 1, 1, 1, 1, 1};  // A-C .. G-T, G-T = 1
  double freqs[4] = {0.25, 0.25, 0.25, 0.25};
  double alpha = 0.5;
  double pinv = 0.0;
  std::vector<double> rateMults, rateProbs;  // every category (one without heterogeneity)
  std::vector<double> lengths;               // branch lengths of nodes 1 .. 2n - 3
};

// One row of the table.
struct ModelFit {
  CandidateModel model;
  bool fitted = false;
  std::string failure;  // why the fit failed, when it did not end in a likelihood
  // The round after which the fit was given up as hopeless (its lnL then only a lower bound),
  // 0 for a fit run to convergence.
  int abandonedAfter = 0;
  double lnL = 0.0;
  int freeParameters = 0;
  double aic = 0.0, aicc = 0.0, bic = 0.0;
  double aicWeight = 0.0, aiccWeight = 0.0, bicWeight = 0.0;
  std::string values;  // the model string of the fitted values
  FittedValues fit;
  double seconds = 0.0;
};

// AIC = -2 lnL + 2 K, AICc = AIC + 2 K (K + 1) / (n - K - 1) (infinite when n <= K + 1),
// BIC = -2 lnL + K ln n, for n sites; the weights of each criterion are
// exp(-delta / 2) normalised over the rows fitted to convergence. Rows whose fit failed get no
// values; they and abandoned rows get weight 0.
void ComputeCriteria(std::vector<ModelFit>& fits, int numSites);
// One criterion for a lnL and K free parameters on n sites.
double CriterionAt(Criterion criterion, double lnL, int freeParameters, int numSites);
// The row fitted to convergence with the smallest value of the criterion (the first of equal
// ones), -1 when there is none.
int BestFit(const std::vector<ModelFit>& fits, Criterion criterion);

// "AIC", "AICc" or "BIC".
const char* CriterionName(Criterion criterion);
// The table: one row per candidate (model, lnL, K, each criterion and its weight), the
// best by `criterion` marked, abandoned fits marked, failed fits named with their reason:
// aligned columns for the screen, or the tab-separated file (which also names each row's five
// settings, its seconds, its status and its fitted values or the reason of its failure).
std::string ModelTableText(const std::vector<ModelFit>& fits, Criterion criterion, bool forScreen);

// The candidates that the settings name, in the order they are fitted: rate heterogeneity
// none, +I, +G, +I+G, then flex with 2, 3, ... categories; within each the rate matrices
// from 1 to 6 rates, each with equal, empirical and estimated frequencies. Throws
// ErrorException for a list item it does not know.
std::vector<CandidateModel> CandidateModels(const RunSettings& settings);

// Reads the criterion from the setting "modelselection"; false for "none". Throws
// ErrorException for an unknown value.
bool SelectionCriterion(const std::string& value, Criterion& criterion);

// The whole selection: the candidates of `settings` fitted on one tree (the tree of the
// starting-conditions file when it holds one, else a parsimony stepwise-addition tree),
// the table printed and written to "<ofprefix>.models", and the chosen model's settings
// written into the five model keys of `settings`; the constraints of `settings.constraintfile`
// are read (and announced) here and handed back for the search to take over. The fits draw
// from a stream of their own seeded with `seed` (the run's seed), so the search that follows
// is the one the chosen settings alone would give. Returns the index of the chosen fit in the
// table. The data must be compressed; the fits' conditional-likelihood pool lives only as long as
// the call. Throws ErrorException when no candidate could be fitted or the table file cannot be
// written.
struct ModelSelectionResult {
  std::vector<ModelFit> fits;
  int chosen = -1;
  Criterion criterion = Criterion::kBic;
  std::string tree;  // the tree of the fits: taxon numbers, no lengths, ending in ";"
  std::vector<Constraint> constraints;  // those of the constraint file, read for the fits
};
ModelSelectionResult SelectModel(
    RunSettings& settings, HKYData& data, const std::string& restartSuffix, int32_t seed);
