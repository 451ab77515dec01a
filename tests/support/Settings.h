/*
 * Builds settings files as text from ordered lists of key and value pairs. A test starts from a
 * shared list, passes it through the editing helpers, and renders a general and a master list into
 * one file. The helpers take their list by value and return the changed copy, so the shared
 * constants stay as they are and calls can be nested.
 */
#pragma once
#include <string>
#include <utility>
#include <vector>

// Settings files for tests: every key of both sections with a value other than its
// default, so that a field left unread shows up as a mismatch; edit with With / Without.
using Entries = std::vector<std::pair<std::string, std::string>>;

inline const Entries kGeneral = {{"logevery", "11"}, {"saveevery", "101"}, {"megsclamemory", "123.5"},
    {"availablememory", "-2"}, {"datafname", "data.nex"}, {"ofprefix", "out"},
    {"streefname", "random"}, {"constraintfile", "c.txt"}, {"randseed", "77"},
    {"refinestart", "1"}, {"outputeachbettertopology", "true"}, {"enforcetermconditions", "1"},
    {"genthreshfortopoterm", "500"}, {"scorethreshforterm", "0.2"},
    {"significanttopochange", "0.02"}, {"outputmostlyuselessfiles", "1"},
    {"outputphyliptree", "1"}, {"restart", "True"}, {"writecheckpoints", "1"},
    {"ratehetmodel", "flex"}, {"numratecats", "6"}, {"statefrequencies", "empirical"},
    {"ratematrix", "2rate"}, {"invariantsites", "none"}, {"numthreads", "3"}};
inline const Entries kMaster = {{"nindivs", "5"}, {"holdover", "2"}, {"selectionintensity", "0.6"},
    {"holdoverpenalty", "0.1"}, {"stopgen", "1000"}, {"stoptime", "3600"},
    {"startoptprec", "0.6"}, {"minoptprec", "0.02"}, {"numberofprecreductions", "8"},
    {"precreductionfactor", "0.03"}, {"topoweight", "1.5"}, {"modweight", "0.06"},
    {"brlenweight", "0.3"}, {"randnniweight", "0.2"}, {"randsprweight", "0.4"},
    {"limsprweight", "0.7"}, {"uniqueswapbias", "0.15"}, {"distanceswapbias", "0.9"},
    {"treerejectionthreshold", "50"}, {"bootstrapreps", "3"}, {"inferinternalstateprobs", "1"},
    {"gammashapebrlen", "900"}, {"gammashapemodel", "800"}, {"limsprrange", "7"},
    {"intervallength", "90"}, {"intervalstostore", "4"}, {"meanbrlenmuts", "4.5"}, {"searchreps", "2"},
    {"searchtime", "30"}, {"finaloptprec", "0.002"}, {"finalmodelopt", "0"}};

// Keys come out in list order, one per line, as in "nindivs = 5". Nothing is checked or merged, so
// a key listed twice is written twice.
inline std::string Render(const Entries& general, const Entries& master) {
  std::string text = "[general]\n";
  for (const auto& [key, value] : general) text += key + " = " + value + "\n";
  text += "\n[master]\n";
  for (const auto& [key, value] : master) text += key + " = " + value + "\n";
  return text;
}

// Removes the first entry of each named key; a key that is not in the list is passed over
// silently.
inline Entries Without(Entries entries, const std::vector<std::string>& keys) {
  for (const auto& key : keys)
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->first == key) {
        // Erasing invalidates `it`, so the inner loop has to end here.
        entries.erase(it);
        break;
      }
  return entries;
}

// Replaces values only. A key that the list lacks is not added and the list comes back unchanged,
// so a misspelt key has no effect.
inline Entries With(Entries entries, const std::string& key, const std::string& value) {
  for (auto& entry : entries)
    if (entry.first == key) entry.second = value;
  return entries;
}


// The settings with "redo" on: a run that replaces what an earlier one left under the prefix.
inline Entries Redo(Entries general) {
  // Appended because neither list above has this key, so With would leave it out.
  general.emplace_back("redo", "1");
  return general;
}
