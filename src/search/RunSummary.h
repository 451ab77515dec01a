#pragma once
#include <cstdint>
#include <string>
#include <vector>

class DataMatrix;
class Model;
class Population;
struct ModelSpecificationValues;

// What a finished run found, in plain values, so that every report (the text report, the
// HTML report) is drawn from the same numbers. Filled once at the end of a run by
// SummarizeRun; `filesWritten` is completed by the run itself.
struct RunSummary {
  // The data.
  std::string dataFile;
  int taxa = 0;
  int sites = 0;     // columns of the alignment (entirely missing ones not counted)
  int patterns = 0;  // distinct columns
  int constantSites = 0;
  int informativeSites = 0;    // parsimony-informative
  int autapomorphicSites = 0;  // variable, but informative for no split
  double gapPercent = 0.0;     // cells that are gaps or missing data (-, ?, N), in %

  // The model, named as IQ-TREE names it (GTR+FO+I+G4, HKY+F, K2P, JC+R3, ...).
  std::string modelName;
  double rates[6] = {1, 1, 1, 1, 1, 1};              // A-C A-G A-T C-G C-T G-T, G-T = 1
  double frequencies[4] = {0.25, 0.25, 0.25, 0.25};  // A C G T
  int rateCategories = 1;
  bool gamma = false;  // discrete gamma categories (alpha valid)
  double alpha = 0.0;
  bool freeRates = false;  // "flex" categories: categoryRates and categoryWeights valid
  std::vector<double> categoryRates, categoryWeights;
  bool invariantSites = false;  // pinv valid
  double pinv = 0.0;

  // The score and its criteria; free parameters are counted as IQ-TREE counts them: every
  // branch length and every estimated model value (empirical frequencies included).
  double lnL = 0.0;
  int freeParameters = 0;
  double aic = 0.0, aicc = 0.0, bic = 0.0;

  // The search.
  std::string runKind;  // "search", "bootstrap" or "fixed tree"
  int32_t seed = 0;
  int searchReplicates = 1;  // searches made (bootstrap replicates for a bootstrap run)
  int generations = 0;       // all searches together
  int seconds = 0;           // wall time of the whole run
  bool userTerminated = false;
  std::string tree;  // the best tree: Newick with taxon names and branch lengths

  std::vector<std::string> filesWritten;  // in the order they are listed to the user
};

// How the two-rate model with equal frequencies is spelt: K2P as IQ-TREE's reports print it,
// K80 as ModelFinder's candidate lists (-mset) and most of the literature write it.
enum class KimuraName { kK2P, kK80 };
// IQ-TREE's name of the model that `modelSpec` describes (without the values): JC, F81, K2P or
// K80, HKY, SYM, GTR; +F counted from the data, +FO optimised, +FU given by the user; +I; +G k
// or +R k (flex).
std::string ModelName(const ModelSpecificationValues& modelSpec, KimuraName kimura = KimuraName::kK2P);
// Branch lengths of an unrooted binary tree of `taxa` plus every value `modelSpec` estimates.
int FreeParameters(const ModelSpecificationValues& modelSpec, int taxa);
// AIC = -2 lnL + 2k; AICc = AIC + 2k(k + 1) / (n - k - 1) (infinite when n <= k + 1);
// BIC = -2 lnL + k ln n, with n the number of sites.
void InformationCriteria(
    double lnL, int freeParameters, int sites, double& aic, double& aicc, double& bic);

// The data's part of a summary: sizes, site classes and the share of gaps.
void SummarizeData(const DataMatrix& data, RunSummary& summary);
// The model's part: its name (from `modelSpec`) and values.
void SummarizeModel(
    const ModelSpecificationValues& modelSpec, const Model& model, RunSummary& summary);

// Everything but `filesWritten` from the population after its last search (the best
// individual's tree, model and score) and its data.
RunSummary SummarizeRun(
    Population& population, const DataMatrix& data, const std::string& dataFile);
