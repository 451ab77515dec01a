#include "search/ModelSelection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>

#include "base/DurableWrite.h"
#include "base/ErrorException.h"
#include "base/FailureCode.h"
#include "base/Files.h"
#include "base/MessageLog.h"
#include "data/HKYData.h"
#include "likelihood/BranchOptimizer.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Evaluation.h"
#include "likelihood/KernelThreads.h"
#include "likelihood/LikelihoodContext.h"
#include "likelihood/ModelOptimizer.h"
#include "model/Model.h"
#include "model/ModelOutput.h"
#include "model/ModelSpecification.h"
#include "search/RunSettings.h"
#include "search/RunSummary.h"
#include "search/SearchContext.h"
#include "search/StartingConditions.h"
#include "tree/Bipartition.h"
#include "tree/Constraint.h"
#include "tree/Tree.h"

namespace {

// A surface so flat that every round still gains a little ends here whatever it gains.
constexpr int kMaxRounds = 200;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// While rounds still gain much, what is left of a fit may be many times the last gain: a
// fit that converges by a factor of ten per round has a tenth of it left, one crawling along a
// ridge can have ten times more.
constexpr double kHopelessGainFactor = 20.0;
// A fit's line searches end once the parabola through their best points promises less than
// this share of a round's threshold: most of a fit's scores went into narrowing brackets at
// values that no longer moved. A round leaves at most a few such shares behind, and the rounds
// go on while they gain the threshold; on the 15 shared alignments every lnL stayed within
// 0.0011 of the fits without it, with a third fewer scores.
constexpr double kLineGainShare = 0.1;

// Frequencies in order of the values they free: equal (none), empirical (taken from the
// data), estimated.
int FreqRank(const std::string& freqs) {
  return freqs == "equal" ? 0 : freqs == "empirical" ? 1 : 2;
}

enum class RateHet { kNone, kInv, kGamma, kInvGamma, kFlex };

RateHet RateHetOf(const CandidateModel& c) {
  if (c.ratehetmodel == "flex") return RateHet::kFlex;
  if (c.ratehetmodel == "gamma") return c.invariantSites ? RateHet::kInvGamma : RateHet::kGamma;
  return c.invariantSites ? RateHet::kInv : RateHet::kNone;
}

bool SameRateHet(const CandidateModel& a, const CandidateModel& b) {
  return RateHetOf(a) == RateHetOf(b) && a.numRateCats == b.numRateCats;
}

bool SameSubstitution(const CandidateModel& a, const CandidateModel& b) {
  return a.nst == b.nst && a.statefrequencies == b.statefrequencies;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text + " ") {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

ModelSpecification SpecificationOf(const CandidateModel& c) {
  return ModelSpecification::FromSettings(c.statefrequencies, c.RateMatrixSetting(),
      c.InvariantSitesSetting(), c.ratehetmodel, c.numRateCats);
}

FittedValues ValuesOf(const Model& model, const Tree& tree) {
  FittedValues v;
  for (int i = 0; i < 6; ++i) v.rates[i] = model.Rate(i);
  for (int i = 0; i < 4; ++i) v.freqs[i] = model.StateFreq(i);
  v.alpha = model.Alpha();
  v.pinv = model.PropInvar();
  v.rateMults.assign(model.RateMults(), model.RateMults() + model.NRateCats());
  v.rateProbs.assign(model.RateProbs(), model.RateProbs() + model.NRateCats());
  for (int i = 1; i < tree.numNodesTotal; ++i) v.lengths.push_back(tree.Node(i)->dlen);
  return v;
}

// What a start takes over from a fitted neighbour.
enum : unsigned { kSubstitution = 1, kRateHet = 2, kLengths = 4, kAll = 7 };

// The values of `from` that mean the same in the candidate `to` go into `model` (built for
// `to`, at its default values) and the tree.
void TakeOver(Model& model, Tree& tree, const CandidateModel& to, const ModelFit& from,
    unsigned what) {
  const FittedValues& v = from.fit;
  if (what & kSubstitution) {
    if ((to.nst == 6 && from.model.nst >= 2) || (to.nst == 2 && from.model.nst == 2))
      model.SetRmat(v.rates);
    if (to.statefrequencies == "estimate" && from.model.statefrequencies != "equal")
      model.SetPis(v.freqs);
  }
  if (what & kRateHet) {
    const RateHet target = RateHetOf(to), source = RateHetOf(from.model);
    if (to.invariantSites && from.model.invariantSites)
      model.SetPinv(std::min(v.pinv, model.MaxPropInvar()));
    const bool sourceGamma = source == RateHet::kGamma || source == RateHet::kInvGamma;
    if ((target == RateHet::kGamma || target == RateHet::kInvGamma) && sourceGamma)
      model.SetAlpha(v.alpha);
    if (target == RateHet::kFlex) {
      const int k = to.numRateCats;
      if (source == RateHet::kFlex && from.model.numRateCats == k) {
        model.SetFlexRates(v.rateMults.data(), v.rateProbs.data());
        model.UpdateAfterChange(PARAM_RATEMULTS);
      } else if (source == RateHet::kFlex && from.model.numRateCats == k - 1) {
        // One more category: the heaviest one splits into two halves on either side of its
        // rate, which keeps the mean and lets the optimiser pull them apart.
        std::vector<double> rates = v.rateMults, probs = v.rateProbs;
        const size_t heaviest =
            static_cast<size_t>(std::max_element(probs.begin(), probs.end()) - probs.begin());
        const double r = rates[heaviest], p = probs[heaviest] / 2;
        rates[heaviest] = 0.75 * r;
        probs[heaviest] = p;
        rates.insert(rates.begin() + static_cast<long>(heaviest) + 1, 1.25 * r);
        probs.insert(probs.begin() + static_cast<long>(heaviest) + 1, p);
        model.SetFlexRates(rates.data(), probs.data());
        model.UpdateAfterChange(PARAM_RATEMULTS);
      } else if (sourceGamma) {
        model.SetAlpha(v.alpha);  // the gamma categories of the fitted shape, normalised
      }
    }
  }
  model.UpdateQ();
  if ((what & kLengths) && static_cast<int>(v.lengths.size()) == tree.numNodesTotal - 1)
    for (int i = 1; i < tree.numNodesTotal; ++i) tree.Node(i)->dlen = v.lengths[static_cast<size_t>(i - 1)];
}

// A start of a fit: fitted neighbours and what each gives, in the order they are applied.
using Start = std::vector<std::pair<const ModelFit*, unsigned>>;

// The fits share one tree and one pool, rebuilt whenever the number of categories changes.
class Fitter {
 public:
  Fitter(HKYData& d, double budget, double prec) : data(d), budgetMegs(budget), roundGain(prec) {}
  ~Fitter() {
    if (tree != nullptr) {
      context.likelihood.pool.ReturnAllHolders(*tree);
      tree->mod = nullptr;
    }
  }
  Fitter(const Fitter&) = delete;
  Fitter& operator=(const Fitter&) = delete;

  // The pool for `numRates` categories; the tree gets fresh holders in it.
  void EnsurePool(int numRates) {
    if (numRates == poolRates) return;
    CondLikePool& pool = context.likelihood.pool;
    if (tree != nullptr) pool.ReturnAllHolders(*tree);
    const int n = data.NTax();
    const MemoryPlan plan = CondLikePool::PlanMemory(budgetMegs, 1, n, data.NChar(), numRates);
    if (plan.memLevel < 0)
      throw ErrorException(
          "Not enough memory specified in config file (megsclamemory) for model selection "
          "with %d rate categories!",
          numRates);
    pool.Build(n, data.NChar(), numRates, 1, plan.numClas, plan.memLevel);
    context.likelihood.Prepare(data);
    poolRates = numRates;
    if (tree != nullptr) pool.AssignFreshHolders(*tree);
  }

  // After a failed fit nothing of the pool's state is trusted.
  void ForgetPool() { poolRates = -1; }

  // Its own stream, seeded as the run's is: the stepwise tree is the one the search would
  // draw first, and the search's stream is left as it is. Before the tree, whose holders
  // index into its pool.
  SearchContext context;
  std::unique_ptr<Tree> tree;
  std::vector<double> startLengths;  // of the tree as it was given

  // Fits `row` from the start that scores highest: each start is a list of fitted neighbours
  // (any may be null) and what is taken from each, applied in turn to the default values and
  // the tree's starting lengths. `hopeless` (may be empty) is asked after every round with the
  // lnL so far and the round's gain; when it says so, the fit ends there, abandoned.
  void Fit(ModelFit& row, const std::vector<Start>& starts,
      const std::function<bool(double, double)>& hopeless) {
    const auto began = std::chrono::steady_clock::now();
    try {
      context.modelSpec = SpecificationOf(row.model);
      EnsurePool(row.model.numRateCats);
      Model model(context.modelSpec), trial(context.modelSpec);
      model.SetDefaultModelParameters(data);
      double best = -kInfinity;
      std::vector<double> bestLengths = startLengths;
      for (const Start& start : starts) {
        trial.SetDefaultModelParameters(data);
        SetLengths(startLengths);
        tree->mod = &trial;
        const double lnL = StartFrom(trial, row.model, start);
        if (lnL > best || best == -kInfinity) {
          best = lnL;
          model.CopyModel(trial);
          bestLengths = Lengths();
        }
      }
      if (starts.empty()) model.UpdateQ();
      SetLengths(bestLengths);
      tree->mod = &model;
      const double lnL = Converge(hopeless, row.abandonedAfter);
      if (!std::isfinite(lnL))
        throw ErrorException("the log-likelihood is %g, not a finite number", lnL);
      row.fitted = true;
      row.lnL = lnL;
      row.fit = ValuesOf(model, *tree);
      std::ostringstream text;
      text.precision(6);
      OutputModel(model, text);
      row.values = text.str();
      // The model string separates flex categories by tabs, which would split the table's
      // last column.
      std::replace(row.values.begin(), row.values.end(), '\t', ' ');
      while (!row.values.empty() && row.values.front() == ' ') row.values.erase(0, 1);
      while (!row.values.empty() && row.values.back() == ' ') row.values.pop_back();
      tree->mod = nullptr;
    } catch (const ErrorException& error) {
      Fail(row, error.Message());
    } catch (const FailureCode&) {
      Fail(row, "the conditional likelihoods could not be kept representable");
    }
    row.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }

 private:
  void Fail(ModelFit& row, const std::string& why) {
    row.fitted = false;
    row.failure = why;
    tree->mod = nullptr;
    SetLengths(startLengths);
    ForgetPool();
  }

  std::vector<double> Lengths() const {
    std::vector<double> lengths;
    for (int i = 1; i < tree->numNodesTotal; ++i) lengths.push_back(tree->Node(i)->dlen);
    return lengths;
  }
  void SetLengths(const std::vector<double>& lengths) {
    for (int i = 1; i < tree->numNodesTotal; ++i)
      tree->Node(i)->dlen = lengths[static_cast<size_t>(i - 1)];
  }

  double StartFrom(Model& model, const CandidateModel& candidate, const Start& sources) {
    for (const auto& [source, what] : sources)
      if (source != nullptr) TakeOver(model, *tree, candidate, *source, what);
    model.UpdateQ();
    return ScoreTree();
  }

  double ScoreTree() {
    LikelihoodContext& lc = context.likelihood;
    CondLikePool& pool = lc.pool;
    pool.MakeAllHoldersStale(*tree);
    Score(lc, *tree, 0);
    if (pool.MemLevel() > 0) pool.ClearTempReservations(*tree);
    return tree->lnL;
  }

  // The final optimisation of a search, until a round gains less than roundGain. A fit that
  // `hopeless` gives up on records its round in `abandonedAfter`.
  double Converge(const std::function<bool(double, double)>& hopeless, int& abandonedAfter) {
    const bool withModel = !tree->mod->ParamsToMutate().empty();
    const double lineGain = kLineGainShare * roundGain;
    ScoreTree();
    const auto afterRound = [&](const OptimizationRound& r) {
      return r.gain >= roundGain && hopeless && hopeless(r.lnL, r.gain);
    };
    // Flex rates and their proportions trade along ridges that one value at a time crosses in
    // many small rounds (DS1: 56 rounds for SYM+R3): quasi-Newton rounds follow them first, and
    // rounds of one value at a time then end where every other fit ends.
    int roundsBefore = 0;
    if (withModel && context.modelSpec.flexRates) {
      const RoundsEnd end = OptimizeInRounds(context.likelihood, *tree, roundGain, withModel,
          kMaxRounds, afterRound, ModelStep::kJoint, lineGain);
      if (end.stoppedByCaller) {
        abandonedAfter = end.rounds;
        return tree->lnL;
      }
      roundsBefore = end.rounds;
    }
    const RoundsEnd end = OptimizeInRounds(context.likelihood, *tree, roundGain, withModel,
        kMaxRounds, afterRound, ModelStep::kOneAtATime, lineGain);
    if (end.stoppedByCaller) abandonedAfter = roundsBefore + end.rounds;
    return tree->lnL;
  }

  HKYData& data;
  double budgetMegs;
  double roundGain;
  int poolRates = -1;
};

const ModelFit* Find(const std::vector<ModelFit>& fits, size_t upTo,
    const std::function<bool(const CandidateModel&)>& matches) {
  for (size_t i = 0; i < upTo; ++i)
    if (fits[i].fitted && matches(fits[i].model)) return &fits[i];
  return nullptr;
}

// The fitted candidate with the same rate heterogeneity and the nearest simpler substitution
// model: fewer rates with the same frequencies first (GTR from HKY), then simpler
// frequencies.
const ModelFit* SubstitutionParent(
    const std::vector<ModelFit>& fits, size_t upTo, const CandidateModel& c) {
  const ModelFit* best = nullptr;
  for (size_t i = 0; i < upTo; ++i) {
    const ModelFit& f = fits[i];
    if (!f.fitted || !SameRateHet(f.model, c) || SameSubstitution(f.model, c)) continue;
    if (f.model.nst > c.nst || FreqRank(f.model.statefrequencies) > FreqRank(c.statefrequencies))
      continue;
    const auto key = [](const CandidateModel& m) {
      return std::make_pair(FreqRank(m.statefrequencies), m.nst);
    };
    if (best == nullptr || key(f.model) > key(best->model)) best = &f;
  }
  return best;
}

// The criterion value of a row, infinite when it has none.
double CriterionOf(const ModelFit& f, Criterion criterion) {
  if (!f.fitted) return kInfinity;
  return criterion == Criterion::kAic ? f.aic : criterion == Criterion::kAicc ? f.aicc : f.bic;
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::string CandidateModel::RateMatrixSetting() const {
  return nst == 1 ? "1rate" : nst == 2 ? "2rate" : "6rate";
}

ModelSpecificationValues CandidateModel::ModelValues() const {
  ModelSpecificationValues v;
  v.nst = nst;
  v.equalStateFreqs = statefrequencies == "equal";
  v.empiricalStateFreqs = statefrequencies == "empirical";
  v.fixStateFreqs = statefrequencies != "estimate";
  v.includeInvariantSites = invariantSites;
  v.flexRates = ratehetmodel == "flex";
  v.numRateCats = ratehetmodel == "none" ? 1 : numRateCats;
  return v;
}

std::string CandidateModel::Name() const { return ModelName(ModelValues(), KimuraName::kK80); }

double CriterionAt(Criterion criterion, double lnL, int freeParameters, int numSites) {
  const double n = numSites, k = freeParameters;
  switch (criterion) {
    case Criterion::kAic:
      return -2 * lnL + 2 * k;
    case Criterion::kAicc:
      return n - k - 1 > 0 ? -2 * lnL + 2 * k + 2 * k * (k + 1) / (n - k - 1) : kInfinity;
    case Criterion::kBic:
      break;
  }
  return -2 * lnL + k * std::log(n);
}

void ComputeCriteria(std::vector<ModelFit>& fits, int numSites) {
  for (ModelFit& f : fits) {
    if (!f.fitted) continue;
    f.aic = CriterionAt(Criterion::kAic, f.lnL, f.freeParameters, numSites);
    f.aicc = CriterionAt(Criterion::kAicc, f.lnL, f.freeParameters, numSites);
    f.bic = CriterionAt(Criterion::kBic, f.lnL, f.freeParameters, numSites);
  }
  for (const Criterion criterion : {Criterion::kAic, Criterion::kAicc, Criterion::kBic}) {
    const int best = BestFit(fits, criterion);
    const double bestValue =
        best < 0 ? kInfinity : CriterionOf(fits[static_cast<size_t>(best)], criterion);
    double sum = 0.0;
    std::vector<double> w(fits.size(), 0.0);
    for (size_t i = 0; i < fits.size(); ++i) {
      const double value = CriterionOf(fits[i], criterion);
      if (fits[i].abandonedAfter == 0 && std::isfinite(value) && std::isfinite(bestValue))
        w[i] = std::exp(-0.5 * (value - bestValue));
      sum += w[i];
    }
    for (size_t i = 0; i < fits.size(); ++i) {
      const double weight = sum > 0 ? w[i] / sum : 0.0;
      (criterion == Criterion::kAic    ? fits[i].aicWeight
          : criterion == Criterion::kAicc ? fits[i].aiccWeight
                                          : fits[i].bicWeight) = weight;
    }
  }
}

int BestFit(const std::vector<ModelFit>& fits, Criterion criterion) {
  int best = -1;
  for (size_t i = 0; i < fits.size(); ++i) {
    const double value = CriterionOf(fits[i], criterion);
    if (!fits[i].fitted || fits[i].abandonedAfter > 0 || std::isnan(value)) continue;
    if (best < 0 || value < CriterionOf(fits[static_cast<size_t>(best)], criterion))
      best = static_cast<int>(i);
  }
  return best;
}

const char* CriterionName(Criterion criterion) {
  return criterion == Criterion::kAic ? "AIC" : criterion == Criterion::kAicc ? "AICc" : "BIC";
}

bool SelectionCriterion(const std::string& value, Criterion& criterion) {
  if (value == "none") return false;
  if (value == "aic")
    criterion = Criterion::kAic;
  else if (value == "aicc")
    criterion = Criterion::kAicc;
  else if (value == "bic")
    criterion = Criterion::kBic;
  else
    throw ErrorException(
        "Unknown setting for modelselection: %s (give none, aic, aicc or bic)", value.c_str());
  return true;
}

std::string ModelTableText(const std::vector<ModelFit>& fits, Criterion criterion, bool forScreen) {
  const int best = BestFit(fits, criterion);
  std::ostringstream out;
  char line[512];
  if (forScreen) {
    std::snprintf(line, sizeof line, "%-16s %14s %5s %13s %7s %13s %7s %13s %7s\n", "model", "lnL",
        "K", "AIC", "w-AIC", "AICc", "w-AICc", "BIC", "w-BIC");
  } else {
    std::snprintf(line, sizeof line,
        "model\tratematrix\tstatefrequencies\tinvariantsites\tratehetmodel\tnumratecats\tlnL\tK\t"
        "AIC\tw-AIC\tAICc\tw-AICc\tBIC\tw-BIC\tseconds\tstatus\tvalues\n");
  }
  out << line;
  for (size_t i = 0; i < fits.size(); ++i) {
    const ModelFit& f = fits[i];
    const std::string name = f.model.Name();
    const bool chosen = static_cast<int>(i) == best;
    if (forScreen) {
      if (!f.fitted) {
        std::snprintf(line, sizeof line, "%-16s %14s %5d   fit failed: %s\n", name.c_str(), "-",
            f.freeParameters, f.failure.c_str());
      } else {
        const std::string note =
            chosen ? std::string("  <- best by ") + CriterionName(criterion)
            : f.abandonedAfter > 0
                ? "  abandoned after round " + std::to_string(f.abandonedAfter) + " (lnL at least)"
                : std::string();
        std::snprintf(line, sizeof line,
            "%-16s %14.4f %5d %13.4f %7.4f %13.4f %7.4f %13.4f %7.4f%s\n", name.c_str(), f.lnL,
            f.freeParameters, f.aic, f.aicWeight, f.aicc, f.aiccWeight, f.bic, f.bicWeight,
            note.c_str());
      }
      out << line;
      continue;
    }
    out << name << '\t' << f.model.RateMatrixSetting() << '\t' << f.model.statefrequencies << '\t'
        << f.model.InvariantSitesSetting() << '\t' << f.model.ratehetmodel << '\t'
        << f.model.numRateCats << '\t';
    if (f.fitted) {
      out << Format("%.6f", f.lnL) << '\t' << f.freeParameters << '\t' << Format("%.6f", f.aic)
          << '\t' << Format("%.6g", f.aicWeight) << '\t' << Format("%.6f", f.aicc) << '\t'
          << Format("%.6g", f.aiccWeight) << '\t' << Format("%.6f", f.bic) << '\t'
          << Format("%.6g", f.bicWeight) << '\t' << Format("%.3f", f.seconds) << '\t'
          << (chosen ? "chosen" : f.abandonedAfter > 0 ? "abandoned" : "fitted") << '\t'
          << f.values << '\n';
    } else {
      out << "NA\t" << f.freeParameters << "\tNA\tNA\tNA\tNA\tNA\tNA\t"
          << Format("%.3f", f.seconds) << "\tfailed\t" << f.failure << '\n';
    }
  }
  return out.str();
}

std::vector<CandidateModel> CandidateModels(const RunSettings& s) {
  std::vector<int> matrices;
  for (const std::string& word : Words(s.modelselectionmatrices)) {
    const int nst = word == "1rate" ? 1 : word == "2rate" ? 2 : word == "6rate" ? 6 : 0;
    if (nst == 0)
      throw ErrorException(
          "Unknown rate matrix in modelselectionmatrices: %s (give 1rate, 2rate and/or 6rate)",
          word.c_str());
    if (std::find(matrices.begin(), matrices.end(), nst) == matrices.end()) matrices.push_back(nst);
  }
  std::vector<std::string> freqs;
  for (const std::string& word : Words(s.modelselectionfreqs)) {
    if (word != "equal" && word != "empirical" && word != "estimate")
      throw ErrorException(
          "Unknown frequencies in modelselectionfreqs: %s (give equal, empirical and/or estimate)",
          word.c_str());
    if (std::find(freqs.begin(), freqs.end(), word) == freqs.end()) freqs.push_back(word);
  }
  bool none = false, inv = false, gamma = false, invGamma = false, flex = false;
  for (const std::string& word : Words(s.modelselectionratehet)) {
    bool* flag = word == "none"        ? &none
                 : word == "inv"       ? &inv
                 : word == "gamma"     ? &gamma
                 : word == "inv+gamma" ? &invGamma
                 : word == "flex"      ? &flex
                                       : nullptr;
    if (flag == nullptr)
      throw ErrorException(
          "Unknown rate heterogeneity in modelselectionratehet: %s (give none, inv, gamma, "
          "inv+gamma and/or flex)",
          word.c_str());
    *flag = true;
  }
  if (matrices.empty() || freqs.empty() || !(none || inv || gamma || invGamma || flex))
    throw ErrorException(
        "Model selection has no candidates: modelselectionmatrices, modelselectionfreqs and "
        "modelselectionratehet must each name at least one");
  std::sort(matrices.begin(), matrices.end());
  std::sort(freqs.begin(), freqs.end(),
      [](const std::string& a, const std::string& b) { return FreqRank(a) < FreqRank(b); });

  std::vector<CandidateModel> out;
  auto addAll = [&](bool invariant, const char* ratehet, int cats) {
    for (const int nst : matrices)
      for (const std::string& f : freqs) {
        CandidateModel c;
        c.nst = nst;
        c.statefrequencies = f;
        c.invariantSites = invariant;
        c.ratehetmodel = ratehet;
        c.numRateCats = cats;
        out.push_back(c);
      }
  };
  if (none) addAll(false, "none", 1);
  if (inv) addAll(true, "none", 1);
  if (gamma) addAll(false, "gamma", s.modelselectiongammacats);
  if (invGamma) addAll(true, "gamma", s.modelselectiongammacats);
  if (flex)
    for (int k = 2; k <= s.modelselectionflexcats; ++k) addAll(false, "flex", k);
  return out;
}

ModelSelectionResult SelectModel(
    RunSettings& s, HKYData& data, const std::string& restartSuffix, int32_t seed) {
  ModelSelectionResult result;
  SelectionCriterion(s.modelselection, result.criterion);
  const std::vector<CandidateModel> candidates = CandidateModels(s);

  const auto began = std::chrono::steady_clock::now();

  if (data.NTax() < Tree::kMinTaxa)
    throw ErrorException("A tree needs at least %d taxa; the data matrix has %d.", Tree::kMinTaxa,
        data.NTax());
  data.MakeTipStrings();
  // "+F" is counted as IQ-TREE counts it, so that the table compares with ModelFinder's.
  data.CalcEmpiricalFreqs(HKYData::AmbiguityShare::kProportional);
  SetKernelThreadCount(ChooseKernelThreadCount(s.numthreads, data.NChar(), AvailableCores()));

  Fitter fitter(data, s.MemoryBudgetMegabytes(), s.finaloptprec);
  fitter.context.moves.random.SetSeed(seed);
  fitter.EnsurePool(1);
  // A constrained run selects on a tree that holds its constraints: the stepwise tree is built
  // to them, a given tree is refused as the search would refuse it.
  ConstraintList& constraints = fitter.context.moves.constraints;
  LoadConstraints(constraints, s.constraintfile, data);
  std::string treeSource = "a parsimony stepwise-addition tree";
  const bool fromFile = s.streefname != "random" && s.streefname != "stepwise";
  if (fromFile) {
    // The tree is read under the run's own model settings, which the file was written for.
    ApplyModelSettings(s, fitter.context.modelSpec);
    Model model(fitter.context.modelSpec);
    model.SetDefaultModelParameters(data);
    const StartingConditions found =
        ReadStartingConditions(fitter.context, model, fitter.tree, data, s.streefname, 0, false);
    fitter.tree->mod = nullptr;
    if (found.modelFound)
      throw ErrorException(
          "modelselection = %s chooses the model, so the starting-conditions file %s may give a "
          "tree but no model values",
          s.modelselection.c_str(), s.streefname.c_str());
    if (found.treeFound)
      treeSource = "the tree of " + s.streefname;
    else
      fitter.context.likelihood.pool.ReturnAllHolders(*fitter.tree);
    if (!found.treeFound) fitter.tree.reset();
  }
  if (fitter.tree == nullptr) {
    MessageLog::Print(constraints.Empty()
                          ? "creating parsimony stepwise-addition tree for model selection..."
                          : "creating parsimony stepwise-addition tree for model selection "
                            "(compatible with constraints)...");
    BuildStepwiseStartingTree(fitter.context, fitter.tree, data);
  }
  fitter.tree->CheckForPolytomies();
  fitter.tree->RebalanceRoot(&fitter.context.likelihood.pool);
  for (int i = 1; i < fitter.tree->numNodesTotal; ++i)
    fitter.startLengths.push_back(fitter.tree->Node(i)->dlen);
  result.tree = fitter.tree->MakeTopologyString();

  MessageLog::Print("\nMODEL SELECTION by %s: %d candidate models on %s", CriterionName(result.criterion),
      static_cast<int>(candidates.size()), treeSource.c_str());

  std::vector<ModelFit>& fits = result.fits;
  fits.reserve(candidates.size());
  const int numSites = data.OrigNChar();
  int skipped = 0;
  for (const CandidateModel& c : candidates) {
    ModelFit row;
    row.model = c;
    row.freeParameters = FreeParameters(c.ModelValues(), data.NTax());
    const size_t done = fits.size();
    const RateHet rh = RateHetOf(c);
    if (rh == RateHet::kFlex && c.numRateCats > 2) {
      // Two and three flex categories are always tried, more only while the last one was
      // fitted to convergence and improved the criterion. Three is tried even after a hopeless
      // two, which can lag far behind gamma while three categories win (DS4: +R2 51 BIC units
      // behind +G4, +R3 34 ahead); from there on a hopeless fit ends the series, as the gains
      // of one more category shrink.
      const auto flexFit = [&](int k) {
        return Find(fits, done, [&](const CandidateModel& m) {
          return SameSubstitution(m, c) && RateHetOf(m) == RateHet::kFlex && m.numRateCats == k;
        });
      };
      const ModelFit* last = flexFit(c.numRateCats - 1);
      const ModelFit* beforeLast = flexFit(c.numRateCats - 2);
      const auto value = [&](const ModelFit& f) {
        return CriterionAt(result.criterion, f.lnL, f.freeParameters, numSites);
      };
      const bool go = last != nullptr &&
                      (c.numRateCats == 3 ||
                          (last->abandonedAfter == 0 &&
                              (beforeLast == nullptr || value(*last) < value(*beforeLast))));
      if (!go) {
        ++skipped;
        continue;
      }
    }
    const ModelFit* sub = SubstitutionParent(fits, done, c);
    const auto sameSub = [&](RateHet wanted, int cats) {
      return Find(fits, done, [&](const CandidateModel& m) {
        return SameSubstitution(m, c) && RateHetOf(m) == wanted && (cats < 0 || m.numRateCats == cats);
      });
    };
    const ModelFit* rateHetParent = nullptr;
    switch (rh) {
      case RateHet::kNone:
        break;
      case RateHet::kInv:
      case RateHet::kGamma:
        rateHetParent = sameSub(RateHet::kNone, -1);
        break;
      case RateHet::kInvGamma:
        rateHetParent = sameSub(RateHet::kGamma, c.numRateCats);
        break;
      case RateHet::kFlex:
        rateHetParent = c.numRateCats > 2 ? sameSub(RateHet::kFlex, c.numRateCats - 1)
                                          : sameSub(RateHet::kNone, -1);
        break;
    }
    // Each start is scored once and the best is optimised: the lengths and rate heterogeneity
    // of the next simpler substitution model with this one's rates and frequencies, or all of
    // the same substitution model with simpler rate heterogeneity (its +I for the
    // proportion of +I+G), or for flex rates the fitted gamma shape's categories.
    std::vector<Start> starts;
    if (sub != nullptr) starts.push_back({{sub, kAll}, {rateHetParent, kSubstitution}});
    if (rateHetParent != nullptr) {
      Start start = {{rateHetParent, kAll}};
      if (rh == RateHet::kInvGamma) start.push_back({sameSub(RateHet::kInv, -1), kRateHet});
      starts.push_back(start);
    }
    if (rh == RateHet::kFlex) {
      const ModelFit* gammaFit = sameSub(RateHet::kGamma, -1);
      if (gammaFit != nullptr) starts.push_back({{gammaFit, kAll}});
    }
    // A fit is given up once even its lnL raised by the margin (or by many times the last
    // round's gain, while rounds still gain much) leaves it behind the best fit so far.
    std::function<bool(double, double)> hopeless;
    ComputeCriteria(fits, numSites);
    const int best = BestFit(fits, result.criterion);
    if (s.modelselectionabandon > 0 && best >= 0) {
      const ModelFit& leader = fits[static_cast<size_t>(best)];
      const double target =
          CriterionAt(result.criterion, leader.lnL, leader.freeParameters, numSites);
      const double margin = s.modelselectionabandon;
      hopeless = [&result, &row, numSites, target, margin](double lnL, double gain) {
        const double bound = lnL + std::max(margin, kHopelessGainFactor * gain);
        return CriterionAt(result.criterion, bound, row.freeParameters, numSites) > target;
      };
    }
    fitter.Fit(row, starts, hopeless);
    // A line per candidate as it ends: on large data the table may be hours away.
    if (!row.fitted)
      MessageLog::Print("\t%s: the fit failed (%s)", c.Name().c_str(), row.failure.c_str());
    else if (row.abandonedAfter > 0)
      MessageLog::Print("\t%s: lnL at least %.4f, abandoned after round %d (%.1f s)",
          c.Name().c_str(), row.lnL, row.abandonedAfter, row.seconds);
    else
      MessageLog::Print("\t%s: lnL %.4f (%.1f s)", c.Name().c_str(), row.lnL, row.seconds);
    fits.push_back(row);
  }
  ComputeCriteria(fits, numSites);
  result.chosen = BestFit(fits, result.criterion);

  const std::string table = ModelTableText(fits, result.criterion, true);
  MessageLog& log = MessageLog::Instance();
  log.Console() << table;
  if (log.LogToFile()) log.LogFile() << table;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  MessageLog::Print("%d models fitted in %.1f seconds%s", static_cast<int>(fits.size()), seconds,
      skipped > 0 ? (", " + std::to_string(skipped) +
                        " more flex models skipped (one category fewer was no better)")
                        .c_str()
                  : "");

  const std::string fileName = OutputFileName(s.ofprefix, restartSuffix, ".models");
  WriteFailure failure;
  if (!WriteDurably(fileName, ModelTableText(fits, result.criterion, false), failure))
    throw ErrorException("Could not write the model table %s", fileName.c_str());

  result.constraints = constraints.Items();
  if (result.chosen < 0)
    throw ErrorException("Model selection could not fit any of its %d candidate models.",
        static_cast<int>(fits.size()));
  const CandidateModel& chosen = fits[static_cast<size_t>(result.chosen)].model;
  s.ratematrix = chosen.RateMatrixSetting();
  s.statefrequencies = chosen.statefrequencies;
  s.invariantsites = chosen.InvariantSitesSetting();
  s.ratehetmodel = chosen.ratehetmodel;
  s.numratecats = chosen.numRateCats;
  // The search goes on with the frequencies the table scored.
  if (chosen.statefrequencies == "empirical") s.empiricalambiguity = "proportional";
  MessageLog::Print("Model chosen by %s: %s (ratematrix = %s, statefrequencies = %s, "
                    "invariantsites = %s, ratehetmodel = %s, numratecats = %d); table in %s\n",
      CriterionName(result.criterion), chosen.Name().c_str(), s.ratematrix.c_str(),
      s.statefrequencies.c_str(), s.invariantsites.c_str(), s.ratehetmodel.c_str(), s.numratecats,
      fileName.c_str());
  return result;
}
