/*
 * Turns the text values of the run settings into the flags and counts of a model specification,
 * and prints that specification as a readable report. The setters communicate through the fields
 * they fill: the choice of invariant sites limits the choice of rate model, and the rate model
 * leaves a category count against which the requested number is checked. They must therefore run
 * in the order FromSettings uses. A value that is not accepted ends in an ErrorException, while
 * the report only reads the fields.
 */
#include "model/ModelSpecification.h"

#include "base/ErrorException.h"
#include "base/MessageLog.h"

ModelSpecification ModelSpecification::FromSettings(const std::string& statefrequencies,
    const std::string& ratematrix, const std::string& invariantsites,
    const std::string& ratehetmodel, int numratecats) {
  // The setters work on a local object that starts from the defaults, so if one of them throws,
  // the caller never receives a half-filled specification.
  ModelSpecification modelSpec;
  modelSpec.SetStateFrequencies(statefrequencies);
  modelSpec.SetRateMatrix(ratematrix);
  modelSpec.SetInvariantSites(invariantsites);
  modelSpec.SetRateHetModel(ratehetmodel);
  modelSpec.SetNumRateCats(numratecats, true);
  return modelSpec;
}

void ModelSpecification::SetStateFrequencies(const std::string& value) {
  // Each accepted value writes all three flags, so a later call fully replaces an earlier one. An
  // unknown value throws before any flag changes.
  if (value == "equal") {
    equalStateFreqs = true;
    empiricalStateFreqs = false;
    fixStateFreqs = true;
  } else if (value == "estimate") {
    equalStateFreqs = false;
    empiricalStateFreqs = false;
    fixStateFreqs = false;
  } else if (value == "empirical") {
    equalStateFreqs = false;
    empiricalStateFreqs = true;
    fixStateFreqs = true;
  } else if (value == "fixed") {
    equalStateFreqs = false;
    empiricalStateFreqs = false;
    fixStateFreqs = true;
  } else {
    throw ErrorException("Unknown setting for statefrequencies: %s", value.c_str());
  }
}

void ModelSpecification::SetRateMatrix(const std::string& value) {
  if (value == "6rate") {
    nst = 6;
  } else if (value == "2rate") {
    nst = 2;
  } else if (value == "1rate") {
    nst = 1;
  } else if (value == "fixed") {
    // A fixed matrix is always a six-rate one; its values come from the starting file.
    fixRelativeRates = true;
  } else {
    throw ErrorException("Unknown setting for ratematrix: %s", value.c_str());
  }
}

void ModelSpecification::SetInvariantSites(const std::string& value) {
  if (value == "none") {
    includeInvariantSites = false;
    fixInvariantSites = false;
  } else if (value == "fixed") {
    includeInvariantSites = true;
    fixInvariantSites = true;
  } else if (value == "estimate") {
    includeInvariantSites = true;
    fixInvariantSites = false;
  } else {
    throw ErrorException("Unknown setting for proportioninvariant: %s", value.c_str());
  }
}

void ModelSpecification::SetRateHetModel(const std::string& value) {
  if (value == "gamma") {
    flexRates = false;
    fixAlpha = false;
  } else if (value == "gammafixed") {
    flexRates = false;
    fixAlpha = true;
  } else if (value == "flex") {
    // includeInvariantSites defaults to true, so "flex" is refused unless
    // SetInvariantSites("none") has run before.
    if (includeInvariantSites)
      throw ErrorException(
          "Sorry, invariant sites models cannot be used with the \"flex\" model of rate "
          "heterogeneity");
    flexRates = true;
  } else if (value == "none") {
    // The count of 1 is how "none" reaches SetNumRateCats. The other models leave the count alone,
    // so after the defaults it is still 4 there.
    numRateCats = 1;
  } else {
    throw ErrorException("Unknown setting for ratehetmodel: %s", value.c_str());
  }
}

void ModelSpecification::SetNumRateCats(int n, bool given) {
  // numRateCats still holds what the rate model left, not the requested n. After "none" it is 1,
  // so n = 4 throws here while n = 1 passes both checks and is stored.
  if (given && numRateCats == 1 && n > 1)
    throw ErrorException("ratehetmodel set to \"none\", but numratecats is equal to %d!", n);
  if (given && numRateCats > 1 && n == 1) {
    // All three paths throw; the flags only select which model the message names. For example,
    // "gamma" leaves the default 4, so n = 1 arrives here with both flags false and gets the last
    // message.
    if (flexRates)
      throw ErrorException("ratehetmodel set to \"flex\", but numratecats is equal to 1!");
    if (fixAlpha)
      throw ErrorException("ratehetmodel set to \"gammafixed\", but numratecats is equal to 1!");
    throw ErrorException("ratehetmodel set to \"gamma\", but numratecats is equal to 1!");
  }
  // Zero and negative counts match neither check above, so they are caught here, whatever `given`
  // says.
  if (n < 1) throw ErrorException("1 is the minimum value for numratecats.");
  // Every Model's category arrays have this capacity; the settings reader rejects larger
  // counts already, this keeps the arrays safe for any other caller.
  if (n > kMaxRateCats)
    throw ErrorException("%d is the maximum value for numratecats.", kMaxRateCats);
  numRateCats = n;
}

void ModelSpecification::PrintModelReport() const {
  MessageLog::Print("\nMODEL REPORT:");
  MessageLog::Print("\tNumber of states = 4 (nucleotide data)");

  // nst is tested before fixRelativeRates, so a matrix is reported as fixed by the user only when
  // nst is neither 2 nor 1.
  const char* matrix = nst == 2           ? "2 rates (transition and transversion)"
                       : nst == 1         ? "1 rate"
                       : fixRelativeRates ? "specified by user (fixed)"
                                          : "6 rates";
  MessageLog::Print("\tRelative Rate Matrix: %s", matrix);

  // The order matters: equal and empirical frequencies also have fixStateFreqs set, so testing
  // that flag first would report both as specified by the user.
  const char* freqs = equalStateFreqs       ? "equal (0.25, fixed)"
                      : empiricalStateFreqs ? "empirical values (fixed)"
                      : fixStateFreqs       ? "specified by user (fixed)"
                                            : "estimated";
  MessageLog::Print("\tEquilibrium State Frequencies: %s", freqs);

  MessageLog::Print("\tRate Heterogeneity Model:");
  // With a single category neither gamma nor flex applies, so the invariant class is the only rate
  // variation left to report.
  if (numRateCats == 1) {
    if (!includeInvariantSites)
      MessageLog::Print("\t\tno rate heterogeneity");
    else if (fixInvariantSites)
      MessageLog::Print(
          "\t\tonly an invariant (invariable) site category,\n\t\tproportion specified by user "
          "(fixed)");
    else
      MessageLog::Print(
          "\t\tonly an invariant (invariable) site category,\n\t\tproportion estimated");
  } else if (!flexRates) {
    MessageLog::Print("\t\t%d discrete gamma distributed rate cats, alpha param %s", numRateCats,
        fixAlpha ? "specified by user (fixed)" : "estimated");
    if (includeInvariantSites)
      MessageLog::Print("\t\twith an invariant (invariable) site category");
  } else {
    MessageLog::Print(
        "\t\t%d FLEX rate categories, rate and proportion of each estimated", numRateCats);
    if (includeInvariantSites) {
      if (fixInvariantSites)
        MessageLog::Print(
            "\t\twith an invariant (invariable) site category,\n\t\tproportion specified by user "
            "(fixed)");
      else
        MessageLog::Print("\t\twith an invariant (invariable) site category, proportion estimated");
    }
  }
  MessageLog::Print("\n");
}
