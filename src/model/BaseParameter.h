#pragma once
#include <string>
#include <vector>

class RandomSource;

// What a parameter object changes; the values are those of ParameterType's members.
enum ParameterType {
  PARAM_STATEFREQS = 1,
  PARAM_RELATIVERATES = 2,
  PARAM_ALPHASHAPE = 3,
  PARAM_RATEMULTS = 4,
  PARAM_RATEPROPS = 5,
  PARAM_PROPINVAR = 6
};

// Mutation-type codes that Model::Mutate returns and an Individual records among its
// mutation flags (MUT_ALPHA covers the gamma shape and the flex rates alike).
constexpr int MUT_RATES = 256;
constexpr int MUT_PIS = 512;
constexpr int MUT_ALPHA = 1024;
constexpr int MUT_PINV = 2048;

// One group of a Model's values that the search may change. The object does not hold the
// values: it points at the Model's own (which must outlive it, and it is owned by that
// Model), knows how to perturb them, and carries the weight with which the search chooses
// it. Every perturbation multiplies by a gamma deviate of mean 1 and shape s
// (RandomSource::GammaMultiplier), so a large s gives small steps.
class BaseParameter {
 public:
  // Copies the pointers and the values they point at now (the defaults).
  BaseParameter(const char* name, double* const* values, ParameterType type, int numElements,
      double minValue, double maxValue);
  virtual ~BaseParameter() = default;
  BaseParameter(const BaseParameter&) = delete;
  BaseParameter& operator=(const BaseParameter&) = delete;

  // Perturbs the pointed-to values in place, drawing from `random`.
  virtual void Mutate(RandomSource& random, double shape) = 0;
  // Writes the values taken at construction back through the pointers.
  void RestoreDefaults();

  const std::string& Name() const { return name; }
  ParameterType Type() const { return type; }
  int NumElements() const { return numElements; }
  double MinValue() const { return minValue; }
  double MaxValue() const { return maxValue; }
  double MutationWeight() const { return mutationWeight; }
  void SetMutationWeight(double weight) { mutationWeight = weight; }
  // Valid only right after Model::UpdateProbabilities.
  double CumulativeProb() const { return cumulativeProb; }
  void SetCumulativeProb(double p) { cumulativeProb = p; }
  double Value(int i) const { return *valuePtrs[i]; }
  // Writes value i straight through its pointer; the owning Model's derived values are stale
  // until Model::UpdateAfterChange with this parameter's type.
  void SetValue(int i, double value) { *valuePtrs[i] = value; }

 protected:
  // Element index = floor(u numElements), then the multiplier; the order of the two draws
  // is part of the results.
  int DrawIndex(RandomSource& random) const;
  // One element chosen at random times the multiplier, capped at maxValue.
  void MultiplyOneBounded(RandomSource& random, double shape);
  // The single value times the multiplier, no bound.
  void MultiplyUnbounded(RandomSource& random, double shape);

  std::string name;
  ParameterType type;
  int numElements;
  double maxValue;
  double minValue;  // 0 for every parameter: multipliers are positive
  double mutationWeight = 0.0;
  double cumulativeProb = 0.0;
  std::vector<double*> valuePtrs;
  std::vector<double> defaultValues;
};

// The four frequencies A, C, G, T. One is multiplied and the other three rescaled so the
// four still sum to 1; the multiplied one is kept at most kLargestMutatedFreq, so the other
// three stay positive.
class StateFrequencies : public BaseParameter {
 public:
  static constexpr double kLargestMutatedFreq = 0.999;
  explicit StateFrequencies(double* const* freqs);
  void Mutate(RandomSource& random, double shape) override;
};

// Relative rates, relative to G-T = 1: six values (a six-rate matrix, G-T last) or the one
// transition rate of a two-rate matrix. Choosing G-T divides the other five by the
// multiplier instead, so G-T stays exactly 1.
class RelativeRates : public BaseParameter {
 public:
  RelativeRates(double* const* rates, int numElements);
  void Mutate(RandomSource& random, double shape) override;
};

// The gamma shape.
class AlphaShape : public BaseParameter {
 public:
  explicit AlphaShape(double* alpha);
  void Mutate(RandomSource& random, double shape) override;
};

// Flex category rates, capped at 999.9 (the Model renormalises afterwards).
class RateMultipliers : public BaseParameter {
 public:
  RateMultipliers(double* const* rates, int numRateCats);
  void Mutate(RandomSource& random, double shape) override;
};

// Flex category probabilities, capped at 1 (the Model renormalises afterwards).
class RateProportions : public BaseParameter {
 public:
  RateProportions(double* const* probs, int numRateCats);
  void Mutate(RandomSource& random, double shape) override;
};

// The proportion of invariable sites; the Model caps it afterwards.
class ProportionInvariant : public BaseParameter {
 public:
  explicit ProportionInvariant(double* pinv);
  void Mutate(RandomSource& random, double shape) override;
};
