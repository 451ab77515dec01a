#include "run/VorbConfig.h"

#include <cmath>
#include <utility>

#include "base/ErrorException.h"
#include "likelihood/KernelThreads.h"
#include "model/ModelSpecification.h"
#include "run/ConfigFile.h"
#include "search/ModelSelection.h"

namespace {
constexpr int kLargestSeed = 2147483646;  // the generator's state must stay below 2^31 - 1

ErrorException OutOfRange(const char* key, int value, const char* allowed) {
  return ErrorException("%s = %d is out of range: give %s", key, value, allowed);
}

// The smallest value a floating-point setting may take.
enum class Lower { kAny, kZero, kAboveZero };
struct RealSetting {
  const char* key;
  double value;
  Lower lower;
};

void CheckReal(const RealSetting& s) {
  static constexpr const char* kAllowed[] = {"", " of 0 or more", " above 0"};
  const bool inRange = std::isfinite(s.value) && (s.lower == Lower::kAny ||
                                                     (s.lower == Lower::kZero ? s.value >= 0 : s.value > 0));
  if (!inRange)
    throw ErrorException("%s = %g is out of range: give a finite number%s", s.key, s.value,
        kAllowed[static_cast<int>(s.lower)]);
}
}  // namespace

int VorbConfig::General::Read(VorbConfig& c, const std::string& path) {
  ConfigFile file;
  file.Load(path);
  constexpr bool kRequired = false, kOptional = true;

  file.SetCurrentSection("general");
  file.GetInt("logevery", kRequired, c.logevery);
  file.GetInt("saveevery", kRequired, c.saveevery);
  const bool haveMegs = file.GetDouble("megsclamemory", kOptional, c.megsclamemory) == 0;
  const bool haveAvailable = file.GetDouble("availablememory", kOptional, c.availablememory) == 0;
  c.megsclamemoryGiven = haveMegs;
  // A non-positive availablememory leaves the budget to megsclamemory, so without it the
  // pair is as good as missing.
  if (!haveMegs && (!haveAvailable || c.availablememory <= 0))
    throw ErrorException(
        "Error: either \"megsclamemory\" or \"availablememory\" must be specified in conf!");
  file.GetString("datafname", kRequired, c.datafname);
  file.GetString("ofprefix", kRequired, c.ofprefix);
  file.GetString("streefname", kRequired, c.streefname);
  file.GetString("constraintfile", kOptional, c.constraintfile);
  file.GetInt("randseed", kRequired, c.randseed);
  file.GetBool("refinestart", kRequired, c.refinestart);
  file.GetBool("outputeachbettertopology", kRequired, c.outputeachbettertopology);
  file.GetBool("enforcetermconditions", kRequired, c.enforcetermconditions);
  file.GetInt("genthreshfortopoterm", kRequired, c.genthreshfortopoterm);
  file.GetDouble("scorethreshforterm", kRequired, c.scorethreshforterm);
  file.GetDouble("significanttopochange", kOptional, c.significanttopochange);
  file.GetBool("outputmostlyuselessfiles", kOptional, c.outputmostlyuselessfiles);
  file.GetBool("outputphyliptree", kOptional, c.outputphyliptree);
  file.GetBool("htmlreport", kOptional, c.htmlreport);
  file.GetBool("restart", kOptional, c.restart);
  file.GetBool("writecheckpoints", kOptional, c.writecheckpoints);
  file.GetString("ratehetmodel", kOptional, c.ratehetmodel);
  file.GetInt("numratecats", kOptional, c.numratecats);
  file.GetString("statefrequencies", kOptional, c.statefrequencies);
  file.GetString("ratematrix", kOptional, c.ratematrix);
  file.GetString("invariantsites", kOptional, c.invariantsites);
  file.GetString("modelselection", kOptional, c.modelselection);
  file.GetBool("modelselectiononly", kOptional, c.modelselectiononly);
  file.GetString("modelselectionmatrices", kOptional, c.modelselectionmatrices);
  file.GetString("modelselectionfreqs", kOptional, c.modelselectionfreqs);
  file.GetString("modelselectionratehet", kOptional, c.modelselectionratehet);
  file.GetInt("modelselectiongammacats", kOptional, c.modelselectiongammacats);
  file.GetInt("modelselectionflexcats", kOptional, c.modelselectionflexcats);
  file.GetDouble("modelselectionabandon", kOptional, c.modelselectionabandon);
  file.GetInt("numthreads", kOptional, c.numthreads);

  file.SetCurrentSection("master");
  file.GetInt("nindivs", kRequired, c.nindivs);
  file.GetInt("holdover", kRequired, c.holdover);
  file.GetDouble("selectionintensity", kRequired, c.selectionintensity);
  file.GetDouble("holdoverpenalty", kRequired, c.holdoverpenalty);
  file.GetInt("stopgen", kRequired, c.stopgen);
  file.GetInt("stoptime", kRequired, c.stoptime);
  file.GetDouble("startoptprec", kRequired, c.startoptprec);
  file.GetDouble("minoptprec", kRequired, c.minoptprec);
  const bool haveReductions =
      file.GetInt("numberofprecreductions", kOptional, c.numberofprecreductions) == 0;
  const bool haveFactor = file.GetDouble("precreductionfactor", kOptional, c.precreductionfactor) == 0;
  if (!haveReductions && !haveFactor)
    throw ErrorException(
        "Error: either \"numberofprecreductions\" (preferably) or \"precreductionfactor\" must be "
        "specified in conf!");
  // Only here is a value told apart from the default that stands for "not given".
  if (haveReductions && c.numberofprecreductions < 0)
    throw OutOfRange("numberofprecreductions", c.numberofprecreductions, "a whole number of 0 or more");
  if (haveFactor) CheckReal({"precreductionfactor", c.precreductionfactor, Lower::kAboveZero});
  file.GetDouble("topoweight", kRequired, c.topoweight);
  file.GetDouble("modweight", kRequired, c.modweight);
  file.GetDouble("brlenweight", kRequired, c.brlenweight);
  file.GetDouble("randnniweight", kRequired, c.randnniweight);
  file.GetDouble("randsprweight", kRequired, c.randsprweight);
  file.GetDouble("limsprweight", kRequired, c.limsprweight);
  file.GetDouble("uniqueswapbias", kOptional, c.uniqueswapbias);
  file.GetDouble("distanceswapbias", kOptional, c.distanceswapbias);
  file.GetDouble("treerejectionthreshold", kOptional, c.treerejectionthreshold);
  file.GetInt("bootstrapreps", kOptional, c.bootstrapreps);
  file.GetBool("inferinternalstateprobs", kOptional, c.inferinternalstateprobs);
  file.GetInt("gammashapebrlen", kRequired, c.gammashapebrlen);
  file.GetInt("gammashapemodel", kRequired, c.gammashapemodel);
  file.GetInt("limsprrange", kRequired, c.limsprrange);
  file.GetInt("intervallength", kRequired, c.intervallength);
  file.GetInt("intervalstostore", kRequired, c.intervalstostore);
  file.GetDouble("meanbrlenmuts", kRequired, c.meanbrlenmuts);
  file.GetInt("searchreps", kOptional, c.searchreps);
  file.GetInt("searchtime", kOptional, c.searchtime);
  file.GetDouble("finaloptprec", kOptional, c.finaloptprec);
  file.GetBool("finalmodelopt", kOptional, c.finalmodelopt);
  file.GetInt("sprclimbradius", kOptional, c.sprclimbradius);
  file.GetInt("sprclimbstall", kOptional, c.sprclimbstall);
  file.GetInt("sprkickmoves", kOptional, c.sprkickmoves);
  file.GetInt("sprkickradius", kOptional, c.sprkickradius);
  file.GetDouble("genthreshpertaxon", kOptional, c.genthreshpertaxon);
  file.GetBool("stallmodelopt", kOptional, c.stallmodelopt);
  file.GetString("supportmeasure", kOptional, c.supportmeasure);
  file.GetBool("bootstrapsearch", kOptional, c.bootstrapsearch);
  file.GetString("bootstrapstart", kOptional, c.bootstrapstart);
  file.GetInt("bootstrapgenthresh", kOptional, c.bootstrapgenthresh);

  c.CheckValues();
  return 0;
}

void VorbConfig::CheckValues() const {
  // Every floating-point value must be finite: 1e308 says "no limit" where that has a meaning,
  // and nan or inf would only poison the arithmetic they enter.
  if (megsclamemoryGiven) CheckReal({"megsclamemory", megsclamemory, Lower::kAny});
  CheckReal({"availablememory", availablememory, Lower::kAny});  // 0 or less: not given
  if (randseed > kLargestSeed)
    throw ErrorException(
        "randseed = %d is out of range: give a seed from 1 to %d, or a value below 1 to take "
        "the seed from the clock",
        randseed, kLargestSeed);
  if (genthreshfortopoterm < 0)
    throw OutOfRange("genthreshfortopoterm", genthreshfortopoterm, "a whole number of 0 or more");
  CheckReal({"scorethreshforterm", scorethreshforterm, Lower::kZero});
  CheckReal({"significanttopochange", significanttopochange, Lower::kZero});
  // Every model's category arrays hold this many; the lower bound is checked with the other
  // model settings, which it depends on.
  if (numratecats > ModelSpecification::kMaxRateCats)
    throw ErrorException(
        "%d is the maximum value for numratecats.", ModelSpecification::kMaxRateCats);
  Criterion criterion;
  if (SelectionCriterion(modelselection, criterion)) {
    for (const auto& [key, value] : {std::make_pair("modelselectiongammacats", modelselectiongammacats),
             std::make_pair("modelselectionflexcats", modelselectionflexcats)})
      if (value < 2 || value > ModelSpecification::kMaxRateCats)
        throw ErrorException("%s = %d is out of range: give a number of categories from 2 to %d",
            key, value, ModelSpecification::kMaxRateCats);
    CheckReal({"modelselectionabandon", modelselectionabandon, Lower::kZero});
    CandidateModels(*this);  // refuses a list item it does not know
  }

  if (numthreads < 0 || numthreads > kMaxKernelThreads)
    throw ErrorException(
        "numthreads = %d is out of range: give 0 to choose from the cores and the data, or a "
        "number of threads from 1 to %d",
        numthreads, kMaxKernelThreads);

  // nindivs, like logevery, saveevery, intervallength and intervalstostore, is checked by the
  // search with its own message; holdover is compared with it only once it can be right.
  if (holdover < 0) throw OutOfRange("holdover", holdover, "a whole number of 0 or more");
  // With every individual a copy of the best, no generation would mutate anything.
  if (nindivs >= 1 && holdover >= nindivs)
    throw ErrorException(
        "holdover = %d is out of range: give a whole number below nindivs (%d), or no individual "
        "is ever mutated",
        holdover, nindivs);
  CheckReal({"selectionintensity", selectionintensity, Lower::kZero});
  CheckReal({"holdoverpenalty", holdoverpenalty, Lower::kAny});
  if (stopgen < 0) throw OutOfRange("stopgen", stopgen, "a whole number of 0 or more");
  if (stoptime < 0) throw OutOfRange("stoptime", stoptime, "a whole number of 0 or more");
  CheckReal({"startoptprec", startoptprec, Lower::kAboveZero});
  CheckReal({"minoptprec", minoptprec, Lower::kAboveZero});
  if (minoptprec > startoptprec)
    throw ErrorException(
        "minoptprec = %g is out of range: give a number no larger than startoptprec (%g)",
        minoptprec, startoptprec);
  for (const RealSetting& weight : {RealSetting{"topoweight", topoweight, Lower::kZero},
           RealSetting{"modweight", modweight, Lower::kZero},
           RealSetting{"brlenweight", brlenweight, Lower::kZero},
           RealSetting{"randnniweight", randnniweight, Lower::kZero},
           RealSetting{"randsprweight", randsprweight, Lower::kZero},
           RealSetting{"limsprweight", limsprweight, Lower::kZero}})
    CheckReal(weight);
  if (topoweight + modweight + brlenweight == 0)
    throw ErrorException(
        "topoweight, modweight and brlenweight are all 0: give at least one of them a value above "
        "0, or no mutation can be chosen");
  if (topoweight > 0 && randnniweight + randsprweight + limsprweight == 0)
    throw ErrorException(
        "topoweight is %g, but randnniweight, randsprweight and limsprweight are all 0: give one "
        "of them a value above 0, or set topoweight to 0 for a search without topology moves",
        topoweight);
  CheckReal({"uniqueswapbias", uniqueswapbias, Lower::kZero});
  CheckReal({"distanceswapbias", distanceswapbias, Lower::kZero});
  CheckReal({"treerejectionthreshold", treerejectionthreshold, Lower::kZero});
  if (bootstrapreps < 0)
    throw ErrorException(
        "bootstrapreps = %d is out of range: give 0 for an ordinary search or the number of "
        "bootstrap replicates",
        bootstrapreps);
  // A gamma multiplier needs a positive shape; with 0 or less no deviate exists and the
  // mutation would draw forever.
  if (gammashapebrlen <= 0)
    throw ErrorException("gammashapebrlen must be greater than 0 (it is %d)", gammashapebrlen);
  if (gammashapemodel <= 0)
    throw ErrorException("gammashapemodel must be greater than 0 (it is %d)", gammashapemodel);
  if (limsprrange < 1) throw OutOfRange("limsprrange", limsprrange, "a whole number of 1 or more");
  CheckReal({"meanbrlenmuts", meanbrlenmuts, Lower::kZero});
  if (searchreps < 1)
    throw ErrorException(
        "searchreps = %d is out of range: give a number of search replicates of 1 or more",
        searchreps);
  if (searchtime < 0)
    throw ErrorException(
        "searchtime = %d is out of range: give 0 (no time budget) or a number of seconds above 0",
        searchtime);
  // The final rounds stop only once a round gains less than this, which 0 or less never
  // allows.
  if (!(finaloptprec > 0 && std::isfinite(finaloptprec)))
    throw ErrorException(
        "finaloptprec = %g is out of range: it must be a finite number greater than 0",
        finaloptprec);
  if (sprclimbradius < 0)
    throw ErrorException(
        "sprclimbradius must be 0 (no SPR rounds) or more (it is %d)", sprclimbradius);
  // A stall of 0 would run a round at every interval whatever the search does.
  if (sprclimbstall < 1)
    throw ErrorException("sprclimbstall must be at least 1 (it is %d)", sprclimbstall);
  if (sprkickmoves < 0)
    throw ErrorException("sprkickmoves must be 0 (no kicks) or more (it is %d)", sprkickmoves);
  if (sprkickradius < 0)
    throw ErrorException(
        "sprkickradius must be 0 (moves anywhere) or more (it is %d)", sprkickradius);
  CheckReal({"genthreshpertaxon", genthreshpertaxon, Lower::kZero});
  if (supportmeasure != "fbp" && supportmeasure != "tbe")
    throw ErrorException(
        "supportmeasure = %s is not known: give fbp (bootstrap proportions) or tbe (transfer "
        "bootstrap expectation)",
        supportmeasure.c_str());
  if (bootstrapstart != "ml" && bootstrapstart != "fresh")
    throw ErrorException(
        "bootstrapstart = %s is not known: give ml (replicates start from the ML tree and "
        "model) or fresh (from the starting conditions of the ML search)",
        bootstrapstart.c_str());
  if (bootstrapgenthresh < 1)
    throw OutOfRange("bootstrapgenthresh", bootstrapgenthresh, "a whole number of 1 or more");
}
