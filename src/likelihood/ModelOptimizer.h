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
// model as it ends (tree.lnL valid). With `gainTolerance` above 0 (ln L) a value's line
// search also ends once the parabola through its three best points promises less than that
// beyond the best: near the optimum that takes two or three scores instead of ten, while the
// bracket rule alone narrows it to kLineTolerance whatever the curvature.
double OptimizeModelParameters(LikelihoodContext& lc, Tree& tree, double gainTolerance = 0.0);

// What the joint steps of OptimizeModelJointly learnt of the curvature (the inverse Hessian on
// the optimisation scales), handed from one call to the next on the same model: between rounds
// the branch lengths move the optimum far less than the steps would need to learn it again.
struct JointCurvature {
  std::vector<double> inverse;
  bool scaled = false;
};

// The same maximum found jointly: quasi-Newton (BFGS) steps on the optimisation scales of
// OptimizeModelParameters, until a step gains less than `tolerance` (lnL). The gradient is
// taken by forward differences and, for the steps that decide the end, by central ones; of a
// group of values normalised together (the frequencies, the flex rates, the flex proportions)
// the last derivative follows from the others. A line search ends once its parabola promises
// less than `tolerance`; a first step that finds nothing is tried once more on a hundredth of
// its scale (next to an optimum the likelihood may curve far more sharply than the small
// gradient suggests). Where values trade against each other along a ridge (flex rates and
// their proportions, above all), one value at a time crosses it one small step per pass and
// this follows it. With `curvature` (may be null) the steps start from the curvature it holds
// for a model of as many values, and leave theirs in it. Returns the gain (0 or more; the
// values change only when ln L rises); the tree is left scored. Allocates its (coordinates
// squared) work array once per call.
double OptimizeModelJointly(
    LikelihoodContext& lc, Tree& tree, double tolerance, JointCurvature* curvature = nullptr);

// The free model values (on the optimisation scales) and every branch length (as its
// logarithm) of a tree at one moment: the start of a round of branch-length and model
// optimisation, from which ExtrapolateRound steps on. The tree's model must be set.
class OptimizationPoint {
 public:
  explicit OptimizationPoint(const Tree& tree);

 private:
  friend double ExtrapolateRound(
      LikelihoodContext& lc, Tree& tree, const OptimizationPoint& start, double gainTolerance);
  std::vector<double> coordinates;
  std::vector<double> logLengths;
};

// One line search along the way the tree's model values and branch lengths went since
// `start` (of the same tree and topology), beyond where they are now: after a round that
// moved the gamma shape, the proportion of invariable sites and the branch lengths each a
// little along a ridge, this follows the ridge (Powell's step). Lengths stay within
// [minBrlen, maxBrlen], values within their bounds. `gainTolerance` ends the line search as in
// OptimizeModelParameters. Returns the gain (0 or more: nothing changes unless the likelihood
// rises); the tree is left scored.
double ExtrapolateRound(
    LikelihoodContext& lc, Tree& tree, const OptimizationPoint& start, double gainTolerance = 0.0);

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
// (tree.lnL valid). `lineGain` is the gainTolerance of OptimizeModelParameters and
// ExtrapolateRound; joint rounds hand the curvature they learnt from one round to the next.
enum class ModelStep {
  kOneAtATime,  // OptimizeModelParameters
  kJoint,       // OptimizeModelJointly, to a tenth of roundGain
};
RoundsEnd OptimizeInRounds(LikelihoodContext& lc, Tree& tree, double roundGain, bool withModel,
    int maxRounds, const std::function<bool(const OptimizationRound&)>& afterRound,
    ModelStep modelStep = ModelStep::kOneAtATime, double lineGain = 0.0);
