#pragma once
#include <fstream>
#include <sstream>
#include <string>

#include "support/RunProgram.h"
#include "support/Settings.h"

// A complete small search: 8 primates and 400 columns, four individuals, short intervals and
// two precision steps, so that the termination rule fires after a few hundred generations
// (well under a second in a release build, a few seconds under the sanitizers).
inline const Entries kSearchGeneral = {{"logevery", "10"}, {"saveevery", "50"},
    {"megsclamemory", "64"}, {"datafname", "primates8.nex"}, {"ofprefix", "out"},
    {"streefname", "random"}, {"constraintfile", "none"}, {"randseed", "7"}, {"refinestart", "1"},
    {"outputeachbettertopology", "1"}, {"enforcetermconditions", "1"},
    {"genthreshfortopoterm", "20"}, {"scorethreshforterm", "0.05"},
    {"significanttopochange", "0.01"}, {"outputmostlyuselessfiles", "1"}, {"outputphyliptree", "1"},
    {"restart", "0"}, {"writecheckpoints", "0"}, {"ratehetmodel", "gamma"}, {"numratecats", "4"},
    {"statefrequencies", "estimate"}, {"ratematrix", "6rate"}, {"invariantsites", "estimate"}};
inline const Entries kSearchMaster = {{"nindivs", "4"}, {"holdover", "1"},
    {"selectionintensity", "0.5"}, {"holdoverpenalty", "0"}, {"stopgen", "2000"},
    {"stoptime", "100000"}, {"startoptprec", "0.5"}, {"minoptprec", "0.01"},
    {"numberofprecreductions", "2"}, {"topoweight", "1.0"}, {"modweight", "0.05"},
    {"brlenweight", "0.2"}, {"randnniweight", "0.1"}, {"randsprweight", "0.3"},
    {"limsprweight", "0.6"}, {"uniqueswapbias", "0.1"}, {"distanceswapbias", "1.0"},
    {"treerejectionthreshold", "50"}, {"bootstrapreps", "0"}, {"inferinternalstateprobs", "0"},
    {"gammashapebrlen", "1000"}, {"gammashapemodel", "1000"}, {"limsprrange", "6"},
    {"intervallength", "10"}, {"intervalstostore", "2"}, {"meanbrlenmuts", "5"}};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch directory holding the small alignment and a settings file "ormel.conf".
class SearchDir : public ScratchDir {
 public:
  SearchDir(const Entries& general = kSearchGeneral, const Entries& master = kSearchMaster) {
    Write("primates8.nex", ReadFile(TEST_DATA_DIR "/search/primates8.nex"));
    Write("ormel.conf", Render(general, master));
  }
  // Runs the program in batch mode; fills `output` with everything it printed.
  int Run(std::string& output) const { return RunOrmel(Path(), "-b ormel.conf", output); }
};
