/*
 * One table ties each setting's key and section to the member of a RunSettings object that holds
 * its value, and everything else here works by walking it. Text goes in through SetSettingValue
 * and comes back out through SettingValueText, and in both the type of the row's pointer decides
 * the format. SettingsFileText strings the rows together into a whole settings file, with a header
 * for each section. The key lookups build the table over a throwaway object, since they need its
 * names and not its values.
 */
#include "run/SettingsTable.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/ErrorException.h"

// The rows hold pointers into `s`, so the table must not outlive that object, and writing through
// a row changes `s` itself. Keys have to be lower case, because NearestSettingKey lowers what the
// user typed but not the key it compares with. Rows of one section must stay together:
// SettingsFileText starts a new header whenever the section differs from that of the row before.
std::vector<SettingField> SettingFields(RunSettings& s) {
  constexpr const char* kG = "general";
  constexpr const char* kM = "master";
  // The flag records whether a key that was not given is defaulted from the example; none of the
  // functions below looks at it.
  constexpr bool kExample = true, kOwn = false;
  return {
      {"logevery", kG, &s.logevery, kExample},
      {"saveevery", kG, &s.saveevery, kExample},
      // The memory and precision pairs take the example's value only when neither of a pair
      // is given (see ReadSettings), so they are not defaulted key by key.
      {"megsclamemory", kG, &s.megsclamemory, kOwn},
      {"availablememory", kG, &s.availablememory, kOwn},
      {"datafname", kG, &s.datafname, kOwn},
      {"ofprefix", kG, &s.ofprefix, kOwn},
      {"streefname", kG, &s.streefname, kExample},
      {"constraintfile", kG, &s.constraintfile, kOwn},
      {"randseed", kG, &s.randseed, kExample},
      {"refinestart", kG, &s.refinestart, kExample},
      {"outputeachbettertopology", kG, &s.outputeachbettertopology, kExample},
      {"enforcetermconditions", kG, &s.enforcetermconditions, kExample},
      {"genthreshfortopoterm", kG, &s.genthreshfortopoterm, kExample},
      {"scorethreshforterm", kG, &s.scorethreshforterm, kExample},
      {"significanttopochange", kG, &s.significanttopochange, kOwn},
      {"outputmostlyuselessfiles", kG, &s.outputmostlyuselessfiles, kOwn},
      {"outputphyliptree", kG, &s.outputphyliptree, kOwn},
      {"htmlreport", kG, &s.htmlreport, kOwn},
      {"restart", kG, &s.restart, kOwn},
      {"writecheckpoints", kG, &s.writecheckpoints, kOwn},
      {"ratehetmodel", kG, &s.ratehetmodel, kOwn},
      {"numratecats", kG, &s.numratecats, kOwn},
      {"statefrequencies", kG, &s.statefrequencies, kOwn},
      {"ratematrix", kG, &s.ratematrix, kOwn},
      {"invariantsites", kG, &s.invariantsites, kOwn},
      {"empiricalambiguity", kG, &s.empiricalambiguity, kOwn},
      {"modelselection", kG, &s.modelselection, kOwn},
      {"modelselectiononly", kG, &s.modelselectiononly, kOwn},
      {"modelselectionmatrices", kG, &s.modelselectionmatrices, kOwn},
      {"modelselectionfreqs", kG, &s.modelselectionfreqs, kOwn},
      {"modelselectionratehet", kG, &s.modelselectionratehet, kOwn},
      {"modelselectiongammacats", kG, &s.modelselectiongammacats, kOwn},
      {"modelselectionflexcats", kG, &s.modelselectionflexcats, kOwn},
      {"modelselectionabandon", kG, &s.modelselectionabandon, kOwn},
      {"numthreads", kG, &s.numthreads, kOwn},
      {"redo", kG, &s.redo, kOwn},
      {"fixedtree", kG, &s.fixedtree, kOwn},
      {"internalstatesformat", kG, &s.internalstatesformat, kOwn},
      {"writereport", kG, &s.writereport, kOwn},
      {"mpirankzeroworks", kG, &s.mpirankzeroworks, kOwn},

      {"nindivs", kM, &s.nindivs, kExample},
      {"holdover", kM, &s.holdover, kExample},
      {"selectionintensity", kM, &s.selectionintensity, kExample},
      {"holdoverpenalty", kM, &s.holdoverpenalty, kExample},
      {"stopgen", kM, &s.stopgen, kExample},
      {"stoptime", kM, &s.stoptime, kExample},
      {"startoptprec", kM, &s.startoptprec, kExample},
      {"minoptprec", kM, &s.minoptprec, kExample},
      {"numberofprecreductions", kM, &s.numberofprecreductions, kOwn},
      {"precreductionfactor", kM, &s.precreductionfactor, kOwn},
      {"topoweight", kM, &s.topoweight, kExample},
      {"modweight", kM, &s.modweight, kExample},
      {"brlenweight", kM, &s.brlenweight, kExample},
      {"randnniweight", kM, &s.randnniweight, kExample},
      {"randsprweight", kM, &s.randsprweight, kExample},
      {"limsprweight", kM, &s.limsprweight, kExample},
      {"uniqueswapbias", kM, &s.uniqueswapbias, kOwn},
      {"distanceswapbias", kM, &s.distanceswapbias, kOwn},
      {"treerejectionthreshold", kM, &s.treerejectionthreshold, kOwn},
      {"bootstrapreps", kM, &s.bootstrapreps, kOwn},
      {"inferinternalstateprobs", kM, &s.inferinternalstateprobs, kOwn},
      {"gammashapebrlen", kM, &s.gammashapebrlen, kExample},
      {"gammashapemodel", kM, &s.gammashapemodel, kExample},
      {"limsprrange", kM, &s.limsprrange, kExample},
      {"intervallength", kM, &s.intervallength, kExample},
      {"intervalstostore", kM, &s.intervalstostore, kExample},
      {"meanbrlenmuts", kM, &s.meanbrlenmuts, kExample},
      {"searchreps", kM, &s.searchreps, kOwn},
      {"searchtime", kM, &s.searchtime, kOwn},
      {"finaloptprec", kM, &s.finaloptprec, kOwn},
      {"finalmodelopt", kM, &s.finalmodelopt, kOwn},
      {"sprclimbradius", kM, &s.sprclimbradius, kOwn},
      {"sprclimbstall", kM, &s.sprclimbstall, kOwn},
      {"sprkickmoves", kM, &s.sprkickmoves, kOwn},
      {"sprkickradius", kM, &s.sprkickradius, kOwn},
      {"sprclimbfloorfree", kM, &s.sprclimbfloorfree, kOwn},
      {"genthreshpertaxon", kM, &s.genthreshpertaxon, kOwn},
      {"stallgenpertaxon", kM, &s.stallgenpertaxon, kOwn},
      {"supportmeasure", kM, &s.supportmeasure, kOwn},
      {"bootstrapsearch", kM, &s.bootstrapsearch, kOwn},
      {"bootstrapstart", kM, &s.bootstrapstart, kOwn},
      {"bootstrapgenthresh", kM, &s.bootstrapgenthresh, kOwn},
      {"bootstrapsearchreps", kM, &s.bootstrapsearchreps, kOwn},
      {"stallmodelopt", kM, &s.stallmodelopt, kOwn},
  };
}

namespace {

// The character goes through unsigned char because std::tolower is undefined for negative values
// other than EOF, which a plain char can hold for non-ASCII bytes.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
      [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Counts the fewest single-letter insertions, deletions and substitutions that turn `a` into `b`,
// keeping one row of the usual table instead of all of it. "ab" against "b" gives 1: the row
// starts as 0 1, becomes 1 1 after 'a' and 2 1 after 'b'.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Before it is overwritten, row[j] still belongs to the previous letter of `a`. It is saved
      // because the next column needs it as its diagonal, the cost before a match or substitution.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  // Blank text has to leave here, since substr would throw on a start of npos.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// The match is exact, case included: "Nindivs" is not a key, though NearestSettingKey would
// suggest "nindivs" for it.
bool IsSettingKey(const std::string& key) {
  RunSettings scratch;
  for (const SettingField& f : SettingFields(scratch))
    if (key == f.key) return true;
  return false;
}

// Returns the key closest to a mistyped one, or an empty string when none is close enough. The
// allowed distance grows with the length typed: 2 up to eight letters, 4 for twelve.
std::string NearestSettingKey(const std::string& key) {
  RunSettings scratch;
  const std::string wanted = Lower(key);
  std::string best;
  size_t bestDistance = SIZE_MAX;
  for (const SettingField& f : SettingFields(scratch)) {
    const std::string candidate = f.key;
    // A key that starts the same way is what a shortened or extended name meant.
    size_t distance = EditDistance(wanted, candidate);
    // Names under four letters get no such credit, as they would match the start of too many keys.
    // "search" is four edits from "searchreps" but counts as 1 and so passes the limit of 2.
    if (wanted.size() >= 4 && (candidate.rfind(wanted, 0) == 0 || wanted.rfind(candidate, 0) == 0))
      distance = std::min<size_t>(distance, 1);
    // The strict comparison lets the earlier row win a tie, so "search" yields "searchreps" and
    // not "searchtime".
    if (distance < bestDistance) {
      bestDistance = distance;
      best = candidate;
    }
  }
  // More than a third of the letters changed is a different word, not a typo.
  return bestDistance <= std::max<size_t>(2, wanted.size() / 3) ? best : std::string();
}

// Parses `raw` according to the type the row points to and stores it, or throws ErrorException and
// leaves the old value in place. `where` is appended to the message as it stands, so the caller
// supplies any separator. Strings are stored untrimmed; the other types ignore spaces and tabs
// around the value.
void SetSettingValue(const SettingField& f, const std::string& raw, const std::string& where) {
  const std::string text = Trimmed(raw);
  const char* key = f.key;
  if (auto* out = std::get_if<std::string*>(&f.field)) {
    **out = raw;
    return;
  }
  if (auto* out = std::get_if<bool*>(&f.field)) {
    const std::string word = Lower(text);
    if (word == "true" || word == "yes" || word == "1")
      **out = true;
    else if (word == "false" || word == "no" || word == "0")
      **out = false;
    else
      throw ErrorException("%s = %s is not a switch: give true, false, yes, no, 1 or 0%s", key,
          raw.c_str(), where.c_str());
    return;
  }
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  if (auto* out = std::get_if<int*>(&f.field)) {
    const long long value = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    // The empty test must come first, because `end` is still null then. Anything left after the
    // digits is refused, so "1e3" is not a whole number.
    if (text.empty() || *end != '\0')
      throw ErrorException("%s = %s is not a whole number%s", key, raw.c_str(), where.c_str());
    // Parsing in long long lets 3000000000 be read correctly and then refused as above INT_MAX,
    // instead of being cut down by the cast.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
      throw ErrorException("%s = %s is out of range: give a whole number from %d to %d%s", key,
          raw.c_str(), INT_MIN, INT_MAX, where.c_str());
    **out = static_cast<int>(value);
    return;
  }
  double* out = std::get<double*>(f.field);
  const double value = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0')
    throw ErrorException("%s = %s is not a number%s", key, raw.c_str(), where.c_str());
  *out = value;
}

// Gives the value in a form SetSettingValue accepts, which is why switches come out as 1 or 0.
std::string SettingValueText(const SettingField& f) {
  if (auto* value = std::get_if<std::string*>(&f.field)) return **value;
  if (auto* value = std::get_if<bool*>(&f.field)) return **value ? "1" : "0";
  if (auto* value = std::get_if<int*>(&f.field)) return std::to_string(**value);
  const double value = *std::get<double*>(f.field);
  // The shortest text that reads back as the same double.
  char text[32];
  // Seventeen significant digits are enough for any IEEE double, so the loop ends with an exact
  // text for every finite value. 0.05 stops at the first try, while 1234567 needs seven digits
  // because six give 1.23457e+06.
  for (int digits = 6; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

// Works on a copy because SettingFields needs an object it can point into for writing, and
// `settings` is const.
std::string SettingsFileText(const RunSettings& settings) {
  RunSettings copy = settings;
  std::ostringstream out;
  std::string section;
  for (const SettingField& f : SettingFields(copy)) {
    // A pair member that was not given stays out, so that the file reads back the same way.
    if (std::string(f.key) == "megsclamemory" && !copy.megsclamemoryGiven) continue;
    // A negative number marks this setting and the next as not given; written out, it would read
    // back as a value the user chose.
    if (std::string(f.key) == "numberofprecreductions" && copy.numberofprecreductions < 0) continue;
    if (std::string(f.key) == "precreductionfactor" && copy.precreductionfactor < 0) continue;
    // `section` is empty only before the first row, so the blank line separates sections without
    // opening the file.
    if (section != f.section) {
      out << (section.empty() ? "" : "\n") << "[" << f.section << "]\n";
      section = f.section;
    }
    out << f.key << " = " << SettingValueText(f) << "\n";
  }
  return out.str();
}
