#include "run/VorbConfig.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/BuildInfo.h"
#include "base/ErrorException.h"
#include "likelihood/KernelThreads.h"
#include "model/ModelSpecification.h"
#include "run/ConfigFile.h"
#include "run/SettingsTable.h"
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

namespace {

// Whether a run without a settings file takes a setting other than the example's: the
// example is one run of one alignment, a plain command line resumes when rerun, and writes
// the internal states as the table (a settings file of earlier versions keeps its blocks).
void CommandLineDefaults(RunSettings& s) {
  s.writecheckpoints = true;
  s.internalstatesformat = "table";
}

struct Given {
  std::vector<std::string> keys;
  bool Has(const char* key) const {
    for (const std::string& k : keys)
      if (k == key) return true;
    return false;
  }
};

SettingField* FindField(std::vector<SettingField>& fields, const std::string& key) {
  for (SettingField& f : fields)
    if (key == f.key) return &f;
  return nullptr;
}

std::string Suggestion(const std::string& key) {
  const std::string nearest = NearestSettingKey(key);
  return nearest.empty() ? std::string() : " (did you mean \"" + nearest + "\"?)";
}

// The example's values for the keys `all` names (every key but the data, the prefix and the
// two pairs when true; those marked exampleDefault when false).
void ApplyExampleValues(RunSettings& s, bool all) {
  ConfigFile example;
  example.Parse(kExampleSettingsText);
  std::vector<SettingField> fields = SettingFields(s);
  for (const auto& [sectionName, section] : example.Sections())
    for (const auto& [key, entry] : section) {
      SettingField* f = FindField(fields, key);
      if (f == nullptr || f->section != sectionName) continue;
      const std::string name = f->key;
      const bool pairOrIdentity = name == "datafname" || name == "ofprefix" ||
                                  name == "megsclamemory" || name == "availablememory" ||
                                  name == "numberofprecreductions" || name == "precreductionfactor";
      if (pairOrIdentity || !(all || f->exampleDefault)) continue;
      SetSettingValue(*f, entry.value, " (in the built-in example settings)");
    }
}

// The example's value of one key, as text ("" when it has none).
std::string ExampleValue(const char* section, const char* key) {
  ConfigFile example;
  example.Parse(kExampleSettingsText);
  example.SetCurrentSection(section);
  std::string value;
  example.GetString(key, true, value);
  return value;
}

void ReadFile(RunSettings& s, const std::string& path, Given& given) {
  ConfigFile file;
  file.Load(path);
  std::vector<SettingField> fields = SettingFields(s);
  for (const auto& [sectionName, section] : file.Sections()) {
    if (sectionName != "general" && sectionName != "master") {
      if (sectionName.empty() && section.empty()) continue;  // a file of no settings at all
      if (sectionName.empty())
        throw ErrorException(
            "%s: the settings stand outside a section: put them under [general] "
            "and [master]",
            path.c_str());
      throw ErrorException("%s: unknown section [%s]: the sections are [general] and [master]",
          path.c_str(), sectionName.c_str());
    }
  }
  if (file.RepeatedSectionLine() != 0)
    throw ErrorException("%s line %d: a section of this name came before: give each section once",
        path.c_str(), file.RepeatedSectionLine());
  // File order, so that the first problem of the file is the one reported.
  std::vector<std::pair<int, std::pair<std::string, std::string>>> entries;
  for (const auto& [sectionName, section] : file.Sections())
    for (const auto& [key, entry] : section) entries.push_back({entry.line, {sectionName, key}});
  std::sort(entries.begin(), entries.end());
  for (const auto& [line, place] : entries) {
    const auto& [sectionName, key] = place;
    const std::string where = " (line " + std::to_string(line) + " of " + path + ")";
    SettingField* f = FindField(fields, key);
    if (f == nullptr)
      throw ErrorException(
          "Unknown setting \"%s\"%s%s", key.c_str(), Suggestion(key).c_str(), where.c_str());
    if (sectionName != f->section)
      throw ErrorException("The setting \"%s\" belongs in [%s], not in [%s]%s", key.c_str(),
          f->section, sectionName.c_str(), where.c_str());
    SetSettingValue(*f, file.Sections().at(sectionName).at(key).value, where);
    given.keys.push_back(key);
  }
}

}  // namespace

int VorbConfig::General::Read(VorbConfig& c, const std::string& path) {
  ReadSettings(c, SettingsSources{path, {}});
  return 0;
}

void VorbConfig::ReadSettings(VorbConfig& c, const SettingsSources& sources) {
  const bool fromFile = !sources.settingsPath.empty();
  ApplyExampleValues(c, !fromFile);
  if (!fromFile) CommandLineDefaults(c);
  Given given;
  if (fromFile) ReadFile(c, sources.settingsPath, given);
  std::vector<SettingField> fields = SettingFields(c);
  for (const auto& [key, value] : sources.overrides) {
    SettingField* f = FindField(fields, key);
    if (f == nullptr)
      throw ErrorException(
          "Unknown setting \"%s\" on the command line%s", key.c_str(), Suggestion(key).c_str());
    SetSettingValue(*f, value, " (on the command line)");
    given.keys.push_back(key);
  }

  const bool haveMegs = given.Has("megsclamemory"), haveAvailable = given.Has("availablememory");
  c.megsclamemoryGiven = haveMegs;
  if (!haveMegs && !haveAvailable)
    SetSettingValue(*FindField(fields, "availablememory"),
        ExampleValue("general", "availablememory"), " (in the built-in example settings)");
  // A non-positive availablememory leaves the budget to megsclamemory, so without it the
  // pair is as good as missing.
  else if (!haveMegs && c.availablememory <= 0)
    throw ErrorException(
        "Error: either \"megsclamemory\" or \"availablememory\" must be specified in conf!");
  const bool haveReductions = given.Has("numberofprecreductions"),
             haveFactor = given.Has("precreductionfactor");
  if (!haveReductions && !haveFactor)
    SetSettingValue(*FindField(fields, "numberofprecreductions"),
        ExampleValue("master", "numberofprecreductions"), " (in the built-in example settings)");
  // Only here is a value told apart from the default that stands for "not given".
  if (haveReductions && c.numberofprecreductions < 0)
    throw OutOfRange("numberofprecreductions", c.numberofprecreductions, "a whole number of 0 or more");
  if (haveFactor) CheckReal({"precreductionfactor", c.precreductionfactor, Lower::kAboveZero});

  if (!given.Has("datafname"))
    throw ErrorException(fromFile ? "No data file: give datafname in the [general] section of %s, "
                                    "or the alignment with -s FILE"
                                  : "No data file: give the alignment with -s FILE%s",
        fromFile ? sources.settingsPath.c_str() : "");
  if (!given.Has("ofprefix")) c.ofprefix = c.datafname;
  c.CheckValues();
}

void VorbConfig::CheckValues() const {
  if (internalstatesformat != "table" && internalstatesformat != "blocks")
    throw ErrorException(
        "internalstatesformat = %s is not known: give table or blocks", internalstatesformat.c_str());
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
  if (empiricalambiguity != "even" && empiricalambiguity != "proportional")
    throw ErrorException("empiricalambiguity = %s is not known: give even or proportional",
        empiricalambiguity.c_str());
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
  CheckReal({"stallgenpertaxon", stallgenpertaxon, Lower::kZero});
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
  if (bootstrapsearchreps < 1)
    throw OutOfRange("bootstrapsearchreps", bootstrapsearchreps, "a whole number of 1 or more");
}
