#include "model/BaseParameter.h"

#include <algorithm>

#include "util/RandomSource.h"

namespace {
constexpr double kLargestRate = 999.9;
}

BaseParameter::BaseParameter(const char* parameterName, double* const* values,
    ParameterType parameterType, int elements, double lowest, double highest)
    : name(parameterName),
      type(parameterType),
      numElements(elements),
      maxValue(highest),
      minValue(lowest),
      valuePtrs(values, values + elements) {
  for (const double* value : valuePtrs) defaultValues.push_back(*value);
}

void BaseParameter::RestoreDefaults() {
  for (int i = 0; i < numElements; ++i) *valuePtrs[i] = defaultValues[i];
}

int BaseParameter::DrawIndex(RandomSource& random) const {
  return static_cast<int>(random.Uniform() * numElements);
}

void BaseParameter::MultiplyOneBounded(RandomSource& random, double shape) {
  const int index = DrawIndex(random);
  double& value = *valuePtrs[index];
  value = std::min(value * random.GammaMultiplier(shape), maxValue);
}

void BaseParameter::MultiplyUnbounded(RandomSource& random, double shape) {
  *valuePtrs[0] *= random.GammaMultiplier(shape);
}

StateFrequencies::StateFrequencies(double* const* freqs)
    : BaseParameter("Base frequencies", freqs, PARAM_STATEFREQS, 4, 0.0, 1.0) {}

void StateFrequencies::Mutate(RandomSource& random, double shape) {
  const int index = DrawIndex(random);
  const double old = *valuePtrs[index];
  // A multiplier that took the chosen frequency to 1 or beyond would leave the others zero
  // or negative, which is no model at all.
  const double changed = std::min(old * random.GammaMultiplier(shape), kLargestMutatedFreq);
  // The others' own sum stands for 1 - old: equal while the four sum to 1, and it keeps
  // rounding from accumulating, which the rescaling would otherwise amplify step by step.
  double othersSum = 0.0;
  for (int i = 0; i < numElements; ++i)
    if (i != index) othersSum += *valuePtrs[i];
  const double othersFactor = (1.0 - changed) / othersSum;
  for (int i = 0; i < numElements; ++i)
    if (i != index) *valuePtrs[i] *= othersFactor;
  *valuePtrs[index] = changed;
}

RelativeRates::RelativeRates(double* const* rates, int elements)
    : BaseParameter("Rate matrix", rates, PARAM_RELATIVERATES, elements, 0.0, kLargestRate) {}

void RelativeRates::Mutate(RandomSource& random, double shape) {
  // The two-rate matrix's single transition rate is multiplied without an index draw.
  const int index = numElements == 1 ? 0 : DrawIndex(random);
  const double m = random.GammaMultiplier(shape);
  if (numElements == 6 && index >= 5) {
    // Multiplying G-T by m and rescaling it back to 1 divides the other five by m.
    for (int i = 0; i < 5; ++i) *valuePtrs[i] /= m;
  } else {
    *valuePtrs[index] = std::min(*valuePtrs[index] * m, maxValue);
  }
}

AlphaShape::AlphaShape(double* alpha)
    : BaseParameter("alpha", &alpha, PARAM_ALPHASHAPE, 1, 0.0, kLargestRate) {}

void AlphaShape::Mutate(RandomSource& random, double shape) { MultiplyUnbounded(random, shape); }

RateMultipliers::RateMultipliers(double* const* rates, int numRateCats)
    : BaseParameter("Rate mults", rates, PARAM_RATEMULTS, numRateCats, 0.0, kLargestRate) {}

void RateMultipliers::Mutate(RandomSource& random, double shape) {
  MultiplyOneBounded(random, shape);
}

RateProportions::RateProportions(double* const* probs, int numRateCats)
    : BaseParameter("Rate props", probs, PARAM_RATEPROPS, numRateCats, 0.0, 1.0) {}

void RateProportions::Mutate(RandomSource& random, double shape) {
  MultiplyOneBounded(random, shape);
}

ProportionInvariant::ProportionInvariant(double* pinv)
    : BaseParameter("proportion invariant", &pinv, PARAM_PROPINVAR, 1, 0.0, kLargestRate) {}

void ProportionInvariant::Mutate(RandomSource& random, double shape) {
  MultiplyUnbounded(random, shape);
}
