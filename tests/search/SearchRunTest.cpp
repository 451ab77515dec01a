// Whole runs of the program on a small real alignment: the files a search leaves, their
// forms, reproducibility, the settings and starting-conditions errors, and a result file that
// cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/Files.h"
#include "support/SearchSupport.h"

namespace {

// compare() shortens the range to the length of `text`, so a text shorter than the prefix is
// simply unequal and needs no check of its own.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}
// The length is checked first because the subtraction is unsigned: for a text shorter than the
// suffix it would wrap round, and compare() would throw.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A last line without a newline is kept, and a newline at the very end adds no empty line, so
// back() is the last line with text as long as no blank line ends the file.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One search shared by the tests that only read its files.
class CompletedSearch : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite. It only stores the exit code
  // and the output; each test asserts the code itself, so a failed run is reported there together
  // with what it printed.
  static void SetUpTestSuite() {
    dir = new SearchDir();
    exitCode = dir->Run(output);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // Owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite. The tests share
  // one directory and may only read from it, as a change made by one would reach those that
  // follow.
  static SearchDir* dir;
  static int exitCode;
  static std::string output;
};
SearchDir* CompletedSearch::dir = nullptr;
// Starts at -1, so that the value cannot pass for a successful exit before the program has run.
int CompletedSearch::exitCode = -1;
std::string CompletedSearch::output;

TEST_F(CompletedSearch, EndsByTheTerminationRuleAfterTheFinalOptimisation) {
  ASSERT_EQ(exitCode, 0) << output;
  // The text spans two lines, so it is found only if the generation of the last improvement is
  // reported directly after the termination message.
  const size_t reached =
      output.find("Reached termination condition!\nlast topological improvement at gen ");
  const size_t final = output.find("Performing final model and branch optimization...");
  ASSERT_NE(reached, std::string::npos) << output;
  EXPECT_LT(reached, final);
  EXPECT_TRUE(Contains(output, "Improvement over last 20 gen = "));
  EXPECT_TRUE(Contains(output, "opt. precision reduced, optimizing branchlengths:"));
  // At least one round of branch lengths and model values, each with its gains.
  EXPECT_TRUE(Contains(output, "\tround 1 -")) << output;
  EXPECT_TRUE(Contains(output, " (branches=")) << output;
  EXPECT_TRUE(Contains(output, "lnL after optimization: "));
  // After the search: the model estimates, the score and the files written.
  EXPECT_TRUE(Contains(output, "finished\n\nModel GTR+FO+I+G4 estimates:\nRate parameters:  A-C: "))
      << output;
  EXPECT_TRUE(Contains(output, "\nFiles written:\n  out.best.tre\n")) << output;
  // This search ended by its own rule, so its output must not carry the note of a terminated run.
  EXPECT_FALSE(Contains(output, "NOTE: ***Run was terminated"));
  // The screen log holds every message of the console.
  EXPECT_TRUE(Contains(output, dir->Read("out.screen.log")));
}

TEST_F(CompletedSearch, BestTreeFileHasTranslateTableTreeAndPaupBlock) {
  ASSERT_EQ(exitCode, 0) << output;
  const std::string best = dir->Read("out.best.tre");
  EXPECT_TRUE(StartsWith(
      best, "#nexus\n\nbegin trees;\ntranslate\n  1  Tarsius_syrichta,\n  2  Lemur_catta,\n"));
  EXPECT_TRUE(Contains(best, "  8  Macaca_fuscata;\ntree best = [&U]["));
  // Group 1 is the score. After it come the rates (r), the base frequencies (b), alpha (a) and, if
  // present, the proportion of invariant sites (p), all in one bracket directly before the tree.
  const std::regex treeLine(
      R"(tree best = \[&U\]\[(-[0-9.]+)\]\[ r [0-9.e -]+ b [0-9.e -]+ a [0-9.e-]+( p [0-9.e-]+)? \]\(.*\);)");
  // The match points into the searched string and does not copy it, so `best` has to live as long
  // as `match` is used.
  std::smatch match;
  ASSERT_TRUE(std::regex_search(best, match, treeLine)) << best;
  // The score in the file (eight significant digits) is the final score the console shows.
  const double fileScore = std::stod(match[1]);
  const size_t at = output.find("Final score = ");
  ASSERT_NE(at, std::string::npos);
  // "Final score = " has 14 characters, so the substring begins at the number, and stod stops at
  // the first character that does not belong to it. The tolerance covers the rounding in both
  // texts.
  EXPECT_NEAR(fileScore, std::stod(output.substr(at + 14)), 1e-4);
  EXPECT_TRUE(Contains(best,
      ";\nend;\nbegin paup;\nclear;\ngett file=out.best.tre storebr;\nlset userbr nst=6 rmat=("));
  EXPECT_TRUE(Contains(best, " rates=gamma shape= "));
  EXPECT_TRUE(EndsWith(best, ";\nend;\n"));
  EXPECT_FALSE(Contains(best, "NOTE"));
}

TEST_F(CompletedSearch, PhylipFileIsTheBestTreeWithNames) {
  ASSERT_EQ(exitCode, 0) << output;
  const std::string phylip = dir->Read("out.best.tre.phy");
  const std::string best = dir->Read("out.best.tre");
  // The first "]" that is directly followed by "(" closes the model values. The brackets before it
  // are followed by another bracket, so they are not taken for the start of the tree.
  const size_t open = best.find("](");
  // From the opening parenthesis up to, but without, the semicolon before "end;". The semicolon is
  // put back in the final comparison.
  const std::string numbered = best.substr(open + 1, best.find(";\nend;") - open - 1);
  std::string named = numbered;
  // In the order of the taxon numbers, which count from 1: taxon 3 is names[2], Homo_sapiens.
  const char* names[] = {"Tarsius_syrichta", "Lemur_catta", "Homo_sapiens", "Pan", "Gorilla",
      "Pongo", "Hylobates", "Macaca_fuscata"};
  // Every taxon number (a run of digits right after "(" or ",") becomes its name.
  std::string expected;
  // The loop head has no step because both branches move `i` on themselves, one by a whole number
  // and the other by one character.
  for (size_t i = 0; i < numbered.size();) {
    // Digits of a branch length follow ":" or other digits, not "(" or ",", so they are copied
    // unchanged. In "(1:0.5,2:0.4" the 1 and the 2 become names and both lengths stay.
    if ((numbered[i] == '(' || numbered[i] == ',') && i + 1 < numbered.size() &&
        isdigit(static_cast<unsigned char>(numbered[i + 1]))) {
      // Copies the parenthesis or comma and leaves `i` on the first digit of the taxon number.
      expected += numbered[i++];
      int taxon = 0;
      // Builds the number digit by digit, so 12 would be read as 1 and then 1 * 10 + 2. At the end
      // of the string operator[] gives a null character, which is not a digit and ends the loop.
      while (isdigit(static_cast<unsigned char>(numbered[i])))
        taxon = taxon * 10 + (numbered[i++] - '0');
      expected += names[taxon - 1];
    } else {
      expected += numbered[i++];
    }
  }
  EXPECT_EQ(phylip, expected + ";");
}

TEST_F(CompletedSearch, LogsHaveTheirHeadersAndRows) {
  ASSERT_EQ(exitCode, 0) << output;
  const auto run = Lines(dir->Read("out.log00.log"));
  // Stops the test before the fixed positions below, counted from both ends, could lie outside a
  // log that is too short.
  ASSERT_GE(run.size(), 5u);
  EXPECT_EQ(run[0], "random seed = 7");
  EXPECT_EQ(run[1], "gen\tbest_like\ttime\toptPrecision");
  // Times and scores depend on the machine or the search and are matched by form only. The
  // optimisation precision is exact: 0.5 at generations 0 and 10, and 0.01 in the final row.
  EXPECT_TRUE(std::regex_match(run[2], std::regex(R"(0\t-[0-9.]+\t[0-9]+\t0\.5)"))) << run[2];
  EXPECT_TRUE(std::regex_match(run[3], std::regex(R"(10\t-[0-9.]+\t[0-9]+\t0\.5)"))) << run[3];
  EXPECT_TRUE(StartsWith(run[run.size() - 2], "Score after final optimization: -"));
  EXPECT_TRUE(std::regex_match(run.back(), std::regex(R"(Final\t-[0-9.]+\t[0-9]+\t0\.01)")))
      << run.back();

  const auto fate = Lines(dir->Read("out.fate00.log"));
  EXPECT_EQ(fate[0], "gen\tind\tparent\tscore\tMutType\t#brlen\tTime\tprecision");
  EXPECT_TRUE(std::regex_match(fate[1], std::regex(R"(0\t0\t-1\t-[0-9.]+\t0\t0\t[0-9]+\t0\.5)")))
      << fate[1];
  // Four rows per generation, from generation 0.
  EXPECT_EQ((fate.size() - 1) % 4, 0u);
  // Row 0 is the header and rows 1 to 4 belong to generation 0, so row 5 is the first individual
  // of generation 1.
  EXPECT_TRUE(StartsWith(fate[5], "1\t0\t"));

  const auto prob = Lines(dir->Read("out.problog00.log"));
  EXPECT_EQ(prob[0], "gen\tmod\ttopo\tbrlen\tNNI\trandSPR\tlimSPR");
  // The starting probabilities, before any recomputation. The three kinds of mutation add up to 1
  // (0.04 + 0.8 + 0.16), and so do the three kinds of topology change (0.1 + 0.3 + 0.6).
  EXPECT_EQ(prob[1], "0\t0.04\t0.8\t0.16\t0.1\t0.3\t0.6");
  // The first recomputation comes at half the stored history (10 generations), then every 10.
  EXPECT_TRUE(StartsWith(prob[2], "10\t"));
  EXPECT_TRUE(StartsWith(prob[3], "20\t"));

  const auto swap = Lines(dir->Read("out.swap.log"));
  EXPECT_EQ(swap[0], "gen\tuniqueSwaps\ttotalSwaps");
  // The first row of the swap log comes at generation 50, so the shared search has to run at least
  // that long.
  EXPECT_TRUE(std::regex_match(swap[1], std::regex(R"(50\t[0-9]+\t[0-9]+)"))) << swap[1];

  const std::string treeLog = dir->Read("out.treelog00.log");
  EXPECT_TRUE(StartsWith(treeLog, "#NEXUS\n\nbegin trees;\ntranslate\n  1  Tarsius_syrichta,\n"));
  // Group 1 is the name of the tree, a generation or "final", and group 2 the mutation number,
  // which may be negative.
  const std::regex entry(
      R"(  tree (gen[0-9]+|final)= \[&U\] \[-[0-9.]+\tmut=(-?[0-9]+)\]\[  r .* \]\(.*\);)");
  const auto lines = Lines(treeLog);
  std::vector<std::string> entries;
  for (const auto& line : lines)
    if (StartsWith(line, "  tree ")) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
      // Joins name and mutation into one text, such as "gen0/-1", so that the first and last
      // entries can each be checked with a single comparison.
      entries.push_back(m[1].str() + "/" + m[2].str());
    }
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries.front(), "gen0/-1");
  EXPECT_EQ(entries.back(), "final/-1");
  // A tree log is complete Nexus only when the trees block has been closed after the last tree.
  EXPECT_EQ(lines.back(), "end;");
}

// The files compared hold no times. The run log and the fate log have a time column and may differ
// between two equal searches, so they are left out.
TEST(SearchRun, SameSeedGivesIdenticalResultFiles) {
  SearchDir first, second;
  std::string out1, out2;
  ASSERT_EQ(first.Run(out1), 0) << out1;
  ASSERT_EQ(second.Run(out2), 0) << out2;
  for (const char* file : {"out.best.tre", "out.best.tre.phy", "out.treelog00.log"}) {
    // Two empty texts would also be equal, so each file must first be shown to have content.
    EXPECT_FALSE(first.Read(file).empty()) << file;
    EXPECT_EQ(first.Read(file), second.Read(file)) << file;
  }
}

TEST(SearchRun, StartsFromAStartingConditionsFile) {
  SearchDir dir(With(kSearchGeneral, "streefname", "start.txt"));
  // Five rates, three base frequencies, alpha, the proportion of invariant sites and the tree, all
  // on one line. The frequencies of the four bases add up to 1, which leaves 0.3 for the one not
  // given.
  dir.Write("start.txt", "r 1 4 1 1 4 b 0.3 0.2 0.2 a 0.5 p 0.1 (1,((2,3),(4,5)),((6,7),8));\n");
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  EXPECT_TRUE(Contains(output, "Obtaining starting conditions from file start.txt"));
  EXPECT_TRUE(Contains(output, "Obtained starting tree from file start.txt"));
  EXPECT_TRUE(Contains(output, "Obtained starting model from file start.txt:"));
  EXPECT_TRUE(Contains(output, "Reached termination condition!"));
  EXPECT_FALSE(dir.Read("out.best.tre").empty());
}

// The first line of the output that starts with `prefix`, or "".
std::string LineStartingWith(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (StartsWith(line, prefix)) return line;
  return "";
}

// Trees as other programs write them start a run as the same tree in numbers does. The
// files: data_files/startcond/iqtree-alrt.treefile (IQ-TREE 2.0.7: iqtree2 -s primates8.nex -m
// HKY+G4 -alrt 1000 -seed 1, support values and names), dendropy-translate.nex (DendroPy
// 4.5.2 wrote that tree as Nexus with a translate table and a TAXA block).
TEST(SearchRun, StartsFromTreesOtherProgramsWrote) {
  // Runs the program on one starting tree without refining it and with a limit of 0 generations,
  // and returns the line with the first likelihood. The failures inside are EXPECT checks because
  // an ASSERT cannot be used in a function that returns a value.
  const auto scoreOf = [](const std::string& name, const std::string& text) {
    SearchDir dir(With(With(kSearchGeneral, "streefname", name), "refinestart", "0"),
        With(kSearchMaster, "stopgen", "0"));
    dir.Write(name, text);
    std::string output;
    EXPECT_EQ(dir.Run(output), 0) << output;
    EXPECT_TRUE(Contains(output, "Obtained starting tree from file " + name)) << output;
    return LineStartingWith(output, "Initial ln Likelihood: ");
  };
  // The adjacent literals are joined by the compiler, so "5:0." and "0869733737" form one branch
  // length, 0.0869733737. Spaces or newlines added at the breaks would cut such numbers apart.
  const std::string numbered = scoreOf("numbers.tre",
      "(1:0.5124860138,2:0.4353745364,(((((3:0.0391559212,4:0.0762695125):0.0296700298,5:0."
      "0869733737):0.0676899244,6:0.1284324173):0.0917758696,7:0.1975307735):0.072173539,8:0."
      "2705279337):0.4281527805);\n");
  // LineStartingWith gives "" when the line is missing. Without this check, runs that all lack the
  // line would compare as equal.
  ASSERT_NE(numbered, "");
  for (const char* file : {"iqtree-alrt.treefile", "dendropy-translate.nex"})
    EXPECT_EQ(scoreOf(file, ReadFile(std::string(TEST_DATA_DIR "/startcond/") + file)), numbered)
        << file;
}

// Runs a command line; true when it ended with exit code 0.
bool Succeeds(const std::string& command) { return std::system(command.c_str()) == 0; }

// Every tree file a run writes is read by the peers: IQ-TREE the plain Newick one, DendroPy and
// Bio.Phylo the Nexus ones. Each check runs where its tool is installed.
TEST(SearchRun, TreesItWritesAreReadByOtherPrograms) {
  SearchDir dir(kSearchGeneral, With(kSearchMaster, "stopgen", "30"));
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  // Each command runs in a shell of its own, so the change of directory does not reach the test
  // program or the next command. The quotes keep a path with spaces in one piece.
  const std::string in = "cd '" + dir.Path() + "' && ";
  std::vector<std::string> skipped;
  // "command -v" only looks the program up on the PATH and does not start it, so a missing tool
  // leads to a skipped check and not to a failed one.
  if (Succeeds("command -v iqtree2 >/dev/null 2>&1"))
    EXPECT_TRUE(Succeeds(in + "iqtree2 -s primates8.nex -te out.best.tre.phy -m JC -quiet -pre "
                              "check >/dev/null 2>&1"))
        << ReadFile(dir.File("check.log"));
  else
    skipped.push_back("iqtree2");
  // Debian's python3 packages live beside the system interpreter, which a PATH may hide.
  std::string python;
  // Takes the first interpreter that can import both packages; once one is found, the test for an
  // empty name keeps the second candidate from being tried.
  for (const char* candidate : {"python3", "/usr/bin/python3"})
    if (python.empty() &&
        Succeeds(std::string(candidate) + " -c 'import dendropy, Bio.Phylo' >/dev/null 2>&1"))
      python = candidate;
  if (!python.empty()) {
    for (const char* file : {"out.best.tre", "out.treelog00.log"}) {
      EXPECT_TRUE(Succeeds(in + python + " -c \"import dendropy; dendropy.TreeList.get(path='" +
                           file + "', schema='nexus')\""))
          << file;
      // Phylo.parse reads lazily, so list() is needed to make it go through the whole file, and
      // the assert fails when it finds no tree at all.
      EXPECT_TRUE(Succeeds(in + python + " -c \"from Bio import Phylo; assert list(Phylo.parse('" +
                           file + "', 'nexus'))\""))
          << file;
    }
  } else {
    skipped.push_back("python3 with dendropy and Bio.Phylo");
  }
  // Comes last because GTEST_SKIP leaves the test. The checks whose tool is present have run by
  // then, and their failures still count; the message names the first missing tool.
  if (!skipped.empty()) GTEST_SKIP() << "not installed, not checked: " << skipped[0];
}

TEST(SearchRun, QuietRunWritesOnlyTheRunLogBesideTheResults) {
  SearchDir dir(With(With(With(kSearchGeneral, "outputmostlyuselessfiles", "0"),
                         "outputeachbettertopology", "0"),
                    "refinestart", "0"),
      With(kSearchMaster, "stopgen", "30"));
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  // The temporary file is on the list as well: after a finished run no out.best.tre.tmp may be
  // left beside the result.
  for (const char* absent : {"out.fate00.log", "out.problog00.log", "out.swap.log",
           "out.treelog00.log", "out.best.tre.tmp"})
    EXPECT_FALSE(FileExists(dir.File(absent))) << absent;
  for (const char* present : {"out.log00.log", "out.best.tre", "out.best.tre.phy"})
    EXPECT_TRUE(FileExists(dir.File(present))) << present;
  // With refinestart set to 0 the starting tree is not optimised before the search, so neither of
  // these two messages may appear.
  EXPECT_FALSE(Contains(output, "lnL after optimization"));
  EXPECT_FALSE(Contains(output, "optimizing starting branch lengths"));
  // The generation limit is an orderly stop: 30 generations, then the final optimisation.
  EXPECT_FALSE(Contains(output, "Reached termination condition!"));
  EXPECT_TRUE(Contains(output, "Final score = "));
}

TEST(SearchRun, UnbiasedSwapsWriteNoSwapLog) {
  // A bias of 1.0 treats swaps already tried like new ones, so there is nothing to record about
  // them. Five generations are enough to see which logs are opened.
  SearchDir dir(kSearchGeneral, With(With(kSearchMaster, "uniqueswapbias", "1.0"), "stopgen", "5"));
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  EXPECT_FALSE(FileExists(dir.File("out.swap.log")));
  // Shows that the other logs are switched on in this run, so the missing swap log is due to the
  // bias and not to the output settings.
  EXPECT_TRUE(FileExists(dir.File("out.fate00.log")));
}

TEST(SearchRun, TimeLimitBelowTheMarginStopsAfterTheFirstGeneration) {
  SearchDir dir(kSearchGeneral, With(kSearchMaster, "stoptime", "100"));
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  EXPECT_TRUE(Contains(output, "time limit of 100 seconds reached..."));
  const auto fate = Lines(dir.Read("out.fate00.log"));
  // One header and two generations of four individuals make 9 rows. More rows would mean that the
  // search went on after the limit was reported.
  EXPECT_EQ(fate.size(), 1u + 2 * 4);  // generations 0 and 1
}

// A best-tree or PHYLIP file that cannot be written is an error once the search is over, and
// the file of that name from before is left as it was.
class UnwritableResult : public ::testing::TestWithParam<const char*> {};
TEST_P(UnwritableResult, IsAnErrorAndKeepsTheOldFile) {
  SearchDir dir(Redo(kSearchGeneral), With(kSearchMaster, "stopgen", "60"));
  const std::string blocked = GetParam();
  // Written before the run, so that the last check can tell an untouched file from one that was
  // emptied, replaced or removed.
  dir.Write(blocked, "the last good result\n");
  // A directory where the temporary file has to go: it cannot be created.
  ASSERT_EQ(mkdir(dir.File(blocked + ".tmp").c_str(), 0755), 0);
  std::string output;
  // The failure shows in the exit code although the search itself runs to its end and still
  // reports a final score.
  EXPECT_EQ(dir.Run(output), 1) << output;
  EXPECT_TRUE(Contains(output, "ERROR: Could not create result file " + blocked + ": ")) << output;
  EXPECT_TRUE(Contains(output, "The search goes on"));
  EXPECT_TRUE(Contains(output, "Final score = "));
  EXPECT_EQ(dir.Read(blocked), "the last good result\n");
}
INSTANTIATE_TEST_SUITE_P(Files, UnwritableResult,
    ::testing::Values("out.best.tre", "out.best.tre.phy"), [](const auto& row) {
      // Test names may not contain dots, so the file names cannot be used as they are.
      return std::string(row.param) == "out.best.tre" ? "BestTree" : "Phylip";
    });

// Settings and starting files that end the run before the search, each with its message.
struct StartError {
  const char* name;
  Entries general;
  Entries master;
  const char* startFile;  // content of start.txt, or null for none
  // The exact text between "ERROR: " and the blank line that follows. Some messages end in a
  // newline of their own, which must then be part of the row.
  const char* message;
};
void PrintTo(const StartError& c, std::ostream* out) { *out << c.name; }

// Starts from a copy of kSearchGeneral and hands the result of one With() to the next, so a row
// can change several settings and the shared entries stay as they are.
Entries G(std::initializer_list<std::pair<const char*, const char*>> changes) {
  Entries e = kSearchGeneral;
  for (const auto& [key, value] : changes) e = With(e, key, value);
  return e;
}
Entries M(std::initializer_list<std::pair<const char*, const char*>> changes) {
  Entries e = kSearchMaster;
  for (const auto& [key, value] : changes) e = With(e, key, value);
  return e;
}

class StartErrors : public ::testing::TestWithParam<StartError> {};
TEST_P(StartErrors, StopTheRunWithTheirMessage) {
  const StartError& row = GetParam();
  SearchDir dir(row.general, row.master);
  // Rows with a null pointer get no start.txt at all, which is not the same as an empty one.
  if (row.startFile != nullptr) dir.Write("start.txt", row.startFile);
  std::string output;
  EXPECT_EQ(dir.Run(output), 1) << output;
  EXPECT_TRUE(Contains(output, std::string("\nERROR: ") + row.message + "\n\n")) << output;
  // The error has to come before the search starts, not after time has been spent on it.
  EXPECT_FALSE(Contains(output, "Running Genetic Algorithm"));
}

// Several rows change more than the setting they are about, because the checks come in an order
// and the first that fails ends the run. NoModelMutationPinv sets equal frequencies and switches
// rate categories off, so that the invariant sites are the first value left without a source.
// FixedPinvWithRandomTree also fixes the rate matrix and still expects the message about invariant
// sites, so that check has to come before the one for the rates.
INSTANTIATE_TEST_SUITE_P(Settings, StartErrors,
    ::testing::Values(
        StartError{"FixedFrequenciesWithRandomTree",
            G({{"statefrequencies", "fixed"}, {"ratematrix", "fixed"}}), kSearchMaster, nullptr,
            "state frequencies specified as fixed, but no\nstarting condition file (streefname) "
            "specified!!"},
        StartError{"FixedAlphaWithRandomTree", G({{"ratehetmodel", "gammafixed"}}), kSearchMaster,
            nullptr,
            "alpha parameter specified as fixed, but no\nstarting condition file (streefname) "
            "specified!!"},
        StartError{"FixedAlphaWithStepwiseTree",
            G({{"ratehetmodel", "gammafixed"}, {"streefname", "stepwise"}}), kSearchMaster, nullptr,
            "alpha parameter specified as fixed, but no\nstarting condition file (streefname) "
            "specified!!"},
        StartError{"FixedPinvWithRandomTree",
            G({{"invariantsites", "fixed"}, {"ratematrix", "fixed"}}), kSearchMaster, nullptr,
            "proportion of invariant sites specified as fixed, but no\nstarting condition file "
            "(streefname) specified!!"},
        StartError{"FixedRatesWithRandomTree", G({{"ratematrix", "fixed"}}), kSearchMaster, nullptr,
            "relative rate matrix specified as fixed, but no\nstarting condition file "
            "(streefname) specified!!"},
        StartError{"NoModelMutationEstimatedFrequencies", kSearchGeneral, M({{"modweight", "0"}}),
            nullptr,
            "If model mutation weight is set to zero, state frequencies must be\nset to equal, "
            "set to empirical or specified in a starting file!"},
        StartError{"NoModelMutationAlpha", G({{"statefrequencies", "equal"}}),
            M({{"modweight", "0"}}), nullptr,
            "If model mutation weight is set to zero, alpha parameter must be\nspecified in a "
            "starting file!"},
        StartError{"NoModelMutationFlex",
            G({{"statefrequencies", "empirical"}, {"ratehetmodel", "flex"},
                {"invariantsites", "none"}}),
            M({{"modweight", "0"}}), nullptr,
            "If model mutation weight is set to zero, flex rates must be\nspecified in a "
            "starting file!"},
        StartError{"NoModelMutationPinv",
            G({{"statefrequencies", "equal"}, {"ratehetmodel", "none"}, {"numratecats", "1"}}),
            M({{"modweight", "0"}}), nullptr,
            "If model mutation weight is set to zero, proportion of invariant sites must be\n"
            "specified in a starting file!"},
        StartError{"NoModelMutationRates",
            G({{"statefrequencies", "equal"}, {"ratehetmodel", "none"}, {"numratecats", "1"},
                {"invariantsites", "none"}}),
            M({{"modweight", "0"}}), nullptr,
            "If model mutation weight is set to zero, relative rate matrix must be\n specified "
            "in a starting file!"},
        StartError{"NoIndividuals", kSearchGeneral, M({{"nindivs", "0"}}), nullptr,
            "nindivs must be at least 1 (it is 0)"},
        StartError{"NoLogInterval", G({{"logevery", "0"}}), kSearchMaster, nullptr,
            "logevery must be at least 1 (it is 0)"},
        StartError{"NoIntervals", kSearchGeneral, M({{"intervalstostore", "0"}}), nullptr,
            "intervalstostore must be at least 1 (it is 0)"}),
    [](const auto& row) { return std::string(row.param.name); });

// An unknown letter gives one message as the first thing in the file ("F") and another after valid
// parameters ("q"). The "NotGiven" rows supply some other parameter, so the file itself can be
// read and only the fixed value is missing. In the Polytomy row the groups (3,4,5) and (6,7,8)
// have three branches each.
INSTANTIATE_TEST_SUITE_P(StartingFile, StartErrors,
    ::testing::Values(StartError{"MissingFile", G({{"streefname", "nothere.txt"}}), kSearchMaster,
                          nullptr, "starting model/tree file \"nothere.txt\" does not exist!"},
        StartError{"NexusFile", G({{"streefname", "start.txt"}}), kSearchMaster,
            "#NEXUS\nbegin trees;\n", "The TREES block of start.txt ends without \"end;\"!"},
        StartError{"UnknownFirstLetter", G({{"streefname", "start.txt"}}), kSearchMaster,
            "F 0.5 0.5 (1,2,3);\n", "Unknown model parameter specification! \"F\""},
        StartError{"BadRates", G({{"streefname", "start.txt"}}), kSearchMaster,
            "r 1 4 x 1 4 (1,2,3);\n",
            "Problem reading rate matrix parameters in file start.txt!\nExamine file and check "
            "manual for format.\n"},
        StartError{"BadFrequencies", G({{"streefname", "start.txt"}}), kSearchMaster,
            "b 0.3 0.2 z\n",
            "Problem reading base frequency parameters in file start.txt!\nExamine file and "
            "check manual for format.\n"},
        StartError{"NegativeAlpha", G({{"streefname", "start.txt"}}), kSearchMaster, "a -0.5\n",
            "Problem reading alpha parameter in file start.txt!\nExamine file and check manual "
            "for format.\n"},
        StartError{"BadPinv", G({{"streefname", "start.txt"}}), kSearchMaster, "p q\n",
            "Problem reading proportion of invariant sites parameter in file start.txt!\nExamine "
            "file and check manual for format.\n"},
        StartError{"AlphaUnderFlex",
            G({{"streefname", "start.txt"}, {"ratehetmodel", "flex"}, {"invariantsites", "none"}}),
            kSearchMaster, "a 0.5\n",
            "Config file specifies ratehetmodel = flex, but starting model contains alpha!\n"},
        StartError{"BadFlexRates",
            G({{"streefname", "start.txt"}, {"ratehetmodel", "flex"}, {"invariantsites", "none"}}),
            kSearchMaster, "r 1 4 1 1 4 f 1 0.5 x 0.5\n",
            "Problem with flex rates specification in starting condition file"},
        StartError{"UnknownLaterLetter", G({{"streefname", "start.txt"}}), kSearchMaster,
            "r 1 4 1 1 4 q 2\n",
            "Unknown model parameter specification in file start.txt!\nExamine file and check "
            "manual for format.\n"},
        StartError{"FixedRatesNotGiven", G({{"streefname", "start.txt"}, {"ratematrix", "fixed"}}),
            kSearchMaster, "b 0.3 0.2 0.2\n",
            "ratematrix = fixed in conf file, but parameter values not found in start.txt."},
        StartError{"FixedFrequenciesNotGiven",
            G({{"streefname", "start.txt"}, {"statefrequencies", "fixed"}}), kSearchMaster,
            "a 0.5\n",
            "statefrequencies = fixed in conf file, but parameter values not found in "
            "start.txt."},
        StartError{"FixedAlphaNotGiven",
            G({{"streefname", "start.txt"}, {"ratehetmodel", "gammafixed"}}), kSearchMaster,
            "p 0.2\n",
            "ratehetmodel = gammafixed in conf file, but no parameter value for alpha found in "
            "start.txt."},
        StartError{"FixedPinvNotGiven",
            G({{"streefname", "start.txt"}, {"invariantsites", "fixed"}}), kSearchMaster, "a 0.5\n",
            "invariantsites = fixed in conf file, but no parameter value found in start.txt."},
        StartError{"OneRateGivenSix", G({{"streefname", "start.txt"}, {"ratematrix", "1rate"}}),
            kSearchMaster, "r 1 4 1 1 4 (1,((2,3),(4,5)),((6,7),8));\n",
            "Config file specifies ratematrix = 1rate, but starting model has nonequal rates!\n"},
        StartError{"Polytomy", G({{"streefname", "start.txt"}}), kSearchMaster,
            "(1,2,((3,4,5),(6,7,8)));\n",
            "Error: Input tree has polytomies!!  See FAQ for suggestions on avoiding this."}),
    [](const auto& row) { return std::string(row.param.name); });

// The model optimised at every precision step: the first step gains what the model
// mutations would have taken many generations to creep, and the final optimisation is left
// with less of the model to do. Switched off, the run is the run of a file without the key.
TEST(SearchRun, ModelOptimisedAtEachPrecisionStep) {
  // Gain in lnL of the first reduction of the precision, as regex_search stops at the first match.
  // A step from -2000.5 to -1990.5 gives 10; -1 means that no such line was found.
  const auto firstStepGain = [](const std::string& output) {
    std::smatch m;
    const std::regex step(R"(opt\. precision reduced, optimizing branchlengths:(-[0-9.]+) -> (-[0-9.]+))");
    return std::regex_search(output, m, step) ? std::stod(m[2]) - std::stod(m[1]) : -1.0;
  };
  // The part of the gain in round 1 of the final optimisation that came from the model values, or
  // -1 when the line is missing. A real gain is not negative here, since the pattern accepts no
  // minus sign.
  const auto finalModelGain = [](const std::string& output) {
    std::smatch m;
    return std::regex_search(output, m, std::regex(R"(\tround 1 \S+ \(branches=\S+ model=([0-9.]+))"))
               ? std::stod(m[1])
               : -1.0;
  };
  // Two copies that differ in one key. The third run uses kSearchMaster itself, without the key,
  // to show what the program does by default.
  Entries on = kSearchMaster, off = kSearchMaster;
  on.emplace_back("stallmodelopt", "1");
  off.emplace_back("stallmodelopt", "0");
  const Entries general = With(kSearchGeneral, "outputmostlyuselessfiles", "0");
  // All three runs have the same seed and the same general settings, so any difference between
  // them comes from stallmodelopt.
  SearchDir withOn(general, on), withOff(general, off), without(general, kSearchMaster);
  std::string outOn, outOff, outWithout;
  ASSERT_EQ(withOn.Run(outOn), 0) << outOn;
  ASSERT_EQ(withOff.Run(outOff), 0) << outOff;
  ASSERT_EQ(without.Run(outWithout), 0) << outWithout;
  // Switched off and left out must be the same search down to the bytes of its files, including
  // the log of the trees found on the way.
  for (const char* file : {"out.best.tre", "out.treelog00.log", "out.best.tre.phy"})
    EXPECT_EQ(withOff.Read(file), without.Read(file)) << file;
  EXPECT_GT(firstStepGain(outOn), 1.0) << outOn;
  EXPECT_LT(firstStepGain(outOff), 1.0) << outOff;
  // Excludes the -1 of a missing line, which would otherwise pass the comparison below as a very
  // small gain.
  ASSERT_GE(finalModelGain(outOn), 0.0) << outOn;
  EXPECT_LT(finalModelGain(outOn), finalModelGain(outOff)) << outOn << outOff;
}

TEST(SearchRun, StartingTreeAgainstAConstraintStopsTheRun) {
  SearchDir dir(G({{"streefname", "start.txt"}, {"constraintfile", "c.txt"}}), kSearchMaster);
  // After the sign there is one character for each of the eight taxa, so this constraint asks for
  // taxa 1 and 2 as a group of their own.
  dir.Write("c.txt", "+**------\n");
  // Here taxon 2 is joined with 3 and taxon 1 branches off at the root, so no branch separates
  // {1,2} from the rest and the constraint is broken before the search begins.
  dir.Write("start.txt", "(1,((2,3),(4,5)),((6,7),8));\n");
  std::string output;
  EXPECT_EQ(dir.Run(output), 1) << output;
  // Constraints are counted from 1 in the message, so the single line of c.txt is number 1.
  EXPECT_TRUE(
      Contains(output, "\nERROR: Starting tree not compatible with constraint number 1!!!\n"))
      << output;
}

}  // namespace
