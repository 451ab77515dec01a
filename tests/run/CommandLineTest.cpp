// The command line as a user types it, through the executable: options, settings given on it,
// the settings file beside it, and what is printed instead of a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/BuildInfo.h"
#include "support/SearchSupport.h"

namespace {

struct LineCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // written before the run
  std::string arguments;
  int exitCode;
  // Every piece must be in the output; a piece that starts with '=' must be the whole output.
  std::vector<std::string> shows;
};
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

const std::string kSettings = Render(kSearchGeneral, kSearchMaster);
const std::string kUsageStart = "Usage: ormel -s ALIGNMENT [options]";

class CommandLineCase : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLineCase, PrintsWhatItShould) {
  const LineCase& c = GetParam();
  SearchDir dir;
  std::remove(dir.File("ormel.conf").c_str());
  for (const auto& [name, content] : c.files) dir.Write(name, content);
  std::string output;
  EXPECT_EQ(RunOrmel(dir.Path(), c.arguments, output), c.exitCode) << output;
  for (const std::string& piece : c.shows) {
    if (piece[0] == '=')
      EXPECT_EQ(output, piece.substr(1));
    else
      EXPECT_NE(output.find(piece), std::string::npos) << piece << "\n--- in ---\n" << output;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineCase,
    ::testing::Values(
        LineCase{"help", {}, "--help", 0, {kUsageStart, "-s, --alignment FILE", "--set KEY=VALUE"}},
        LineCase{"shortHelp", {{"ormel.conf", kSettings}}, "-h", 0, {kUsageStart}},
        LineCase{"version", {}, "--version", 0,
            {"ORMEL version " + std::string(kOrmelVersion) + " (" + kOrmelVersionDate +
                    ")\ncompiled by ",
                "\nSIMD: "}},
        LineCase{"nothingToRun", {}, "-b", 2, {kUsageStart}},
        LineCase{"dashBAloneIsBatch", {{"ormel.conf", "[master]\n"}}, "-b", 1,
            {"No data file",
                "=\nERROR: No data file: give datafname in the [general] section of "
                "ormel.conf, or the alignment with -s FILE\n\n\n"}},
        LineCase{
            "dashBWithMoreIsUnknown", {}, "-bogus", 2, {"=Unknown command line option -bogus\n"}},
        LineCase{"unknownLongOptionSuggestsAKey", {}, "--bootstraprep 5", 2,
            {"=Unknown command line option --bootstraprep\n(did you mean --bootstrapreps?)\n"}},
        LineCase{"unknownKeyBySet", {}, "-s primates8.nex --set colour=red", 2,
            {"=Unknown setting \"colour\" given by --set\n"}},
        LineCase{"setWithoutEquals", {}, "-s primates8.nex --set stopgen", 2,
            {"=--set needs key=value, not stopgen\n"}},
        LineCase{"optionWithoutValue", {}, "-s", 2,
            {"=The option -s needs a value (ormel --help lists the options)\n"}},
        // Until the likelihood has worker threads there is no setting for them.
        LineCase{"threadsBeforeTheirSetting", {}, "-s primates8.nex -T 4", 2,
            {"=The option -T sets numthreads, a setting this build does not have\n"}},
        LineCase{"defaultsOfTheCommandLine", {}, "-s primates8.nex --seed 5 --print-settings", 0,
            {"[general]\nlogevery = 10\n",
                "\ndatafname = primates8.nex\nofprefix = primates8.nex\n", "\nrandseed = 5\n",
                "\nwritecheckpoints = 1\n", "\nsearchreps = 2\n", "\navailablememory = 512\n",
                "\nnumberofprecreductions = 10\n"}},
        LineCase{"commandLineOverFile", {{"ormel.conf", kSettings}},
            "--stopgen 3 --set ofprefix=mine --nindivs=6 -r 3 --print-settings", 0,
            {"\nstopgen = 3\n", "\nofprefix = mine\n", "\nnindivs = 6\n", "\nsearchreps = 3\n",
                "\nholdover = 1\n"}},
        LineCase{"alignmentOverFile", {{"run.conf", kSettings}},
            "-c run.conf -s other.fasta --print-settings", 0,
            {"\ndatafname = other.fasta\nofprefix = out\n"}},
        LineCase{"badSwitchOnTheCommandLine", {}, "-s primates8.nex --refinestart maybe -b", 1,
            {"=\nERROR: refinestart = maybe is not a switch: give true, false, yes, no, 1 or 0 (on "
             "the command line)\n\n\n"}},
        LineCase{"commentAndSectionCaseInAFile",
            {{"run.conf",
                "[General]  # the files\ndatafname = primates8.nex # eight primates\n"
                "# ofprefix = ignored\n[MASTER]\nstopgen = 7\t# short\n"}},
            "-c run.conf --print-settings", 0,
            {"\ndatafname = primates8.nex\nofprefix = primates8.nex\n", "\nstopgen = 7\n"}}),
    [](const auto& row) { return std::string(row.param.name); });

// The settings printed are a file that gives the same settings again.
TEST(PrintSettings, WritesAFileThatReproducesTheSettings) {
  SearchDir dir;
  std::string first, second;
  ASSERT_EQ(RunOrmel(dir.Path(), "-c ormel.conf --stopgen 17 --seed 3 --print-settings", first), 0);
  dir.Write("again.conf", first);
  ASSERT_EQ(RunOrmel(dir.Path(), "-c again.conf --print-settings", second), 0);
  EXPECT_EQ(first, second);
  EXPECT_NE(first.find("\nmegsclamemory = 64\n"), std::string::npos) << first;
}

}  // namespace
