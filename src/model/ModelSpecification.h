#pragma once
#include <string>

// The values of the model settings, apart so that they can be reset as a whole.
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

// The one process-wide description of the substitution model that every Model follows: how
// many distinct relative rates, how the state frequencies are treated, the rate
// heterogeneity and its number of categories, invariable sites, and what is fixed rather
// than estimated. The five setters fill it from the run settings, in the order they are
// declared, before any Model is built; the configuration never changes afterwards. The
// got...FromFile flags record what the starting-conditions reader found.
class ModelSpecification : public ModelSpecificationValues {
 public:
  // The category arrays of a Model hold this many rate categories.
  static constexpr int kMaxRateCats = 20;

  static ModelSpecification& Instance();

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

  // Back to the defaults below (tests, and a fresh start of the model settings).
  void Reset();

  ModelSpecification(const ModelSpecification&) = delete;
  ModelSpecification& operator=(const ModelSpecification&) = delete;

 private:
  ModelSpecification() = default;
};
