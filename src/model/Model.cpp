/*
 * Holds the parameter values of one nucleotide substitution model and turns a branch length into
 * transition probabilities and their derivatives. Setters and mutations write the basic values:
 * frequencies, relative rates, category rates and the proportion of invariable sites. A change of
 * frequencies or rates only marks the eigen system stale, and the next call that needs it rebuilds
 * it, so several changes in a row cost one decomposition. Category rates and the proportion enter
 * later, when a branch length is scaled, and leave the eigen system valid. Parameter objects write
 * straight into these fields, so UpdateAfterChange must follow each such write before matrices are
 * formed.
 */
#include "model/Model.h"

#include <algorithm>
#include <cmath>

#include "base/ErrorException.h"
#include "data/HKYData.h"
#include "model/RateHeterogeneity.h"
#include "numerics/EigenSystem.h"
#include "numerics/LinearAlgebra.h"
#include "util/RandomSource.h"

namespace {

// Row pointers over a 4 x 4 row-major block, the matrix layout of the numerical routines.
struct Rows4 {
  // The pointers alias the block and own nothing, so the block must outlive this object; what a
  // routine writes through rows lands directly in the Model's array.
  explicit Rows4(double* block) : rows{block, block + 4, block + 8, block + 12} {}
  double* rows[4];
};

// A printed model string carries a limited number of digits, so T = 1 - A - C - G can come
// out slightly negative for a base that is nearly absent; within this it counts as 0.
constexpr double kFreqRounding = 1e-5;

// All-constant data would allow a proportion of 1, leaving no variable sites to divide the
// category rates by; the largest proportion stays just below.
constexpr double kLargestPropInvar = 1.0 - 1e-6;

}  // namespace

// Each group gets its initial values before its parameter object is made, because BaseParameter
// reads the pointed-to values at construction and keeps them as the defaults that RestoreDefaults
// writes back. The order of the AddParameter calls also fixes the order in which a selection draw
// walks the objects.
Model::Model(const ModelSpecification& settings) : modelSettings(settings) {
  if (settings.nstates != kNumStates)
    throw ErrorException("Sorry, ORMEL currently only deals with 4 state models");
  nst = settings.nst;
  numRateCats = settings.numRateCats;
  equalStateFreqs = settings.equalStateFreqs;
  flexRates = settings.flexRates;
  fixAlpha = settings.fixAlpha;
  includeInvariantSites = settings.includeInvariantSites;

  if (includeInvariantSites) {
    propInvar = 0.2;
    if (!settings.fixInvariantSites)
      AddParameter(std::make_unique<ProportionInvariant>(&propInvar), 1.0);
  } else {
    propInvar = 0.0;
  }

  if (numRateCats < 2) {
    rateMults[0] = 1.0;
    rateProbs[0] = 1.0;
  } else {
    alpha = 0.5;
    // The proportion of invariable sites is an input here, which is why propInvar is settled
    // before the categories are formed.
    DiscreteGamma(rateMults, rateProbs, numRateCats, propInvar, alpha);
    if (flexRates) {
      if (includeInvariantSites)
        NormalizeRates(rateMults, rateProbs, numRateCats, includeInvariantSites, propInvar);
      // These pointer arrays may be local: BaseParameter copies the pointers, and what they point
      // at are members of this Model.
      double* probs[kMaxRateCats];
      double* rates[kMaxRateCats];
      for (int c = 0; c < numRateCats; ++c) {
        probs[c] = &rateProbs[c];
        rates[c] = &rateMults[c];
      }
      AddParameter(std::make_unique<RateProportions>(probs, numRateCats), numRateCats);
      AddParameter(std::make_unique<RateMultipliers>(rates, numRateCats), numRateCats);
    } else if (!settings.fixAlpha) {
      AddParameter(std::make_unique<AlphaShape>(&alpha), 1.0);
    }
  }

  double* freqs[kNumStates];
  for (int i = 0; i < kNumStates; ++i) {
    pis[i] = 1.0 / kNumStates;
    freqs[i] = &pis[i];
  }
  if (!settings.fixStateFreqs) AddParameter(std::make_unique<StateFrequencies>(freqs), 4.0);

  if (nst == 6) {
    const double initial[6] = {1.0, 4.0, 1.0, 1.0, 4.0, 1.0};
    for (int i = 0; i < 6; ++i) {
      rateValues[i] = initial[i];
      relRates[i] = &rateValues[i];
    }
    if (!settings.fixRelativeRates)
      AddParameter(std::make_unique<RelativeRates>(relRates, 6), 6.0);
  } else if (nst == 2) {
    rateValues[0] = 1.0;  // transversions
    rateValues[1] = 4.0;  // transitions
    for (int i = 2; i < 6; ++i) rateValues[i] = 0.0;
    // Entries 1 and 4 (A-G and C-T) share the transition value, the other four the transversion
    // value. The single pointer handed to RelativeRates below therefore changes both transitions
    // at once.
    for (int i = 0; i < 6; ++i) relRates[i] = &rateValues[i == 1 || i == 4 ? 1 : 0];
    if (!settings.fixRelativeRates)
      AddParameter(std::make_unique<RelativeRates>(&relRates[1], 1), 2.0);
  } else {
    for (int i = 0; i < 6; ++i) {
      rateValues[i] = i == 0 ? 1.0 : 0.0;
      relRates[i] = &rateValues[0];
    }
  }

  UpdateQ();
  eigenDirty = true;
}

Model::~Model() = default;

void Model::AddParameter(std::unique_ptr<BaseParameter> parameter, double weight) {
  parameter->SetMutationWeight(weight);
  paramsToMutate.push_back(std::move(parameter));
}

// Fills the off-diagonal cells as rate times the target state's frequency, then sets each diagonal
// to minus its row's sum. With the six-rate initial values row A is 0.25, 1 and 0.25 off the
// diagonal, so its diagonal is -1.5.
void Model::UpdateQ() {
  const double r0 = *relRates[0], r1 = *relRates[1], r2 = *relRates[2], r3 = *relRates[3],
               r4 = *relRates[4];
  const double piA = pis[0], piC = pis[1], piG = pis[2], piT = pis[3];
  // G-T is exactly 1 in every Model (no setter or mutation changes it), so it is not read.
  q[1] = r0 * piC;
  q[2] = r1 * piG;
  q[3] = r2 * piT;
  q[6] = r3 * piG;
  q[7] = r4 * piT;
  q[11] = piT;
  q[4] = r0 * piA;
  q[8] = r1 * piA;
  q[12] = r2 * piA;
  q[9] = r3 * piC;
  q[13] = r4 * piC;
  q[14] = piG;
  for (int i = 0; i < kNumStates; ++i) {
    double sum = 0.0;
    for (int j = 0; j < kNumStates; ++j)
      if (j != i) sum += q[4 * i + j];
    q[4 * i + i] = -sum;
  }
}

void Model::UpdateEigen() {
  UpdateQ();
  // The decomposition gets a copy, so that q is still intact when blenMultiplier is computed from
  // it below; the inversion likewise gets a copy of U, which ComputeCijk still needs.
  std::copy(q, q + 16, qScratch);
  Rows4 qRows(qScratch), uRows(eigenVecs), uInvRows(eigenVecsInv), scratchRows(invScratch);
  // A reversible Q is similar to a symmetric matrix, so its spectrum is real and U is
  // invertible; the return codes only report what cannot happen for a usable model.
  EigenRealGeneral(
      kNumStates, qRows.rows, eigenValues, eigenImag, uRows.rows, interchange, balanceScale);
  std::copy(eigenVecs, eigenVecs + 16, invScratch);
  InvertMatrix(kNumStates, scratchRows.rows, luColumn, pivot, uInvRows.rows);
  ComputeCijk(cijk, kNumStates, uRows.rows, uInvRows.rows);
  // Reversibility makes the flow from i to j equal the flow back, so the upper triangle is half
  // the mean rate and 0.5 over it is the reciprocal of the whole. With frequencies 0.25 and rates
  // 1 4 1 1 4 1 the triangle sums to 0.375 + 0.3125 + 0.0625 = 0.75, giving 2/3.
  blenMultiplier = 0.5 / (pis[0] * (q[1] + q[2] + q[3]) + pis[1] * (q[6] + q[7]) + pis[2] * q[11]);
  eigenDirty = false;
}

// Reads blenMultiplier as it stands, so the caller must have set it for the current rates and
// frequencies first. With a proportion of 0.2 and gamma categories the time is divided by 0.8;
// flex rates skip this because NormalizeRates has already been given the proportion.
double Model::CategoryTime(double branchLength, int category) const {
  const double t = branchLength * blenMultiplier * rateMults[category];
  return includeInvariantSites && !flexRates ? t / (1.0 - propInvar) : t;
}

void Model::CalcPmat(double branchLength, double* pmats) {
  if (nst == 6) {
    if (eigenDirty) UpdateEigen();
    for (int c = 0; c < numRateCats; ++c) {
      Rows4 out(pmats + 16 * c);
      ComputePij(
          cijk, eigenValues, eigValExp, 1.0, CategoryTime(branchLength, c), kNumStates, out.rows);
    }
  } else if (nst == 2 || !equalStateFreqs) {
    // Also serves one-rate models with unequal frequencies. The closed forms read pis and relRates
    // directly, so they neither need the eigen system nor clear eigenDirty.
    HKYClosedForm(branchLength, pmats);
  } else {
    JukesCantorClosedForm(branchLength, pmats);
  }
}

void Model::HKYClosedForm(double branchLength, double* pmats) {
  // With one rate kappa is that rate (1), and HKY85 becomes F81.
  const double kappa = *relRates[1];
  const double piA = pis[0], piC = pis[1], piG = pis[2], piT = pis[3];
  const double piR = piA + piG, piY = 1.0 - piR;
  // Has to precede the CategoryTime calls in the loop. With equal frequencies and kappa 4 it is
  // 0.5 / (0.25 + 4 * 0.125) = 2/3, the value UpdateEigen finds for the same model, up to
  // rounding.
  blenMultiplier = 0.5 / (piR * piY + kappa * (piA * piG + piC * piT));
  for (int c = 0; c < numRateCats; ++c) {
    const double t = CategoryTime(branchLength, c);
    const double e1 = std::exp(-t);
    const double e2R = std::exp(-(1.0 + piR * (kappa - 1.0)) * t);
    const double e2Y = std::exp(-(1.0 + piY * (kappa - 1.0)) * t);
    double* p = pmats + 16 * c;
    for (int j = 0; j < kNumStates; ++j) {
      const bool purine = j == 0 || j == 2;
      const double pij = pis[j], group = purine ? piR : piY, e2 = purine ? e2R : e2Y;
      // The part shared by staying and by a transition. At time 0 both exponentials are 1, so this
      // is pij / group: the diagonal adds (group - pij) / group and becomes 1, and the transition
      // subtracts pij / group and becomes 0.
      const double sameGroup = pij + pij * (1.0 / group - 1.0) * e1;
      for (int i = 0; i < kNumStates; ++i) {
        if (i == j)
          p[4 * i + j] = sameGroup + ((group - pij) / group) * e2;
        else if ((i + j) % 2 == 0)  // A<->G, C<->T
          p[4 * i + j] = sameGroup - (pij / group) * e2;
        else
          p[4 * i + j] = pij * (1.0 - e1);
      }
    }
  }
}

void Model::JukesCantorClosedForm(double branchLength, double* pmats) {
  // With equal frequencies and rate 1 each state leaves at 3 * 0.25 = 0.75, whose reciprocal is
  // 4/3. For a single category without invariable sites, length 0.1 gives e = 0.8752, change =
  // 0.0312 and stay = 0.9064, and a row sums to 1.
  blenMultiplier = 4.0 / 3.0;
  for (int c = 0; c < numRateCats; ++c) {
    const double e = std::exp(-CategoryTime(branchLength, c));
    const double change = (1.0 - e) / 4.0, stay = change + e;
    double* p = pmats + 16 * c;
    for (int i = 0; i < kNumStates; ++i)
      for (int j = 0; j < kNumStates; ++j) p[4 * i + j] = i == j ? stay : change;
  }
}

void Model::CalcEigenExponentials(double branchLength, double* e, double* d1, double* d2) {
  // With fewer than six rates CalcPmat never builds the eigen system, so this may be the first
  // call to do so after a change.
  if (eigenDirty) UpdateEigen();
  // The same division as in CategoryTime; the two must agree, or the derivatives would belong to a
  // different curve than the matrices of CalcPmat.
  const double invariantScale = includeInvariantSites && !flexRates ? 1.0 / (1.0 - propInvar) : 1.0;
  for (int c = 0; c < numRateCats; ++c)
    for (int k = 0; k < kNumStates; ++k) {
      const int at = kNumStates * c + k;
      // x does not depend on the branch length, so each differentiation just brings down another
      // factor x. For x = -1.5 and length 0.2 the three values are 0.7408, -1.1112 and 1.6668.
      const double x = eigenValues[k] * rateMults[c] * blenMultiplier * invariantScale;
      e[at] = std::exp(x * branchLength);
      d1[at] = x * e[at];
      d2[at] = x * x * e[at];
    }
}

void Model::EigenBasis(const double*& vectors, const double*& inverse) {
  if (eigenDirty) UpdateEigen();
  vectors = eigenVecs;
  inverse = eigenVecsInv;
}

// Uses the member eigValExp as working space for the exponentials, so a call overwrites what an
// earlier one left there.
void Model::CalcDerivatives(double branchLength, double* pmats, double* d1mats, double* d2mats) {
  double d1[kNumStates * kMaxRateCats], d2[kNumStates * kMaxRateCats];
  CalcEigenExponentials(branchLength, eigValExp, d1, d2);
  for (int c = 0; c < numRateCats; ++c) {
    const double *e = eigValExp + kNumStates * c, *e1 = d1 + kNumStates * c,
                 *e2 = d2 + kNumStates * c;
    double *p = pmats + 16 * c, *dp = d1mats + 16 * c, *d2p = d2mats + 16 * c;
    for (int ij = 0; ij < 16; ++ij) {
      // Four consecutive entries belong to each cell ij, one per eigenvalue; weighting them by the
      // exponentials or their derivatives and summing gives that cell.
      const double* cij = cijk + kNumStates * ij;
      double sum = 0.0, sum1 = 0.0, sum2 = 0.0;
      for (int k = 0; k < kNumStates; ++k) {
        sum += cij[k] * e[k];
        sum1 += cij[k] * e1[k];
        sum2 += cij[k] * e2[k];
      }
      // Near length 0 the off-diagonal terms cancel almost completely, and rounding can leave a
      // tiny negative sum where a probability is due.
      p[ij] = sum > 0.0 ? sum : 0.0;
      dp[ij] = sum1;
      d2p[ij] = sum2;
    }
  }
}

// Validates all values before storing one, so a throw leaves the Model unchanged.
void Model::SetRmat(const double* rates) {
  if (nst == 1 && !(rates[0] == rates[1] && rates[1] == rates[2] && rates[2] == rates[3] &&
                      rates[3] == rates[4]))
    throw ErrorException(
        "Config file specifies ratematrix = 1rate, but starting model has nonequal rates!\n");
  if (nst == 2 && !(rates[0] == rates[2] && rates[2] == rates[3] && rates[4] == rates[1]))
    throw ErrorException(
        "Config file specifies ratematrix = 2rate, but starting model does not match!\n");
  for (int i = 0; i < 5; ++i)
    if (!std::isfinite(rates[i]) || rates[i] < 0.0)
      throw ErrorException(
          "Starting model contains the relative rate %g, but rates must be finite and not "
          "negative!\n",
          rates[i]);
  // With shared storage the last write wins: G-T's 1 lands on the shared transversion value.
  for (int i = 0; i < 5; ++i) *relRates[i] = rates[i];
  *relRates[5] = 1.0;
  eigenDirty = true;
}

void Model::SetPis(const double* freqs) {
  if (equalStateFreqs && (freqs[1] != freqs[0] || freqs[2] != freqs[1]))
    throw ErrorException(
        "Config file specifies equal statefrequencies, but starting model has nonequal "
        "frequencies!\n");
  double t = 1.0 - freqs[0] - freqs[1] - freqs[2];
  // For example 0.4, 0.3 and 0.300004 leave about -0.000004, which becomes 0, while 0.5, 0.3 and
  // 0.21 leave -0.01, which stays negative and is refused below.
  if (t < 0.0 && t >= -kFreqRounding) t = 0.0;
  const double all[kNumStates] = {freqs[0], freqs[1], freqs[2], t};
  // The test is written as a negated range so that NaN, for which each comparison is false, is
  // refused too.
  for (double f : all)
    if (!(f >= 0.0 && f < 1.0))
      throw ErrorException(
          "Starting model contains the base frequencies %g %g %g, which leave %g for T, but "
          "every frequency must be at least 0 and below 1!\n",
          freqs[0], freqs[1], freqs[2], t);
  std::copy(all, all + kNumStates, pis);
  eigenDirty = true;
}

void Model::SetPis(const double* freqs, double t) {
  SetPis(freqs);
  // Some ulps of 1: far below any difference of frequencies that a file would mean.
  constexpr double kRounding = 1e-14;
  // A t further away is ignored without an error and the derived value stays. The eigen system is
  // already marked stale by the call above, so this write needs no mark of its own.
  if (std::fabs(t - pis[3]) <= kRounding) pis[3] = t;
}

void Model::SetAlpha(double shape) {
  if (numRateCats == 1)
    throw ErrorException(
        "Config file specifies ratehetmodel = none, but starting model contains alpha!\n");
  if (!(shape > 0.0 && std::isfinite(shape)))
    throw ErrorException(
        "Starting model contains alpha = %g, but alpha must be greater than 0!\n", shape);
  alpha = shape;
  DiscreteGamma(rateMults, rateProbs, numRateCats, propInvar, alpha);
  if (flexRates)
    NormalizeRates(rateMults, rateProbs, numRateCats, includeInvariantSites, propInvar);
}

// Zero is accepted even when the settings exclude invariable sites, which
// SetDefaultModelParameters relies on. maxPropInvar is not applied here, and only the category
// probabilities are adjusted: with flex rates the caller has to normalise the multipliers
// afterwards.
void Model::SetPinv(double proportion) {
  if (!includeInvariantSites && proportion != 0.0)
    throw ErrorException(
        "Config file specifies invariantsites = none, but starting model contains it!\n");
  if (!(proportion >= 0.0 && proportion < 1.0))
    throw ErrorException(
        "Starting model contains a proportion of invariant sites of %g, but it must be at least "
        "0 and below 1!\n",
        proportion);
  propInvar = proportion;
  SetPinvProbs(rateProbs, numRateCats, propInvar);
}

void Model::SetFlexRates(const double* rates, const double* probs) {
  if (!flexRates) {
    const char* setting = numRateCats == 1 ? "none" : fixAlpha ? "gammafixed" : "gamma";
    throw ErrorException(
        "Config file specifies ratehetmodel = %s, but starting model contains flex rates!\n",
        setting);
  }
  for (int c = 0; c < numRateCats; ++c)
    if (!(std::isfinite(rates[c]) && rates[c] >= 0.0 && std::isfinite(probs[c]) && probs[c] >= 0.0))
      throw ErrorException(
          "Starting model contains the flex rate %g with proportion %g, but both must be finite "
          "and not negative!\n",
          rates[c], probs[c]);
  std::copy(rates, rates + numRateCats, rateMults);
  std::copy(probs, probs + numRateCats, rateProbs);
}

void Model::CopyModel(const Model& source) {
  // Writes through this Model's own pointers; where several entries share storage, the same value
  // is simply written again.
  for (int i = 0; i < 6; ++i) *relRates[i] = *source.relRates[i];
  std::copy(source.pis, source.pis + kNumStates, pis);
  std::copy(source.rateMults, source.rateMults + numRateCats, rateMults);
  std::copy(source.rateProbs, source.rateProbs + numRateCats, rateProbs);
  if (!flexRates && numRateCats > 1) alpha = source.alpha;
  propInvar = source.propInvar;
  maxPropInvar = source.maxPropInvar;
  // The eigen system is a function of the rates and frequencies alone, so the source's (when
  // current) is what UpdateEigen would compute again here, to the last bit. Not with fewer
  // rates: their closed forms set blenMultiplier too, by another formula, so its last bits
  // depend on which ran last.
  eigenDirty = source.eigenDirty || nst != 6;
  // When the flag is set nothing is copied, since UpdateEigen rebuilds all of these, q included,
  // before they are read.
  if (!eigenDirty) {
    std::copy(source.q, source.q + 16, q);
    std::copy(source.eigenVecs, source.eigenVecs + 16, eigenVecs);
    std::copy(source.eigenVecsInv, source.eigenVecsInv + 16, eigenVecsInv);
    std::copy(source.eigenValues, source.eigenValues + kNumStates, eigenValues);
    std::copy(source.eigenImag, source.eigenImag + kNumStates, eigenImag);
    std::copy(source.cijk, source.cijk + kNumStates * kNumStates * kNumStates, cijk);
    blenMultiplier = source.blenMultiplier;
  }
}

void Model::SetDefaultModelParameters(const HKYData& data) {
  SetDefaultModelParameters(data.EmpiricalFreqs().data(), data.ConstantProportion());
}

void Model::SetDefaultModelParameters(const double* empiricalFreqs, double constantProportion) {
  // Only values the search may change have a parameter object, so a fixed value is not reset by
  // this loop.
  for (const auto& parameter : paramsToMutate) parameter->RestoreDefaults();
  // Restored rates or frequencies leave the eigen system stale even where no setter below
  // runs (equal frequencies).
  UpdateQ();
  eigenDirty = true;
  // Runs for flex rates as well, replacing the multipliers and probabilities just restored with
  // gamma ones for the current alpha.
  if (numRateCats > 1) DiscreteGamma(rateMults, rateProbs, numRateCats, propInvar, alpha);
  if (!equalStateFreqs) SetPis(empiricalFreqs);
  if (!includeInvariantSites) {
    SetPinv(0.0);
    maxPropInvar = 0.0;
    return;
  }
  // A constant share of 0.4 gives a starting proportion of 0.1 and a ceiling of 0.4; all-constant
  // data give a ceiling of 0.999999.
  const double largest = std::min(constantProportion, kLargestPropInvar);
  SetPinv(0.25 * largest);
  maxPropInvar = largest;
  if (flexRates)
    NormalizeRates(rateMults, rateProbs, numRateCats, includeInvariantSites, propInvar);
  else
    SetPinvProbs(rateProbs, numRateCats, propInvar);
}

// With invariable sites, gamma, frequencies and six rates all free, the weights 1, 1, 4 and 6
// become 1/12, 2/12, 6/12 and 1; a draw of 0.3 then picks the frequencies.
void Model::UpdateProbabilities() {
  double total = 0.0;
  for (const auto& parameter : paramsToMutate) total += parameter->MutationWeight();
  double running = 0.0;
  for (const auto& parameter : paramsToMutate) {
    running += parameter->MutationWeight();
    parameter->SetCumulativeProb(running / total);
  }
}

BaseParameter* Model::SelectParameterForMutation(RandomSource& random) {
  if (paramsToMutate.empty()) return nullptr;
  // Recomputed for each draw, because SetMutationWeight can change a weight without touching the
  // cumulative values.
  UpdateProbabilities();
  const double u = random.Uniform();
  // The strict comparison makes this loop pass over an object of weight 0, whose cumulative value
  // equals that of the one before it.
  for (const auto& parameter : paramsToMutate)
    if (parameter->CumulativeProb() > u) return parameter.get();
  return paramsToMutate.back().get();  // only when rounding kept the last below 1
}

int Model::Mutate(RandomSource& random, double shape) {
  if (paramsToMutate.empty()) return 0;
  BaseParameter* parameter = SelectParameterForMutation(random);
  parameter->Mutate(random, shape);
  return UpdateAfterChange(parameter->Type());
}

int Model::UpdateAfterChange(ParameterType type) {
  switch (type) {
    case PARAM_STATEFREQS:
      UpdateQ();
      eigenDirty = true;
      return MUT_PIS;
    case PARAM_RELATIVERATES:
      UpdateQ();
      eigenDirty = true;
      return MUT_RATES;
    case PARAM_ALPHASHAPE:
      DiscreteGamma(rateMults, rateProbs, numRateCats, propInvar, alpha);
      return MUT_ALPHA;
    case PARAM_RATEMULTS:
    case PARAM_RATEPROPS:
      // Changing one rate or one probability upsets the whole set, for instance the sum 1 -
      // propInvar of the probabilities, so both kinds of change renormalise rates and
      // probabilities together.
      NormalizeRates(rateMults, rateProbs, numRateCats, includeInvariantSites, propInvar);
      return MUT_ALPHA;
    case PARAM_PROPINVAR:
      // With a ceiling of 0.4, a proportion multiplied from 0.38 to 0.456 ends at 0.4. The ceiling
      // is 0 in a new Model, so it must be set, by SetDefaultModelParameters, SetMaxPropInvar or
      // CopyModel, before this case runs, or the proportion drops to 0.
      propInvar = std::min(propInvar, maxPropInvar);
      if (flexRates)
        NormalizeRates(rateMults, rateProbs, numRateCats, includeInvariantSites, propInvar);
      else
        SetPinvProbs(rateProbs, numRateCats, propInvar);
      return MUT_PINV;
  }
  return 0;
}
