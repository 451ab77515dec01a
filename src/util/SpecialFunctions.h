#pragma once

// Scalar functions of probability theory behind the gamma multipliers and the discrete
// gamma rate categories. Each follows a published algorithm with its own constants, so
// results match those algorithms to the digit rather than a library's own versions.

// Reason of the last PointChi2 failure: 0 none, 1 probability out of range, 2 degrees of
// freedom not positive, 3 the incomplete gamma ratio failed. Diagnostics only.
extern int specialFunctionError;

// ln Gamma(x) for x > 0 (Stirling series after shifting x up to at least 7).
double LnGamma(double x);

// Regularised lower incomplete gamma ratio P(alpha, x), AS 32; g must be LnGamma(alpha).
// Returns -1 for x < 0 or alpha <= 0.
double IncompleteGamma(double x, double alpha, double g);

// Standard normal quantile, AS 70; p in (0, 1).
double PointNormal(double p);

// Chi-square quantile with v degrees of freedom, AS 91; -1 when p lies outside
// [0.000002, 0.999998], v <= 0, or the incomplete gamma ratio fails (that last case also
// prints "\nerr IncompleteGamma" to standard output when reportToConsole is set).
double PointChi2(double p, double v, bool reportToConsole);
