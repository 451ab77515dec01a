#pragma once

// How the rate categories of a Model are derived. Sites fall into numRateCats categories of
// rate rates[c] and probability probs[c], plus optionally a class of invariable sites of
// probability pinv and rate 0; the category probabilities sum to 1 - pinv.

// Discrete gamma with shape alpha: numRateCats (2 to 20) categories of equal probability
// (1 - pinv) / numRateCats, each rate the mean of the gamma distribution (mean 1) over its
// category, so the rates average 1. A failure of the chi-square quantile prints
// "\nerr IncompleteGamma" and is not otherwise acted on.
void DiscreteGamma(double* rates, double* probs, int numRateCats, double pinv, double alpha);

// Free ("flex") categories after a change: the probabilities are scaled to sum to 1, or to
// 1 - pinv when invariable sites are part of the model, then the rates so that
// sum of probs[c] rates[c] is 1.
void NormalizeRates(
    double* rates, double* probs, int numRateCats, bool includeInvariantSites, double pinv);

// Every probability becomes (1 - pinv) / numRateCats.
void SetPinvProbs(double* probs, int numRateCats, double pinv);
