#include "model/RateHeterogeneity.h"

#include "model/ModelSpecification.h"
#include "util/SpecialFunctions.h"

void DiscreteGamma(double* rates, double* probs, int numRateCats, double pinv, double alpha) {
  const int k = numRateCats;
  const double lnGammaAlphaPlus1 = LnGamma(alpha + 1.0);
  // Category boundaries as quantiles of the gamma distribution with shape alpha and mean 1,
  // then turned into the share of the mean lying below each boundary: for a gamma variate,
  // the integral of x f(x) up to b is the incomplete gamma ratio with shape alpha + 1.
  double below[ModelSpecification::kMaxRateCats] = {};
  for (int i = 0; i < k - 1; ++i)
    below[i] = PointChi2((i + 1.0) / k, 2.0 * alpha, true) / (2.0 * alpha);
  for (int i = 0; i < k - 1; ++i)
    below[i] = IncompleteGamma(below[i] * alpha, alpha + 1.0, lnGammaAlphaPlus1);
  rates[0] = k * below[0];
  for (int c = 1; c < k - 1; ++c) rates[c] = k * (below[c] - below[c - 1]);
  rates[k - 1] = k * (1.0 - below[k - 2]);
  SetPinvProbs(probs, k, pinv);
}

void NormalizeRates(
    double* rates, double* probs, int numRateCats, bool includeInvariantSites, double pinv) {
  double probSum = 0.0;
  for (int c = 0; c < numRateCats; ++c) probSum += probs[c];
  if (includeInvariantSites) probSum /= 1.0 - pinv;
  for (int c = 0; c < numRateCats; ++c) probs[c] /= probSum;
  double meanRate = 0.0;
  for (int c = 0; c < numRateCats; ++c) meanRate += probs[c] * rates[c];
  for (int c = 0; c < numRateCats; ++c) rates[c] /= meanRate;
}

void SetPinvProbs(double* probs, int numRateCats, double pinv) {
  for (int c = 0; c < numRateCats; ++c) probs[c] = (1.0 - pinv) / numRateCats;
}
