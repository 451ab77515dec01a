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

// One run of the program: the files are put in a fresh folder, the arguments are passed as typed,
// and the exit code and output are compared. In the table below, 2 means the command line itself
// was not accepted, 1 an error raised after that, and 0 success.
struct LineCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // written before the run
  std::string arguments;
  int exitCode;
  // Every piece must be in the output; a piece that starts with '=' must be the whole output.
  std::vector<std::string> shows;
};
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

// A complete settings file for the cases that need one. It sets ofprefix to out and holdover to 1,
// which the cases use to tell its values from defaults.
const std::string kSettings = Render(kSearchGeneral, kSearchMaster);
const std::string kUsageStart = "Usage: ormel -s ALIGNMENT [options]";

class CommandLineCase : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLineCase, PrintsWhatItShould) {
  const LineCase& c = GetParam();
  SearchDir dir;
  // The folder comes with a settings file, which would turn a bare -b into a real run. Cases that
  // want one list it in their files.
  std::remove(dir.File("ormel.conf").c_str());
  for (const auto& [name, content] : c.files) dir.Write(name, content);
  std::string output;
  // An expectation rather than an assertion, so the output is still compared when the exit code is
  // wrong.
  EXPECT_EQ(RunOrmel(dir.Path(), c.arguments, output), c.exitCode) << output;
  for (const std::string& piece : c.shows) {
    // Only the first character is the marker. The rest is compared exactly, including any further
    // equals signs and the line ends.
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
        LineCase{"threadsOption", {}, "-s primates8.nex -T 3 --print-settings", 0,
            {"\nnumthreads = 3\n"}},
        LineCase{"defaultsOfTheCommandLine", {}, "-s primates8.nex --seed 5 --print-settings", 0,
            {"[general]\nlogevery = 10\n",
                "\ndatafname = primates8.nex\nofprefix = primates8.nex\n", "\nrandseed = 5\n",
                "\nwritecheckpoints = 1\n", "\nsearchreps = 3\n", "\navailablememory = 512\n",
                "\nnumberofprecreductions = 1\n"}},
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
  // The values 17 and 3 are given only on this command line, so the second run can know them only
  // from the printed file.
  ASSERT_EQ(RunOrmel(dir.Path(), "-c ormel.conf --stopgen 17 --seed 3 --print-settings", first), 0);
  dir.Write("again.conf", first);
  ASSERT_EQ(RunOrmel(dir.Path(), "-c again.conf --print-settings", second), 0);
  // Comparing the whole text covers every printed setting, defaults included, and also their
  // order.
  EXPECT_EQ(first, second);
  // Two equal texts could both lack a setting, so one line is checked by itself.
  EXPECT_NE(first.find("\nmegsclamemory = 64\n"), std::string::npos) << first;
}

}  // namespace

namespace {

// Unnamed namespace blocks in one source file are the same namespace, so the tests in the last
// block can call this too.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A newcomer's first run: only the alignment (and a short search), no settings file.
TEST(PlainCommandLine, GivesATreeAReportAndTheListOfFiles) {
  SearchDir dir;
  // Leaves the program with its command line defaults, among them the three searches that the
  // report must mention.
  std::remove(dir.File("ormel.conf").c_str());
  std::string output;
  ASSERT_EQ(RunOrmel(dir.Path(), "-s primates8.nex --stopgen 300 -b", output), 0) << output;
  EXPECT_TRUE(Has(output, "\nModel GTR+FO+I+G4 estimates:\n")) << output;
  EXPECT_TRUE(Has(output, "\nFinal lnL = -")) << output;
  EXPECT_TRUE(Has(output,
      "\nFiles written:\n  primates8.nex.adap.check\n  primates8.nex.best.tre\n"
      "  primates8.nex.best.tre.phy\n  primates8.nex.comp\n"))
      << output;
  // Checked apart from the start of the list, so that the files listed in between are not fixed by
  // this test.
  EXPECT_TRUE(Has(output, "\n  primates8.nex.report\n")) << output;
  const std::string tree = dir.Read("primates8.nex.best.tre.phy");
  EXPECT_TRUE(Has(tree, "Homo_sapiens:")) << tree;
  const std::string report = dir.Read("primates8.nex.report");
  // The 23 parameters are 2 * 8 - 3 = 13 branch lengths of an unrooted tree of eight taxa, 5
  // substitution rates, 3 base frequencies, the gamma shape and the share of invariant sites.
  for (const char* line : {"\nTaxa: 8\n", "\nSites: 400\n", "\nModel: GTR+FO+I+G4\n",
           "\nFree parameters (branch lengths and model values): 23\n", "\nSearches: 3\n",
           "\nTREE\n(", "\nFILES\nprimates8.nex.adap.check\n"})
    EXPECT_TRUE(Has(report, line)) << line << "\n--- in ---\n" << report;
}

// Rerunning a command: an unfinished run continues from its checkpoint, a finished one and
// results without a checkpoint are left alone, --redo replaces them.
TEST(Rerun, ContinuesWhatIsUnfinishedAndReplacesResultsOnlyWithRedo) {
  // Checkpoints must be on, since the later steps continue from one or are refused because of one.
  // The limit of 20 generations is the generation at which the continued run must say it restarts.
  SearchDir dir(
      With(kSearchGeneral, "writecheckpoints", "1"), With(kSearchMaster, "stopgen", "20"));
  // Each step repeats this command in the same folder with the same prefix, so it meets what the
  // step before left behind. The order of the steps matters.
  const std::string command = "-b -c ormel.conf";
  std::string output;
  ASSERT_EQ(RunOrmel(dir.Path(), command, output), 0) << output;
  const std::string best = dir.Read("out.best.tre");

  // The finished mark alone must stop this run, although the command is the one that just
  // succeeded.
  EXPECT_EQ(RunOrmel(dir.Path(), command, output), 1);
  EXPECT_EQ(output,
      "\nERROR: The run of prefix out has finished (out.finished), and its results stay as they "
      "are.\nGive --redo (or redo = 1) to run again and replace them, or another prefix "
      "(-p).\n\n\n");
  // The refused run must leave the tree file as it was.
  EXPECT_EQ(dir.Read("out.best.tre"), best);

  // What a run killed after its checkpoint leaves: no finished mark.
  std::remove(dir.File("out.finished").c_str());
  // The checkpoint stands at generation 20, so the limit is raised to give the continued run
  // something to do.
  ASSERT_EQ(RunOrmel(dir.Path(), command + " --stopgen 40", output), 0) << output;
  EXPECT_TRUE(Has(output, "Continuing the unfinished run of prefix out from its checkpoint"))
      << output;
  EXPECT_TRUE(Has(output, "Restarting Genetic Algorithm from checkpoint\ngeneration 20, seed "))
      << output;
  // The continued run writes under a restart name of its own, which is why the first tree is still
  // unchanged below.
  EXPECT_TRUE(Has(dir.Read("out.restart1.best.tre"), "tree best = [&U][-"));
  EXPECT_EQ(dir.Read("out.best.tre"), best);

  // A checkpoint of another model is not this run's: refused, not continued or replaced.
  std::remove(dir.File("out.finished").c_str());
  // With the finished mark gone again, the refusal can come only from comparing the checkpoint
  // with the changed rate matrix.
  EXPECT_EQ(RunOrmel(dir.Path(), command + " --ratematrix 2rate", output), 1);
  EXPECT_TRUE(Has(output, "it was written for other data, or under other model settings"))
      << output;
  EXPECT_TRUE(Has(output, "\nGive --redo (or redo = 1) to start afresh and replace it")) << output;

  // The same checkpoint is still there, but --redo starts from the beginning instead of reading
  // it.
  ASSERT_EQ(RunOrmel(dir.Path(), command + " --redo --seed 9", output), 0) << output;
  EXPECT_TRUE(Has(output, "Running Genetic Algorithm with initial seed=9")) << output;
  // The new seed makes the new result differ from the first, so a changed file proves that it was
  // replaced.
  EXPECT_NE(dir.Read("out.best.tre"), best);
}

TEST(Rerun, ResultsWithoutACheckpointAreNotReplaced) {
  SearchDir dir;
  // The text is not a tree at all: a file of that name is enough to stop the run.
  dir.Write("out.best.tre", "an earlier tree\n");
  std::string output;
  EXPECT_EQ(dir.Run(output), 1);
  EXPECT_TRUE(Has(output, "\nERROR: Results of an earlier run carry the prefix out (out.best.tre)"))
      << output;
  // The refusal must come before the alignment is read, so that no time is spent on a run that
  // cannot write.
  EXPECT_FALSE(Has(output, "Reading data file")) << output;
  EXPECT_EQ(dir.Read("out.best.tre"), "an earlier tree\n");
}

// The folder of the prefix is made when its parent exists, and refused before any work when
// not.
TEST(OutputFolder, IsMadeWhenItsParentExistsAndRefusedBeforeTheSearchOtherwise) {
  SearchDir dir;
  std::string output;
  // Two levels are missing here, and only the last one would be made, so the run stops. Comparing
  // the whole output shows that nothing else was printed before the error.
  EXPECT_EQ(RunOrmel(dir.Path(), "-b -c ormel.conf -p none/deeper/out", output), 1);
  EXPECT_EQ(output,
      "\nERROR: The output folder none/deeper of ofprefix none/deeper/out does not exist, and "
      "neither does none: create it, or give another prefix\n\n\n");
  // Only the folder made is missing and its parent is the run's own folder, so the program creates
  // it.
  ASSERT_EQ(RunOrmel(dir.Path(), "-b -c ormel.conf -p made/out --stopgen 5", output), 0) << output;
  EXPECT_TRUE(Has(dir.Read("made/out.best.tre"), "tree best = [&U][-"));
  EXPECT_TRUE(Has(output, "\n  made/out.best.tre\n")) << output;
}

}  // namespace

namespace {

// The tree's score with its branch lengths and every free model value optimised, and no
// search, against IQ-TREE's on the same topology (tests/data_files/modelsel/README.md has its
// command): JC -2179.6624, HKY+F+G4 -1966.1745.
TEST(FixedTree, OptimisesBranchLengthsAndModelToIqtreesScoreWithoutASearch) {
  SearchDir dir;
  dir.Write("ml.tree", ReadFile(TEST_DATA_DIR "/modelsel/primates8.tree"));
  // Options a row leaves out keep their defaults: the second row names no rate categories, and the
  // G4 of its model comes from there.
  const struct {
    const char* model;
    double iqtree;
  } cases[] = {{"--ratematrix 1rate --statefrequencies equal --ratehetmodel none --numratecats 1 "
                "--invariantsites none",
                   -2179.6624},
      {"--ratematrix 2rate --statefrequencies empirical --invariantsites none", -1966.1745}};
  for (const auto& c : cases) {
    std::string output;
    // Both rows write under the prefix primates8.nex, so without --redo the second would be
    // refused because of the first one's results.
    ASSERT_EQ(RunOrmel(dir.Path(), "-b -s primates8.nex -te ml.tree --redo " + std::string(c.model),
                  output),
        0)
        << output;
    const size_t at = output.find("\nFinal lnL = ");
    ASSERT_NE(at, std::string::npos) << output;
    // The searched text is 13 characters long, counting its line break, so the number starts right
    // after it. The conversion stops at the first character that is not part of a number.
    const double lnL = std::stod(output.substr(at + 13));
    // IQ-TREE prints four decimals; ORMEL may end a little higher where IQ-TREE stops early.
    EXPECT_GT(lnL, c.iqtree - 1e-3) << c.model;
    // For the first row the two bounds accept scores between -2179.6634 and -2179.6524.
    EXPECT_LT(lnL, c.iqtree + 0.01) << c.model;
    EXPECT_TRUE(Has(dir.Read("primates8.nex.report"), "\nKind: fixed tree\n"));
    // Zero generations shows that the score came from optimisation alone and not from a search.
    EXPECT_TRUE(Has(dir.Read("primates8.nex.report"), "\nGenerations: 0\n"));
  }
  std::string output;
  // Results of the runs above exist, so --redo makes sure the refusal is about combining a fixed
  // tree with a bootstrap and not about replacing files.
  EXPECT_EQ(
      RunOrmel(dir.Path(), "-b -s primates8.nex -te ml.tree --bootstrap 2 --redo", output), 1);
  EXPECT_TRUE(Has(output, "fixedtree = ml.tree scores one tree, which a bootstrap run cannot"))
      << output;
}

}  // namespace
