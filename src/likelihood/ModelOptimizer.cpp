#include "likelihood/ModelOptimizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "likelihood/BranchOptimizer.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Evaluation.h"
#include "likelihood/LikelihoodContext.h"
#include "model/Model.h"
#include "tree/Tree.h"
#include "tree/TreeSettings.h"

namespace {

// Brent's method ends when the bracket around the best point is this narrow on the
// optimisation scale; there the likelihood is flat to far below any gain worth a round.
constexpr double kLineTolerance = 1e-5;
constexpr int kMaxLineIterations = 100;
// The first trial steps away from the current value: a tenth of a unit on the logarithmic
// scales (about 10 %), a twentieth of the range for a proportion.
constexpr double kFirstStep = 0.1;
constexpr double kFirstLinearStepShare = 0.05;
constexpr double kGoldenGrow = 1.618033988749895;
constexpr double kGoldenSection = 0.3819660112501051;

enum class Scale { kLog, kLogOdds, kLinear };

// Every array of the tree stale, then scored at the root: a trial value touches every branch.
void RescoreWholeTree(LikelihoodContext& lc, Tree& tree) {
  CondLikePool& pool = lc.pool;
  pool.MakeAllHoldersStale(tree);
  // Its arrays would be thrown away by the next trial: none is stored where that pays.
  if (!ScoreWithoutArrays(lc, tree)) Score(lc, tree, 0);
  if (pool.MemLevel() > 0) pool.ClearTempReservations(tree);
}

// A trial's ln L, counted; a trial far out can leave no finite likelihood, and it then only
// loses.
double ScoreTrial(LikelihoodContext& lc, Tree& tree) {
  RescoreWholeTree(lc, tree);
  ++lc.counts.modelEvaluations;
  return std::isnan(tree.lnL) ? -std::numeric_limits<double>::infinity() : tree.lnL;
}

double ToValue(Scale scale, double x) {
  switch (scale) {
    case Scale::kLog:
      return std::exp(x);
    case Scale::kLogOdds:
      return 1.0 / (1.0 + std::exp(-x));
    case Scale::kLinear:
      break;
  }
  return x;
}

double ToScale(Scale scale, double value) {
  switch (scale) {
    case Scale::kLog:
      return std::log(value);
    case Scale::kLogOdds:
      return std::log(value / (1.0 - value));
    case Scale::kLinear:
      break;
  }
  return value;
}

// A point on the line and its ln L.
struct Probe {
  double x;
  double lnL;
};

class LineTarget;
double OptimizeValue(
    LineTarget& target, double current, Model& saved, const Model& model, double gainTolerance);

// One free value of the model: element `element` of parameter object `index`, moved from
// the model values `saved` holds (the state before this value was touched).
class LineTarget {
 public:
  LineTarget(LikelihoodContext& context, Tree& t, Model& m, const Model& s, size_t index, int e)
      : lc(context),
        tree(t),
        model(m),
        saved(s),
        parameter(*m.ParamsToMutate()[index]),
        savedParameter(*s.ParamsToMutate()[index]),
        element(e) {}

  // ln L with the value at `value` and every other value as saved.
  double LnLAt(double value) {
    if (haveLast && value == lastValue) return lastLnL;
    model.CopyModel(saved);
    if (IsCommonRateFactor()) {
      for (int i = 0; i < kCommonRateFactor; ++i)
        parameter.SetValue(i, savedParameter.Value(i) * value);
      model.UpdateAfterChange(parameter.Type());
      return Scored(value);
    }
    if (parameter.Type() == PARAM_STATEFREQS) {
      // The other three keep their ratios and fill what the moved one leaves.
      double othersSum = 0.0;
      for (int i = 0; i < parameter.NumElements(); ++i)
        if (i != element) othersSum += savedParameter.Value(i);
      const double factor = (1.0 - value) / othersSum;
      for (int i = 0; i < parameter.NumElements(); ++i)
        if (i != element) parameter.SetValue(i, savedParameter.Value(i) * factor);
    }
    parameter.SetValue(element, value);
    model.UpdateAfterChange(parameter.Type());
    if (follower == nullptr) return Scored(value);
    // The follower's best value for this one: the profile likelihood.
    followerSaved->CopyModel(model);
    LineTarget follow(lc, tree, model, *followerSaved, followerIndex, 0);
    const double lnL =
        OptimizeValue(follow, ScoreFromScratch(), *followerSaved, model, followerGainTolerance);
    haveLast = true;
    lastValue = value;
    lastLnL = lnL;
    return lnL;
  }

  // Every trial value is scored with the value of parameter object `index` (one element)
  // at its best for it; `scratch` holds the state in between.
  void FollowWith(size_t index, Model& scratch, double gainTolerance) {
    follower = model.ParamsToMutate()[index].get();
    followerIndex = index;
    followerSaved = &scratch;
    followerGainTolerance = gainTolerance;
  }

  // Back to the saved values, bit for bit, and scored.
  double Restore() {
    model.CopyModel(saved);
    haveLast = false;
    return ScoreFromScratch();
  }

  // The value before this line search; 1 for the common factor of the five rates.
  double SavedValue() const { return IsCommonRateFactor() ? 1.0 : savedParameter.Value(element); }
  ParameterType Type() const { return parameter.Type(); }
  // Element 5 of six rates is G-T, which stays 1: moving it means moving the other five
  // together, a direction no single rate can take (it matters when G-T is poorly known and
  // the five drift together).
  static constexpr int kCommonRateFactor = 5;
  bool IsCommonRateFactor() const {
    return parameter.Type() == PARAM_RELATIVERATES && element == kCommonRateFactor;
  }
  // The largest of the five rates before this line search.
  double LargestSavedRate() const {
    double largest = 0.0;
    for (int i = 0; i < kCommonRateFactor; ++i)
      largest = std::max(largest, savedParameter.Value(i));
    return largest;
  }

 private:
  double Scored(double value) {
    haveLast = true;
    lastValue = value;
    lastLnL = ScoreFromScratch();
    return lastLnL;
  }

  double ScoreFromScratch() { return ScoreTrial(lc, tree); }

  LikelihoodContext& lc;
  Tree& tree;
  Model& model;
  const Model& saved;
  BaseParameter& parameter;
  const BaseParameter& savedParameter;
  int element;
  // The model as the last trial left it, so that settling on that trial scores nothing again.
  bool haveLast = false;
  double lastValue = 0.0;
  double lastLnL = 0.0;
  const BaseParameter* follower = nullptr;
  size_t followerIndex = 0;
  Model* followerSaved = nullptr;
  double followerGainTolerance = 0.0;
};

// Brent's parabolic step is taken only when it is finite, falls inside the bracket and is
// shorter than half the step before last; otherwise a golden-section step.
bool ParabolicStep(double a, double b, double x, double w, double v, double fx, double fw,
    double fv, double stepBeforeLast, double& step) {
  const double r = (x - w) * (fx - fv);
  double q = (x - v) * (fx - fw);
  double p = (x - v) * q - (x - w) * r;
  q = 2.0 * (q - r);
  if (q > 0.0) p = -p;
  q = std::fabs(q);
  if (!(q > 0.0 && std::fabs(p) < std::fabs(0.5 * q * stepBeforeLast) && p > q * (a - x) &&
          p < q * (b - x)))
    return false;
  step = p / q;
  return std::isfinite(step);
}

// What the parabola through three points of the line promises beyond the best of them, fx
// (all values -ln L); infinite when two points coincide or it does not curve upwards, so that
// only a well-shaped bracket can end a search early.
double ParabolaPromise(double x, double w, double v, double fx, double fw, double fv) {
  if (x == w || x == v || w == v) return std::numeric_limits<double>::infinity();
  const double toW = (fw - fx) / (w - x), toV = (fv - fx) / (v - x);
  const double curvature = (toV - toW) / (v - w);
  if (!(curvature > 0.0)) return std::numeric_limits<double>::infinity();
  const double slope = toW - curvature * (w - x);
  return slope * slope / (4.0 * curvature);
}

// Maximises lnL(x) over [lo, hi] from `start` (inside, its ln L known): steps away until
// the likelihood falls again, which brackets a maximum, then Brent's method inside the
// bracket, until the bracket is `tolerance` narrow or, with `gainTolerance` above 0, until
// the parabola through the three best points promises less than that (ln L) beyond the best.
// Returns the best point evaluated (which may be `start`).
template <class LnL>
Probe MaximizeOnLine(LnL& lnLAt, double lo, double hi, Probe start, double firstStep,
    double tolerance, double gainTolerance = 0.0) {
  const double minusInf = -std::numeric_limits<double>::infinity();
  auto probe = [&](double x) { return Probe{x, lnLAt(std::min(hi, std::max(lo, x)))}; };

  Probe left = start, mid = start, right = start;
  const Probe up = start.x < hi ? probe(std::min(hi, start.x + firstStep)) : Probe{hi, minusInf};
  if (up.lnL > start.lnL) {
    mid = up;
    for (;;) {
      if (mid.x >= hi) {
        right = mid;
        break;
      }
      const Probe next = probe(std::min(hi, mid.x + kGoldenGrow * (mid.x - left.x)));
      if (next.lnL > mid.lnL) {
        left = mid;
        mid = next;
      } else {
        right = next;
        break;
      }
    }
  } else {
    right = up;
    const Probe down =
        start.x > lo ? probe(std::max(lo, start.x - firstStep)) : Probe{lo, minusInf};
    if (down.lnL > start.lnL) {
      right = start;
      mid = down;
      for (;;) {
        if (mid.x <= lo) {
          left = mid;
          break;
        }
        const Probe next = probe(std::max(lo, mid.x - kGoldenGrow * (right.x - mid.x)));
        if (next.lnL > mid.lnL) {
          right = mid;
          mid = next;
        } else {
          left = next;
          break;
        }
      }
    } else {
      left = down;
    }
  }

  // Brent's method, minimising -ln L; x is the best point so far, w the second best, v the
  // one before.
  double a = std::min(left.x, right.x), b = std::max(left.x, right.x);
  double x = mid.x, fx = -mid.lnL;
  const bool leftBetter = left.lnL > right.lnL;
  double w = leftBetter ? left.x : right.x, fw = leftBetter ? -left.lnL : -right.lnL;
  double v = leftBetter ? right.x : left.x, fv = leftBetter ? -right.lnL : -left.lnL;
  double step = 0.0, stepBeforeLast = b - a;  // the bracket's three points allow a parabola
  for (int i = 0; i < kMaxLineIterations; ++i) {
    const double xm = 0.5 * (a + b);
    const double tol1 = tolerance, tol2 = 2.0 * tol1;
    if (std::fabs(x - xm) <= tol2 - 0.5 * (b - a)) break;
    if (gainTolerance > 0.0 && ParabolaPromise(x, w, v, fx, fw, fv) < gainTolerance) break;
    const double previous = stepBeforeLast;
    stepBeforeLast = step;
    double parabolic = 0.0;
    if (std::fabs(previous) > tol1 &&
        ParabolicStep(a, b, x, w, v, fx, fw, fv, previous, parabolic)) {
      step = parabolic;
      if (x + step - a < tol2 || b - (x + step) < tol2) step = std::copysign(tol1, xm - x);
    } else {
      stepBeforeLast = x >= xm ? a - x : b - x;
      step = kGoldenSection * stepBeforeLast;
    }
    const double u = std::min(
        hi, std::max(lo, std::fabs(step) >= tol1 ? x + step : x + std::copysign(tol1, step)));
    const double fu = -lnLAt(u);
    if (fu <= fx) {
      if (u >= x)
        a = x;
      else
        b = x;
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    } else {
      if (u < x)
        a = u;
      else
        b = u;
      if (fu <= fw || w == x) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u;
        fv = fu;
      }
    }
  }
  return Probe{x, -fx};
}

// Optimises one free value; returns ln L afterwards (at least `current`).
double OptimizeValue(
    LineTarget& target, double current, Model& saved, const Model& model, double gainTolerance) {
  Scale scale = Scale::kLog;
  double lo = kMinOptRate, hi = kMaxOptRate;
  switch (target.Type()) {
    case PARAM_RELATIVERATES:
    case PARAM_RATEMULTS:
      break;
    case PARAM_STATEFREQS:
      scale = Scale::kLogOdds;
      lo = kMinOptFreq;
      hi = kMaxOptFreq;
      break;
    case PARAM_ALPHASHAPE:
      lo = kMinOptAlpha;
      hi = kMaxOptAlpha;
      break;
    case PARAM_RATEPROPS:
      lo = kMinOptFlexProp;
      hi = 1.0;
      break;
    case PARAM_PROPINVAR:
      scale = Scale::kLinear;
      lo = 0.0;
      hi = model.MaxPropInvar();
      break;
  }
  if (target.IsCommonRateFactor()) {
    // The factor keeps the largest rate within the bounds; smaller ones may fall below the
    // lower bound, which only says that they are as good as 0.
    const double largest = target.LargestSavedRate();
    if (!(largest > 0.0)) return current;
    lo = kMinOptRate / largest;
    hi = kMaxOptRate / largest;
  }
  if (!(hi > lo)) return current;
  const double xLo = ToScale(scale, lo), xHi = ToScale(scale, hi);
  const double firstStep = scale == Scale::kLinear ? kFirstLinearStepShare * (hi - lo) : kFirstStep;
  auto lnLAt = [&](double x) {
    // The ends of the range are the bounds themselves, not their round trip through the scale.
    const double value = x <= xLo ? lo : x >= xHi ? hi : ToValue(scale, x);
    return target.LnLAt(value);
  };

  const double value = target.SavedValue();
  Probe start;
  if (value >= lo && value <= hi) {
    start = Probe{ToScale(scale, value), current};
  } else {
    const double inside = value < lo ? xLo : xHi;
    start = Probe{inside, lnLAt(inside)};
  }
  const Probe best =
      MaximizeOnLine(lnLAt, xLo, xHi, start, firstStep, kLineTolerance, gainTolerance);
  if (!(best.lnL > current)) {
    target.Restore();
    return current;
  }
  const double lnL = lnLAt(best.x);
  saved.CopyModel(model);
  return lnL;
}

// Every free value of a model on its optimisation scale, in the order of the parameter
// objects: logarithms of the rates (not G-T), of the frequencies, of the gamma shape and of
// the flex values, the proportion of invariable sites itself. A model holds at most this
// many: one proportion, four frequencies, five rates, or two values per flex category.
constexpr int kMaxCoordinates = 4 + 5 + 2 * Model::kMaxRateCats + 1;

// The coordinates of one parameter object: six relative rates have five, G-T staying 1.
int CoordinateCount(const BaseParameter& parameter) {
  const bool sixRates = parameter.Type() == PARAM_RELATIVERATES && parameter.NumElements() == 6;
  return sixRates ? 5 : parameter.NumElements();
}

int GatherCoordinates(const Model& model, double* x) {
  int n = 0;
  for (const auto& owned : model.ParamsToMutate()) {
    const BaseParameter& parameter = *owned;
    const int count = CoordinateCount(parameter);
    for (int i = 0; i < count; ++i)
      x[n++] =
          parameter.Type() == PARAM_PROPINVAR ? parameter.Value(i) : std::log(parameter.Value(i));
  }
  return n;
}

// The model at before + t (after - before), each coordinate kept within its bounds (or
// within the two end points, where one of them lies outside the bounds).
void ApplyCoordinates(Model& model, const double* before, const double* after, double t) {
  int n = 0;
  for (const auto& owned : model.ParamsToMutate()) {
    BaseParameter& parameter = *owned;
    const ParameterType type = parameter.Type();
    const int count = CoordinateCount(parameter);
    double lo = std::log(kMinOptRate), hi = std::log(kMaxOptRate);
    if (type == PARAM_ALPHASHAPE) {
      lo = std::log(kMinOptAlpha);
      hi = std::log(kMaxOptAlpha);
    } else if (type == PARAM_RATEPROPS) {
      lo = std::log(kMinOptFlexProp);
      hi = 0.0;
    } else if (type == PARAM_PROPINVAR) {
      lo = 0.0;
      hi = model.MaxPropInvar();
    }
    double freqSum = 0.0;
    for (int i = 0; i < count; ++i, ++n) {
      const double x = before[n] + t * (after[n] - before[n]);
      const double xLo = std::min({lo, before[n], after[n]}),
                   xHi = std::max({hi, before[n], after[n]});
      const double clamped = std::min(xHi, std::max(xLo, x));
      const double value = type == PARAM_PROPINVAR ? clamped : std::exp(clamped);
      parameter.SetValue(i, value);
      freqSum += value;
    }
    // Frequencies are free in their logarithms and normalised afterwards, so every point on
    // the line is a valid set of four.
    if (type == PARAM_STATEFREQS)
      for (int i = 0; i < count; ++i) parameter.SetValue(i, parameter.Value(i) / freqSum);
    model.UpdateAfterChange(type);
  }
}

// Every branch length of a tree (nodes 1 .. numNodesTotal - 1) as its logarithm.
void GatherLogLengths(const Tree& tree, std::vector<double>& logLengths) {
  logLengths.resize(static_cast<size_t>(std::max(0, tree.numNodesTotal - 1)));
  for (int i = 1; i < tree.numNodesTotal; ++i)
    logLengths[static_cast<size_t>(i - 1)] = std::log(tree.Node(i)->dlen);
}

void ApplyLogLengths(Tree& tree, const double* before, const double* after, double t) {
  for (int i = 1; i < tree.numNodesTotal; ++i) {
    const double x = before[i - 1] + t * (after[i - 1] - before[i - 1]);
    tree.Node(i)->dlen = std::clamp(std::exp(x), TreeSettings::minBrlen, TreeSettings::maxBrlen);
  }
}

// Steps further along the way the tree went from `before` to `after` (t = 1 is where it
// ended, t = 0 where it started), as in Powell's method: values that move together along a
// ridge (the gamma shape, the proportion of invariable sites and the tree length, typically)
// cross it one small step per pass, and this follows the ridge in one line search. Branch
// lengths take part when both length arrays are given (as logarithms). Returns ln L
// afterwards (at least `current`); `saved` holds the model at t = 1 and is updated.
double ExtrapolateAlong(LikelihoodContext& lc, Tree& tree, Model& model, Model& saved,
    const double* before, const double* after, const double* lengthsBefore,
    const double* lengthsAfter, const double* endLengths, double current, double gainTolerance) {
  constexpr double kLongestStep = 100.0;  // in passes; the bounds cut it shorter anyway
  constexpr double kTolerance = 1e-3;     // in passes
  auto score = [&]() { return ScoreTrial(lc, tree); };
  const bool withLengths = lengthsBefore != nullptr && lengthsAfter != nullptr;
  bool haveLast = false;
  double lastT = 0.0, lastLnL = 0.0;
  auto lnLAt = [&](double t) {
    if (haveLast && t == lastT) return lastLnL;
    ApplyCoordinates(model, before, after, t);
    if (withLengths) ApplyLogLengths(tree, lengthsBefore, lengthsAfter, t);
    haveLast = true;
    lastT = t;
    lastLnL = score();
    return lastLnL;
  };
  const Probe best =
      MaximizeOnLine(lnLAt, 0.0, kLongestStep, Probe{1.0, current}, 1.0, kTolerance, gainTolerance);
  if (!(best.lnL > current)) {
    model.CopyModel(saved);
    if (withLengths)
      for (int i = 1; i < tree.numNodesTotal; ++i) tree.Node(i)->dlen = endLengths[i - 1];
    return score();
  }
  const double lnL = lnLAt(best.x);
  saved.CopyModel(model);
  return lnL;
}

// The bounds of every coordinate of GatherCoordinates, in its order.
int CoordinateBounds(const Model& model, double* lo, double* hi) {
  int n = 0;
  for (const auto& owned : model.ParamsToMutate()) {
    const BaseParameter& parameter = *owned;
    const ParameterType type = parameter.Type();
    const int count = CoordinateCount(parameter);
    double l = std::log(kMinOptRate), h = std::log(kMaxOptRate);
    if (type == PARAM_STATEFREQS) {
      l = std::log(kMinOptFreq);
      h = std::log(kMaxOptFreq);
    } else if (type == PARAM_ALPHASHAPE) {
      l = std::log(kMinOptAlpha);
      h = std::log(kMaxOptAlpha);
    } else if (type == PARAM_RATEPROPS) {
      l = std::log(kMinOptFlexProp);
      h = 0.0;
    } else if (type == PARAM_PROPINVAR) {
      l = 0.0;
      h = model.MaxPropInvar();
    }
    for (int i = 0; i < count; ++i, ++n) {
      lo[n] = l;
      hi[n] = h;
    }
  }
  return n;
}

// For every coordinate of GatherCoordinates, the first coordinate of its group when it is the
// last of a group that is normalised after every change (the four frequencies, the flex rates,
// the flex proportions), else -1. Moving a whole group together changes nothing, so the
// partial derivatives of a group sum to 0 and the last one follows from the others.
void NormalisedGroups(const Model& model, int* lastOfGroup) {
  int n = 0;
  for (const auto& owned : model.ParamsToMutate()) {
    const BaseParameter& parameter = *owned;
    const ParameterType type = parameter.Type();
    const int count = CoordinateCount(parameter);
    const bool normalised =
        type == PARAM_STATEFREQS || type == PARAM_RATEMULTS || type == PARAM_RATEPROPS;
    for (int i = 0; i < count; ++i) lastOfGroup[n + i] = -1;
    if (normalised && count > 1) lastOfGroup[n + count - 1] = n;
    n += count;
  }
}

}  // namespace

double OptimizeModelJointly(
    LikelihoodContext& lc, Tree& tree, double tolerance, JointCurvature* curvature) {
  Model& model = *tree.mod;
  // Differences of this width on the optimisation scales. Forward ones err by about half the
  // width times the curvature, which only bends the early steps; the last steps, which decide
  // where the search ends, take central ones, whose error (the width squared times the third
  // derivative) stays far below the gains that matter. The rounding error of ln L (some 1e-12
  // of it) divided by the width stays far below 1e-3.
  constexpr double kDifference = 1e-4;
  constexpr int kMaxIterations = 200;
  // A step the line search finds is trusted to this share of its length; the search then
  // only asks to have gained.
  constexpr double kLineToleranceShare = 0.05;
  constexpr double kLongestStep = 8.0;  // in quasi-Newton steps
  constexpr double kShrink = 0.01;
  double x[kMaxCoordinates], lo[kMaxCoordinates], hi[kMaxCoordinates];
  const int n = GatherCoordinates(model, x);
  CoordinateBounds(model, lo, hi);
  RescoreWholeTree(lc, tree);
  const double start = tree.lnL;
  if (n == 0) return 0.0;
  // The point x, within its bounds (values moved inside only if that is better, as a start
  // from a file may lie outside).
  const auto at = [&](const double* point) {
    ApplyCoordinates(model, point, point, 0.0);
    return ScoreTrial(lc, tree);
  };
  std::vector<double> inverse(static_cast<size_t>(n * n), 0.0);  // of the Hessian of -ln L
  for (int i = 0; i < n; ++i) inverse[static_cast<size_t>(i * n + i)] = 1.0;
  // A curvature learnt before is tried first; a step it cannot make gain starts afresh.
  bool warm = curvature != nullptr && curvature->inverse.size() == inverse.size();
  double gradient[kMaxCoordinates], previousGradient[kMaxCoordinates], step[kMaxCoordinates];
  double trial[kMaxCoordinates], direction[kMaxCoordinates];
  double current = start;
  bool scaled = false;
  if (warm) {
    inverse = curvature->inverse;
    scaled = curvature->scaled;
  }
  Model best(model.Settings());
  best.CopyModel(model);
  int lastOfGroup[kMaxCoordinates];
  NormalisedGroups(model, lastOfGroup);
  bool central = false;
  double shrink = 1.0;  // of the first step, while a line search on the first scale finds nothing
  // The gradient of -ln L; at a bound one-sided, inwards.
  const auto differentiate = [&](double* g) {
    for (int i = 0; i < n; ++i) {
      if (lastOfGroup[i] >= 0) {
        g[i] = 0.0;
        for (int j = lastOfGroup[i]; j < i; ++j) g[i] -= g[j];
        continue;
      }
      std::copy(x, x + n, trial);
      const double up = std::min(hi[i], x[i] + kDifference);
      const double down = std::max(lo[i], x[i] - kDifference);
      if (!(up > down)) {
        g[i] = 0.0;
        continue;
      }
      if (!central) {
        trial[i] = up > x[i] ? up : down;
        g[i] = (-at(trial) + current) / (trial[i] - x[i]);
      } else {
        trial[i] = up;
        const double fUp = up > x[i] ? -at(trial) : -current;
        trial[i] = down;
        const double fDown = down < x[i] ? -at(trial) : -current;
        g[i] = (fUp - fDown) / (up - down);
      }
      if (!std::isfinite(g[i])) g[i] = 0.0;
    }
  };
  differentiate(gradient);
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    // The quasi-Newton direction, held at every bound it would cross.
    for (int i = 0; i < n; ++i) {
      double d = 0.0;
      for (int j = 0; j < n; ++j) d -= inverse[static_cast<size_t>(i * n + j)] * gradient[j];
      if ((x[i] <= lo[i] && d < 0) || (x[i] >= hi[i] && d > 0)) d = 0.0;
      direction[i] = d;
    }
    double slope = 0.0;
    for (int i = 0; i < n; ++i) slope += direction[i] * gradient[i];
    if (!(slope < 0)) {
      // Not downhill (an approximation gone wrong at the bounds): steepest descent again.
      std::fill(inverse.begin(), inverse.end(), 0.0);
      for (int i = 0; i < n; ++i) {
        inverse[static_cast<size_t>(i * n + i)] = 1.0;
        direction[i] = (x[i] <= lo[i] && gradient[i] > 0) || (x[i] >= hi[i] && gradient[i] < 0)
                           ? 0.0
                           : -gradient[i];
      }
      scaled = false;
    }
    bool haveLast = false;
    double lastT = 0.0, lastLnL = 0.0;
    auto lnLAt = [&](double t) {
      if (haveLast && t == lastT) return lastLnL;
      for (int i = 0; i < n; ++i) trial[i] = std::clamp(x[i] + t * direction[i], lo[i], hi[i]);
      haveLast = true;
      lastT = t;
      lastLnL = at(trial);
      return lastLnL;
    };
    // Until the curvature is known, the first trial moves no value further than one-value
    // optimisation's first step.
    double largest = 0.0;
    for (int i = 0; i < n; ++i) largest = std::max(largest, std::fabs(direction[i]));
    if (!(largest > 0)) break;
    const double unscaledStep = std::min(1.0, kFirstStep / largest);
    const double firstStep = scaled ? 1.0 : unscaledStep * shrink;
    const double longest = scaled ? kLongestStep : kLongestStep * unscaledStep * 100;
    const Probe found = MaximizeOnLine(lnLAt, 0.0, longest, Probe{0.0, current}, firstStep,
        kLineToleranceShare * firstStep, tolerance);
    if (!(found.lnL > current)) {
      if (warm) {
        warm = false;
        std::fill(inverse.begin(), inverse.end(), 0.0);
        for (int i = 0; i < n; ++i) inverse[static_cast<size_t>(i * n + i)] = 1.0;
        scaled = false;
        continue;
      }
      // Where the likelihood curves far more sharply along the gradient than the first step
      // allows for (next to the saddle of a category split in two, above all), its maximum lies
      // closer to the start than the line search looks: once more on a smaller scale, when the
      // slope promises that scale a gain worth having.
      if (!scaled && shrink == 1.0 && -slope * firstStep * kShrink > tolerance) {
        shrink = kShrink;
        continue;
      }
      if (central) break;
      // A forward gradient may point nowhere near the optimum: central ones decide.
      central = true;
      shrink = 1.0;
      differentiate(gradient);
      continue;
    }
    shrink = 1.0;
    lnLAt(found.x);
    const double gain = found.lnL - current;
    // The coordinates the model holds now: normalising may have moved them.
    double moved[kMaxCoordinates];
    GatherCoordinates(model, moved);
    for (int i = 0; i < n; ++i) {
      step[i] = moved[i] - x[i];
      x[i] = moved[i];
    }
    current = tree.lnL;
    best.CopyModel(model);
    warm = false;
    if (gain < tolerance) {
      if (central) break;
      central = true;
    }
    std::copy(gradient, gradient + n, previousGradient);
    differentiate(gradient);
    // BFGS update of the inverse Hessian, skipped where the curvature is not positive.
    double y[kMaxCoordinates], sy = 0.0, yy = 0.0;
    for (int i = 0; i < n; ++i) {
      y[i] = gradient[i] - previousGradient[i];
      sy += step[i] * y[i];
      yy += y[i] * y[i];
    }
    if (!(sy > 1e-12 * std::sqrt(yy))) continue;
    if (!scaled) {
      // The first step sets the scale of the identity it started from.
      std::fill(inverse.begin(), inverse.end(), 0.0);
      for (int i = 0; i < n; ++i) inverse[static_cast<size_t>(i * n + i)] = sy / yy;
      scaled = true;
    }
    double hy[kMaxCoordinates], yhy = 0.0;
    for (int i = 0; i < n; ++i) {
      hy[i] = 0.0;
      for (int j = 0; j < n; ++j) hy[i] += inverse[static_cast<size_t>(i * n + j)] * y[j];
      yhy += y[i] * hy[i];
    }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        inverse[static_cast<size_t>(i * n + j)] +=
            ((sy + yhy) * step[i] * step[j]) / (sy * sy) - (hy[i] * step[j] + step[i] * hy[j]) / sy;
  }
  model.CopyModel(best);
  RescoreWholeTree(lc, tree);
  if (curvature != nullptr) {
    curvature->inverse = inverse;
    curvature->scaled = scaled;
  }
  return tree.lnL - start;
}

double OptimizeModelParameters(LikelihoodContext& lc, Tree& tree, double gainTolerance) {
  Model& model = *tree.mod;
  // The state before the value in work, so that every trial moves exactly one value.
  Model saved(model.Settings());
  saved.CopyModel(model);
  RescoreWholeTree(lc, tree);
  const double start = tree.lnL;
  double current = start;
  const auto& parameters = model.ParamsToMutate();
  double before[kMaxCoordinates], after[kMaxCoordinates];
  GatherCoordinates(model, before);
  // The proportion of invariable sites and the gamma shape trade against each other along a
  // narrow ridge that one-at-a-time steps cross only slowly: the proportion is optimised on
  // its profile, the shape at its best for every trial proportion.
  size_t alphaIndex = parameters.size();
  for (size_t index = 0; index < parameters.size(); ++index)
    if (parameters[index]->Type() == PARAM_ALPHASHAPE) alphaIndex = index;
  Model profileScratch(model.Settings());
  for (size_t index = 0; index < parameters.size(); ++index) {
    const BaseParameter& parameter = *parameters[index];
    for (int element = 0; element < parameter.NumElements(); ++element) {
      LineTarget target(lc, tree, model, saved, index, element);
      if (parameter.Type() == PARAM_PROPINVAR && alphaIndex < parameters.size())
        target.FollowWith(alphaIndex, profileScratch, gainTolerance);
      current = OptimizeValue(target, current, saved, model, gainTolerance);
    }
  }
  if (!parameters.empty()) {
    GatherCoordinates(model, after);
    current = ExtrapolateAlong(
        lc, tree, model, saved, before, after, nullptr, nullptr, nullptr, current, gainTolerance);
  }
  return current - start;
}

OptimizationPoint::OptimizationPoint(const Tree& tree) : coordinates(kMaxCoordinates) {
  GatherCoordinates(*tree.mod, coordinates.data());
  GatherLogLengths(tree, logLengths);
}

double ExtrapolateRound(
    LikelihoodContext& lc, Tree& tree, const OptimizationPoint& start, double gainTolerance) {
  Model& model = *tree.mod;
  Model saved(model.Settings());
  saved.CopyModel(model);
  const OptimizationPoint end(tree);
  std::vector<double> endLengths(static_cast<size_t>(std::max(0, tree.numNodesTotal - 1)));
  for (int i = 1; i < tree.numNodesTotal; ++i)
    endLengths[static_cast<size_t>(i - 1)] = tree.Node(i)->dlen;
  RescoreWholeTree(lc, tree);
  const double before = tree.lnL;
  const double after =
      ExtrapolateAlong(lc, tree, model, saved, start.coordinates.data(), end.coordinates.data(),
          start.logLengths.data(), end.logLengths.data(), endLengths.data(), before, gainTolerance);
  return after - before;
}

RoundsEnd OptimizeInRounds(LikelihoodContext& lc, Tree& tree, double roundGain, bool withModel,
    int maxRounds, const std::function<bool(const OptimizationRound&)>& afterRound,
    ModelStep modelStep, double lineGain) {
  // Each branch stops once a Newton step would gain less than its share of the round's
  // threshold, so a pass over all branches leaves less than the threshold behind; below the
  // floor the steps are lost in rounding anyway.
  constexpr double kPrecisionFloor = 1e-10;
  const int numBranches = tree.numNodesTotal - 1;
  const double precision = std::max(kPrecisionFloor, roundGain / std::max(1, numBranches));
  CondLikePool& pool = lc.pool;
  const auto score = [&]() {
    Score(lc, tree, 0);
    if (pool.MemLevel() > 0) pool.ClearTempReservations(tree);
    return tree.lnL;
  };
  RoundsEnd end;
  JointCurvature curvature;
  double lnL = score();
  for (int round = 1; round <= maxRounds; ++round) {
    OptimizationRound r;
    r.round = round;
    const double before = lnL;
    const OptimizationPoint start(tree);
    OptimizeAllBranches(lc, tree, precision);
    lnL = score();
    r.branchGain = lnL - before;
    if (withModel) {
      r.modelGain = modelStep == ModelStep::kJoint
                        ? OptimizeModelJointly(lc, tree, roundGain / 10, &curvature)
                        : OptimizeModelParameters(lc, tree, lineGain);
      r.jointGain = ExtrapolateRound(lc, tree, start, lineGain);
      lnL = tree.lnL;  // left scored
      if (pool.MemLevel() > 0) pool.ClearTempReservations(tree);
    }
    r.lnL = lnL;
    r.gain = lnL - before;
    end.rounds = round;
    end.lastGain = lnL - before;
    if (afterRound && afterRound(r)) {
      end.stoppedByCaller = true;
      break;
    }
    if (!(end.lastGain >= roundGain)) break;
  }
  return end;
}
