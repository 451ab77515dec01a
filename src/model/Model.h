#pragma once
#include <memory>
#include <vector>

#include "model/BaseParameter.h"
#include "model/ModelSpecification.h"

class HKYData;

// One nucleotide substitution model: state frequencies, relative rates, rate categories and
// invariable sites, with everything the likelihood derives from them. Every Individual owns
// one. The ModelSpecification it is built from decides which values exist and which the
// search may change.
//
// States are A, C, G, T (0..3); relative rates A-C, A-G, A-T, C-G, C-T, G-T with G-T = 1.
// Transition matrices are numRateCats row-major 4 x 4 blocks one after another,
// m[16 c + 4 i + j] = P(state j at the lower end | state i at the upper end) in category c.
//
// The parameter objects point into the Model itself, so a Model is neither copied nor moved;
// CopyModel copies the values from another one.
class Model {
 public:
  static constexpr int kNumStates = 4;
  static constexpr int kMaxRateCats = ModelSpecification::kMaxRateCats;

  // Initial values (frequencies 0.25, rates 1 4 1 1 4 1, shape 0.5, proportion of invariable
  // sites 0.2 when included) and one parameter object per group the search may change, in
  // the order invariable sites, rate heterogeneity, frequencies, rates. Throws
  // ErrorException for model settings with other than four states. A scratch copy of a
  // model is built from its Settings().
  explicit Model(const ModelSpecification& settings);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Q[i][j] = r_ij pi_j from the current rates and frequencies, rows summing to 0.
  void UpdateQ();
  // Q, its eigen system, the product table and blenMultiplier brought up to date.
  void UpdateEigen();

  // The transition matrices for a branch of `branchLength` expected substitutions per site:
  // numRateCats x 16 doubles into `pmats`. Six-rate matrices go through the eigen system
  // (recomputed first when stale); two- and one-rate matrices use the closed forms of HKY85,
  // F81 and Jukes-Cantor. Allocates nothing.
  void CalcPmat(double branchLength, double* pmats);
  // The transition matrices and their first and second derivatives with respect to the
  // branch length, each numRateCats x 16 doubles, always through the eigen system (whatever
  // the number of rates). Negative rounding noise in P is stored as 0, derivatives as they
  // come. Allocates nothing.
  void CalcDerivatives(double branchLength, double* pmats, double* d1mats, double* d2mats);
  // What CalcDerivatives forms its matrices from, for the branch-length optimiser's eigenbasis
  // path: with x_ck eigenvalue k of Q times the rate of category c (blenMultiplier and the
  // invariable-site division included), e[4c + k] = e^(x_ck b), d1[4c + k] = x_ck e^(x_ck b)
  // and d2[4c + k] = x_ck^2 e^(x_ck b), numRateCats x 4 doubles each. P_c(b) is then
  // U diag(e[4c..4c+3]) U^-1 with the matrices of EigenBasis. Allocates nothing.
  void CalcEigenExponentials(double branchLength, double* e, double* d1, double* d2);
  // U (eigenvectors of Q as columns) and U^-1, row-major 4 x 4, brought up to date first when
  // stale; the Model keeps them, valid until the rates or frequencies change.
  void EigenBasis(const double*& vectors, const double*& inverse);

  // Values from a starting-conditions file or checkpoint; each throws ErrorException when the
  // values contradict the model settings or cannot form a model.
  // Five rates A-C, A-G, A-T, C-G, C-T; G-T becomes 1.
  void SetRmat(const double* rates);
  // A, C and G; T = 1 - A - C - G.
  void SetPis(const double* freqs);
  // The same, but T is `t` when 1 - A - C - G differs from it by rounding alone: a checkpoint
  // holds the four values a search worked with, whose T need not be that difference to the
  // last bit, and a search continued from it must work with the same ones.
  void SetPis(const double* freqs, double t);
  void SetAlpha(double shape);
  void SetPinv(double proportion);
  // numRateCats rates and probabilities, stored as given (the caller normalises).
  void SetFlexRates(const double* rates, const double* probs);

  // Copies every parameter value of `source` (built from the same model settings); the
  // parameter objects of this Model keep pointing at this Model's values.
  void CopyModel(const Model& source);

  // Back to the initial values, then what the data say: empirical frequencies (unless they
  // are equal) and, with invariable sites, a proportion of a quarter of the constant
  // characters' share, which also becomes the largest proportion mutations may reach.
  void SetDefaultModelParameters(const HKYData& data);
  void SetDefaultModelParameters(const double* empiricalFreqs, double constantProportion);

  // Recomputes every parameter object's cumulative selection probability.
  void UpdateProbabilities();
  // Draws one parameter object by weight; nullptr when the Model has none.
  BaseParameter* SelectParameterForMutation(RandomSource& random);
  // Mutates one parameter chosen by weight, with multipliers of shape `shape` (the setting
  // gammashapemodel), brings the derived values up to date and returns what changed:
  // MUT_PIS, MUT_RATES, MUT_ALPHA (shape or flex rates), MUT_PINV, or 0 when nothing may
  // change.
  int Mutate(RandomSource& random, double shape);
  // Brings the derived values up to date after the values of a parameter object of `type`
  // were changed (by a mutation or by BaseParameter::SetValue), as a mutation does: the rate
  // matrix, or the categories, or a proportion of invariable sites capped at MaxPropInvar.
  // Returns the mutation-type code of the change.
  int UpdateAfterChange(ParameterType type);

  int Nst() const { return nst; }
  int NRateCats() const { return numRateCats; }
  const double* StateFreqs() const { return pis; }
  double StateFreq(int state) const { return pis[state]; }
  // Rate i in the order A-C, A-G, A-T, C-G, C-T, G-T.
  double Rate(int i) const { return *relRates[i]; }
  // Meaningful only with more than one category.
  double Alpha() const { return alpha; }
  double PropInvar() const { return propInvar; }
  const double* RateMults() const { return rateMults; }
  // Category weights; they sum to 1 - PropInvar().
  const double* RateProbs() const { return rateProbs; }
  // The reciprocal of the mean substitution rate of Q, valid after CalcPmat or UpdateEigen.
  double BlenMultiplier() const { return blenMultiplier; }
  bool EigenDirty() const { return eigenDirty; }
  const std::vector<std::unique_ptr<BaseParameter>>& ParamsToMutate() const {
    return paramsToMutate;
  }

  bool IncludesInvariantSites() const { return includeInvariantSites; }
  // The model settings this Model was built from, as they were then (the got...FromFile
  // flags included).
  const ModelSpecification& Settings() const { return modelSettings; }
  // The largest proportion of invariable sites mutations may reach; set by
  // SetDefaultModelParameters from the data and copied by CopyModel.
  void SetMaxPropInvar(double proportion) { maxPropInvar = proportion; }
  double MaxPropInvar() const { return maxPropInvar; }

 private:
  // Turns a branch length into the time of category c: the mean rate of Q is 1 after
  // blenMultiplier, and with gamma categories and invariable sites the categories' mean rate
  // over all sites is 1 - pinv, which the division restores to 1.
  double CategoryTime(double branchLength, int category) const;
  void HKYClosedForm(double branchLength, double* pmats);
  void JukesCantorClosedForm(double branchLength, double* pmats);
  void AddParameter(std::unique_ptr<BaseParameter> parameter, double weight);

  // The settings this Model was built from; they never change for it. The six below are
  // copies of what the matrices read of them on every call.
  ModelSpecification modelSettings;
  int nst;
  int numRateCats;
  bool equalStateFreqs;
  bool flexRates;
  bool fixAlpha;
  bool includeInvariantSites;

  double pis[kNumStates];
  // With six rates each entry of relRates points at its own value; with two the four
  // transversions share rateValues[0] and the two transitions rateValues[1]; with one all
  // six share rateValues[0].
  double rateValues[6];
  double* relRates[6];
  bool eigenDirty = true;
  double blenMultiplier = 1.0;
  double rateMults[kMaxRateCats];
  double rateProbs[kMaxRateCats];
  double alpha = 0.5;
  double propInvar = 0.0;
  double maxPropInvar = 0.0;

  // Eigen system work, all 4 x 4 row-major blocks; allocated with the Model so that nothing
  // on the likelihood's path allocates.
  double q[16];
  double qScratch[16];
  double eigenVecs[16];  // U, eigenvectors as columns
  double eigenVecsInv[16];
  double invScratch[16];
  double eigenValues[kNumStates];
  double eigenImag[kNumStates];
  double balanceScale[kNumStates];
  double luColumn[kNumStates];
  int interchange[kNumStates];
  int pivot[kNumStates];
  double cijk[kNumStates * kNumStates * kNumStates];
  double eigValExp[kNumStates * kMaxRateCats];

  std::vector<std::unique_ptr<BaseParameter>> paramsToMutate;
};
