#pragma once
#include <functional>
#include <vector>

class LikelihoodContext;
class Tree;

// Maximum-likelihood values of the free parameters of a tree's model, with the topology and
// the branch lengths held fixed. The free parameters are exactly the values the model has
// parameter objects for (Model::ParamsToMutate): whatever the model settings fix,
// sets equal or takes from the data has none and is never touched.
//
// Every free value is maximised in turn, one dimension at a time, by bracketing and Brent's
// method on a scale where the likelihood is smooth and the bounds lie far apart:
// - relative rates (G-T stays 1): ln r, r in [kMinOptRate, kMaxOptRate];
// - a base frequency f: ln(f / (1 - f)), f in [kMinOptFreq, kMaxOptFreq], the other three
//   rescaled so that the four still sum to 1;
// - the gamma shape: ln alpha, alpha in [kMinOptAlpha, kMaxOptAlpha];
// - the proportion of invariable sites: itself, in [0, the model's MaxPropInvar()];
// - each flex rate and each flex proportion: its logarithm before the categories are
//   normalised again (rates in [kMinOptRate, kMaxOptRate], proportions in
//   [kMinOptFlexProp, 1]).
// A value changes only when that gives a strictly better likelihood, so a pass never
// lowers the score and a value already at its optimum keeps every bit. A value outside its
// bounds (from a starting file) is moved inside only when that is better.
//
// Every trial value is scored from scratch: all of the tree's arrays are made stale and the
// tree is scored at its root through Score, so rescaling failures are recovered from there.
// Nothing is allocated beyond what scoring does.

constexpr double kMinOptRate = 1e-4;
constexpr double kMaxOptRate = 999.9;  // the cap of rate mutations
constexpr double kMinOptFreq = 1e-4;
constexpr double kMaxOptFreq = 0.999;  // the cap of frequency mutations
constexpr double kMinOptAlpha = 0.01;
constexpr double kMaxOptAlpha = 999.9;
constexpr double kMinOptFlexProp = 1e-4;

// One pass over every free value of tree.mod (which must be set and belong to the tree's
// individual). Returns the gain in ln L (0 or more); the tree is left scored under the
// model as it ends (tree.lnL valid).
double OptimizeModelParameters(LikelihoodContext& lc, Tree& tree);

// The same maximum found jointly: quasi-Newton (BFGS) steps on the optimisation scales of
// OptimizeModelParameters, the gradient by central differences, until a step gains less than
// `tolerance` (lnL). Where values trade against each other along a ridge (flex rates and
// their proportions, above all), one value at a time crosses it one small step per pass and
// this follows it. Returns the gain (0 or more; the values change only when ln L rises); the
// tree is left scored. Allocates its (coordinates squared) work array once per call.
double OptimizeModelJointly(LikelihoodContext& lc, Tree& tree, double tolerance);

// The free model values (on the optimisation scales) and every branch length (as its
// logarithm) of a tree at one moment: the start of a round of branch-length and model
// optimisation, from which ExtrapolateRound steps on. The tree's model must be set.
class OptimizationPoint {
 public:
  explicit OptimizationPoint(const Tree& tree);

 private:
  friend double ExtrapolateRound(LikelihoodContext& lc, Tree& tree, const OptimizationPoint& start);
  std::vector<double> coordinates;
  std::vector<double> logLengths;
};

// One line search along the way the tree's model values and branch lengths went since
// `start` (of the same tree and topology), beyond where they are now: after a round that
// moved the gamma shape, the proportion of invariable sites and the branch lengths each a
// little along a ridge, this follows the ridge (Powell's step). Lengths stay within
// [minBrlen, maxBrlen], values within their bounds. Returns the gain (0 or more: nothing
// changes unless the likelihood rises); the tree is left scored.
double ExtrapolateRound(LikelihoodContext& lc, Tree& tree, const OptimizationPoint& start);

// One round of OptimizeInRounds as it ended: ln L after it and what each step gained.
struct OptimizationRound {
  int round = 0;  // from 1
  double lnL = 0.0;
  double branchGain = 0.0, modelGain = 0.0, jointGain = 0.0;
  double gain = 0.0;  // lnL less the lnL before the round
};

// How the rounds of OptimizeInRounds ended.
struct RoundsEnd {
  int rounds = 0;
  double lastGain = 0.0;
  bool stoppedByCaller = false;  // `afterRound` asked to stop
};

// Rounds of every branch length (each down to its share of `roundGain`), then, with
// `withModel`, every free model value (OptimizeModelParameters) and a step along the way both
// went (ExtrapolateRound), until a round gains less than `roundGain` (lnL, above 0), after
// `maxRounds` rounds, or when `afterRound` (may be empty), called after every round, returns
// true. The tree's model must be set; the tree is left scored
// (tree.lnL valid).
enum class ModelStep {
  kOneAtATime,  // OptimizeModelParameters
  kJoint,       // OptimizeModelJointly, to a tenth of roundGain
};
RoundsEnd OptimizeInRounds(LikelihoodContext& lc, Tree& tree, double roundGain, bool withModel,
    int maxRounds, const std::function<bool(const OptimizationRound&)>& afterRound,
    ModelStep modelStep = ModelStep::kOneAtATime);
