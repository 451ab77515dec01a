#pragma once
#include <string>

// The values of the model settings, as plain data.
struct ModelSpecificationValues {
  int nstates = 4;
  int nst = 6;  // distinct relative rates: 6, 2 or 1
  int numRateCats = 4;
  bool equalStateFreqs = false;
  bool empiricalStateFreqs = false;
  bool fixStateFreqs = false;
  bool fixRelativeRates = false;
  bool flexRates = false;
  bool fixInvariantSites = false;
  bool fixAlpha = false;
  bool includeInvariantSites = true;
  bool gotRmatFromFile = false;
  bool gotStateFreqsFromFile = false;
  bool gotAlphaFromFile = false;
  bool gotFlexFromFile = false;
  bool gotPinvFromFile = false;
};

// The description of the substitution model that a Model follows: how many distinct
// relative rates, how the state frequencies are treated, the rate heterogeneity and its
// number of categories, invariable sites, and what is fixed rather than estimated. A plain
// value: each search holds its own (SearchContext::modelSpec) and every Model keeps a copy
// of the one it was built from. The five setters fill it from the run settings, in the order
// they are declared (FromSettings does that); the got...FromFile flags record what the
// starting-conditions reader found.
class ModelSpecification : public ModelSpecificationValues {
 public:
  // The category arrays of a Model hold this many rate categories.
  static constexpr int kMaxRateCats = 20;

  // The defaults below, then the five values through their setters in order; throws
  // ErrorException as they do.
  static ModelSpecification FromSettings(const std::string& statefrequencies,
      const std::string& ratematrix, const std::string& invariantsites,
      const std::string& ratehetmodel, int numratecats);

  // Each throws ErrorException on a value it does not know. Comparisons are exact and
  // case-sensitive. SetRateHetModel reads what SetInvariantSites set, and SetNumRateCats
  // what SetRateHetModel set.
  void SetStateFrequencies(const std::string& value);
  void SetRateMatrix(const std::string& value);
  void SetInvariantSites(const std::string& value);
  void SetRateHetModel(const std::string& value);
  // `given` says that a rate-heterogeneity model was set (always true from the settings).
  void SetNumRateCats(int n, bool given);

  // The MODEL REPORT, through MessageLog.
  void PrintModelReport() const;
};
