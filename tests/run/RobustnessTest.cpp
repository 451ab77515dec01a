// Hostile inputs through the real executable, one row per kind of fault: each run must end in
// bounded time with its exit code and its message, with no sanitizer report, no temporary or
// half-written file, and every file that was there before (an earlier run's results included)
// as it was, unless the run finished in order.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/SearchSupport.h"

namespace {

// Far above what any row needs under the sanitizers on a busy machine; a run killed by it
// shows as exit 137.
constexpr int kTimeLimitSeconds = 300;
constexpr int kKilledByTheTimeLimit = 128 + 9;

// Runs the program in `dir`, killed once it runs longer than kTimeLimitSeconds.
int RunBounded(const std::string& dir, std::string& output) {
  const std::string command = "cd '" + dir + "' && timeout -s KILL " +
                              std::to_string(kTimeLimitSeconds) + " '" ORMEL_EXE
                              "' -b ormel.conf </dev/null 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  output.clear();
  std::array<char, 4096> chunk;
  size_t got;
  while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), got);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using Files = std::vector<std::pair<std::string, std::string>>;
using Changes = std::vector<std::pair<std::string, std::string>>;

Entries Apply(Entries entries, const Changes& changes) {
  for (const auto& [key, value] : changes) entries = With(entries, key, value);
  return entries;
}

// Results an earlier run left under the prefix: a later run that fails must not touch them.
// (Its logs are replaced as soon as a new run under the prefix opens its own.)
const Files kEarlierResults = {
    {"out.best.tre", "an earlier run's best tree\n"}, {"out.boot.tre", "earlier bootstrap trees\n"}};

struct Hostile {
  const char* name;
  Changes changes;  // keys of either section
  Files files;      // written after the alignment and the settings
  int exitCode;
  std::string message;  // inside the error frame, or (exit 0) a line the finished run prints
};
void PrintTo(const Hostile& c, std::ostream* out) { *out << c.name; }

class Robustness : public ::testing::TestWithParam<Hostile> {};

TEST_P(Robustness, EndsInBoundedTimeWithItsMessageAndKeepsEarlierFiles) {
  const Hostile& c = GetParam();
  SearchDir dir(Redo(Apply(With(kSearchGeneral, "outputmostlyuselessfiles", "0"), c.changes)),
      Apply(With(kSearchMaster, "stopgen", "30"), c.changes));
  Files before = kEarlierResults;
  for (const auto& file : c.files) before.push_back(file);
  for (const auto& [name, content] : before) dir.Write(name, content);

  std::string output;
  const int code = RunBounded(dir.Path(), output);
  ASSERT_NE(code, kKilledByTheTimeLimit) << "no end within " << kTimeLimitSeconds << " s\n"
                                         << output;
  EXPECT_EQ(code, c.exitCode) << output;
  EXPECT_FALSE(Contains(output, "runtime error")) << output;
  EXPECT_FALSE(Contains(output, "Sanitizer")) << output;
  if (c.exitCode == 0) {
    EXPECT_TRUE(Contains(output, c.message)) << output;
    EXPECT_TRUE(Contains(output, "\nfinished\n")) << output;
  } else {
    EXPECT_TRUE(Contains(output, "\nERROR: " + c.message + "\n\n")) << output;
    for (const auto& [name, content] : before) EXPECT_EQ(dir.Read(name), content) << name;
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_NE(name, "out.lock");
  }
}

const std::string kDataPhy = "data.phy";

// A compressed file of four taxa and three patterns with the given weights line.
std::string Compressed(const std::string& weights) {
  return "4 3\na ACG\nb ACG\nc ACT\nd AGT\n" + weights + "\n1 1 2\n";
}

const Hostile kCrashes[] = {
    {"OneTaxon", {{"datafname", kDataPhy}}, {{kDataPhy, "1 5\na ACGTA\n"}}, 1,
        "A tree needs at least 3 taxa; the data matrix has 1."},
    {"NegativeBootstrapReplicates", {{"bootstrapreps", "-5"}}, {}, 1,
        "bootstrapreps = -5 is out of range: give 0 for an ordinary search or the number of "
        "bootstrap replicates"},
    {"PopulationBeyondAnyAddress", {{"nindivs", "2000000000"}}, {}, 1,
        "nindivs = 2000000000 is too large for 8 taxa: the population would need more conditional "
        "likelihood holders than can be addressed"},
    {"PopulationBeyondTheMemoryBudget", {{"nindivs", "50000000"}}, {}, 1,
        "Not enough memory specified in config file (megsclamemory)!"},
    {"DataWithoutAnEnd", {{"datafname", "/dev/zero"}}, {}, 1,
        "data file /dev/zero is not a regular file and gives more than 256 megabytes without an "
        "end; copy the data into a file and name that file in datafname"},
};

const Hostile kHangs[] = {
    {"CompressedWithEveryWeightZero", {{"datafname", kDataPhy}}, {{kDataPhy, Compressed("0 0 0")}},
        1, "Every column weight in data file data.phy is 0: there are no sites to analyse!"},
    {"TinyMeanOfBranchMutations", {{"meanbrlenmuts", "1e-300"}}, {}, 0, "Final score = "},
    {"OneWeightedPattern", {{"datafname", kDataPhy}}, {{kDataPhy, Compressed("0 0 5")}}, 0,
        "Final score = "},
};

// Messages that named the wrong thing, or nothing.
const Hostile kMessages[] = {
    // The shape's difference step once reached 0 and blamed the starting model for it.
    {"SmallStartingAlpha", {{"streefname", "start.tre"}}, {{"start.tre", "a 0.001\n"}}, 0,
        "Final score = "},
    {"TwoTaxaOfOneName", {{"datafname", kDataPhy}},
        {{kDataPhy, "4 3\na ACG\nb ACG\nc ACT\nb AGT\n"}}, 1,
        "Taxa 2 and 4 of data file data.phy have the same label \"b\"; every taxon needs a label "
        "of its own!"},
    {"RowsBeyondNtax", {{"datafname", kDataPhy}},
        {{kDataPhy, "3 3\na ACG\nb ACG\nc ACT\nd AGT\n"}}, 1,
        "The data file holds more rows than the 3 taxa it declares: \"d\" follows the row of "
        "taxon 3 (c)!"},
    {"ShortWeightsLine", {{"datafname", kDataPhy}}, {{kDataPhy, Compressed("1 2")}}, 1,
        "Line 6 of data file data.phy holds 2 of the 3 weights of its columns!"},
    {"UnknownCharacter", {{"datafname", kDataPhy}},
        {{kDataPhy, "4 3\na ACG\nb A%G\nc ACT\nd AGT\n"}}, 1,
        "ERROR: Unknown character!\nThe character '%' at column 2 of taxon 2 (b), line 3 of data "
        "file data.phy, is not a base, an ambiguity code, a gap or a missing-data mark."},
};

auto Name = [](const auto& row) { return std::string(row.param.name); };
INSTANTIATE_TEST_SUITE_P(Crashes, Robustness, ::testing::ValuesIn(kCrashes), Name);
INSTANTIATE_TEST_SUITE_P(Hangs, Robustness, ::testing::ValuesIn(kHangs), Name);
INSTANTIATE_TEST_SUITE_P(Messages, Robustness, ::testing::ValuesIn(kMessages), Name);

// Another run holding the prefix: this one refuses to start and changes nothing; once the lock
// is free (a lock file left behind holds none) the run goes ahead and removes the file.
TEST(OutputPrefixLock, ASecondRunOnTheSamePrefixIsRefusedUntilTheFirstEnds) {
  SearchDir dir(Redo(With(kSearchGeneral, "outputmostlyuselessfiles", "0")),
      With(kSearchMaster, "stopgen", "30"));
  for (const auto& [name, content] : kEarlierResults) dir.Write(name, content);
  const int held = open(dir.File("out.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

  std::string output;
  EXPECT_EQ(RunBounded(dir.Path(), output), 1) << output;
  EXPECT_TRUE(Contains(output,
      "\nERROR: Another run is using the output prefix of this one: it holds the lock on "
      "out.lock.\nWait until it has finished, or give this run another ofprefix. (The lock ends "
      "with the run that holds it; a file out.lock left by a run that was killed holds no lock "
      "and may be removed.)\n\n"))
      << output;
  for (const auto& [name, content] : kEarlierResults) EXPECT_EQ(dir.Read(name), content) << name;
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.screen.log")));

  close(held);  // the file stays, as a killed run leaves it
  EXPECT_EQ(RunBounded(dir.Path(), output), 0) << output;
  EXPECT_TRUE(Contains(output, "\nfinished\n")) << output;
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.lock")));
}

// Two runs started together on one prefix: exactly one of them runs.
TEST(OutputPrefixLock, OfTwoRunsStartedTogetherOneRunsAndTheOtherIsRefused) {
  SearchDir dir(With(kSearchGeneral, "outputmostlyuselessfiles", "0"),
      With(kSearchMaster, "stopgen", "200"));
  std::string first, second;
  int firstCode = -1;
  const pid_t child = fork();
  if (child == 0) {
    std::string ignored;
    _exit(RunBounded(dir.Path(), ignored));
  }
  const int secondCode = RunBounded(dir.Path(), second);
  int status = 0;
  waitpid(child, &status, 0);
  firstCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_EQ(firstCode + secondCode, 1) << second;
  // Refused by the lock while the other runs, or by its finished results after it.
  if (secondCode == 1) {
    EXPECT_TRUE(Contains(second, "it holds the lock on out.lock") ||
                Contains(second, "The run of prefix out has finished"))
        << second;
  }
  EXPECT_TRUE(Contains(dir.Read("out.best.tre"), "tree best = [&U][-"));
}

}  // namespace

namespace {

// The settings sweep: every numeric key with each of these values, in this order. A cell is
// either refused ('E': exit 1, the framed message names the key) or a documented meaning
// ('a': the run finishes). A value must be nothing but its number, so for an integer key nan,
// inf, 1e308 and the empty value are refused, and for a floating-point key the empty value.
const char* const kSweepValues[] = {"-5", "0", "nan", "inf", "1e308", ""};

struct SweepRow {
  const char* key;
  const char* cells;  // one letter per value of kSweepValues
  const char* named = nullptr;  // what a message may name instead of the key
};
void PrintTo(const SweepRow& c, std::ostream* out) { *out << c.key; }

const SweepRow kSweep[] = {
    {"logevery", "EEEEEE"},
    {"saveevery", "EEEEEE"},
    {"megsclamemory", "EEEEaE"},  // 1e308: every array the population can use
    {"availablememory", "aaEEaE"},  // 0 or less: not given, megsclamemory is the budget
    {"randseed", "aaEEEE"},  // below 1: a seed from the clock
    {"genthreshfortopoterm", "EaEEEE"},
    {"scorethreshforterm", "EaEEaE"},  // 0: the rule never finds the improvement small enough
    {"significanttopochange", "EaEEaE"},
    {"numratecats", "EEEEEE"},
    {"nindivs", "EEEEEE"},
    {"holdover", "EaEEEE"},
    {"selectionintensity", "EaEEaE"},  // 0: parents drawn without regard to their scores
    {"holdoverpenalty", "aaEEaE"},  // below 0: a bonus for the copies of the best
    {"stopgen", "EaEEEE"},
    {"stoptime", "EaEEEE"},  // 0: the time limit ends the search after one generation
    {"startoptprec", "EEEEaE"},
    {"minoptprec", "EEEEEE"},
    {"numberofprecreductions", "EaEEEE"},  // 0: the precision stays at startoptprec
    {"precreductionfactor", "EEEEaE"},
    {"topoweight", "EaEEaE"},
    {"modweight", "EEEEaE", "model mutation weight"},  // 0 needs the model in a starting file
    {"brlenweight", "EaEEaE"},
    {"randnniweight", "EaEEaE"},
    {"randsprweight", "EaEEaE"},
    {"limsprweight", "EaEEaE"},
    {"uniqueswapbias", "EaEEaE"},
    {"distanceswapbias", "EaEEaE"},
    {"treerejectionthreshold", "EaEEaE"},  // 0: a candidate below the best is dropped at once
    {"bootstrapreps", "EaEEEE"},
    {"gammashapebrlen", "EEEEEE"},
    {"gammashapemodel", "EEEEEE"},
    {"limsprrange", "EEEEEE"},
    {"intervallength", "EEEEEE"},
    {"intervalstostore", "EEEEEE"},
    {"meanbrlenmuts", "EaEEaE"},  // 0: one branch per branch-length mutation
    {"searchreps", "EEEEEE"},
    {"numthreads", "EaEEEE"},  // 0: chosen from the cores
    {"searchtime", "EaEEEE"},  // 0: no time budget for the replicates
    {"sprclimbradius", "EaEEEE"},  // 0: no SPR rounds
    {"sprclimbstall", "EEEEEE"},
    {"sprkickmoves", "EaEEEE"},  // 0: no kicks
    {"sprkickradius", "EaEEEE"},  // 0: kicks move subtrees anywhere
    {"genthreshpertaxon", "EaEEaE"},  // 1e308: the rule waits for a thousand million generations
};

// The sweep's settings: the small quiet search, with the key set to `value` (added to the
// master section when the search does not give it; precreductionfactor replaces its partner).
void WriteSweepSettings(const ScratchDir& dir, const std::string& key, const std::string& value) {
  Entries general = With(kSearchGeneral, "outputmostlyuselessfiles", "0");
  Entries master = With(kSearchMaster, "stopgen", "30");
  // The branch-length passes alone end each accepted cell's search: the sweep is about the
  // settings, and the model rounds would make it minutes long under the sanitizers.
  master.emplace_back("finalmodelopt", "0");
  if (key == "precreductionfactor") master = Without(master, {"numberofprecreductions"});
  bool present = false;
  for (auto* entries : {&general, &master})
    for (auto& entry : *entries)
      if (entry.first == key) {
        entry.second = value;
        present = true;
      }
  if (!present)
    (key == "availablememory" || key == "numthreads" ? general : master).emplace_back(key, value);
  dir.Write("ormel.conf", Render(general, master));
}

class SettingsSweep : public ::testing::TestWithParam<SweepRow> {};

TEST_P(SettingsSweep, EveryValueIsRefusedNamingTheKeyOrHasItsMeaning) {
  const SweepRow& row = GetParam();
  const std::string named = row.named != nullptr ? row.named : row.key;
  for (size_t v = 0; v < std::size(kSweepValues); ++v) {
    const std::string value = kSweepValues[v];
    SCOPED_TRACE(std::string(row.key) + " = '" + value + "'");
    SearchDir dir;
    WriteSweepSettings(dir, row.key, value);
    std::string output;
    const int code = RunBounded(dir.Path(), output);
    ASSERT_NE(code, kKilledByTheTimeLimit) << output;
    EXPECT_FALSE(Contains(output, "runtime error")) << output;
    EXPECT_FALSE(Contains(output, "Sanitizer")) << output;
    if (row.cells[v] == 'a') {
      EXPECT_EQ(code, 0) << output;
      EXPECT_TRUE(Contains(output, "\nFinal score = ")) << output;
      continue;
    }
    EXPECT_EQ(code, 1) << output;
    const size_t frame = output.find("\nERROR: ");
    ASSERT_NE(frame, std::string::npos) << output;
    const std::string message = output.substr(frame, output.find("\n\n", frame + 1) - frame);
    EXPECT_TRUE(Contains(message, row.key) || Contains(message, named)) << message;
    EXPECT_FALSE(Contains(message, "Please report")) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, SettingsSweep, ::testing::ValuesIn(kSweep),
    [](const auto& row) { return std::string(row.param.key); });

}  // namespace

namespace {

// A restart writes its own internal-state report, as it writes its own best tree; the first
// run's report stays as it was.
TEST(RestartedRun, KeepsTheFirstRunsInternalStatesAndWritesItsOwn) {
  const Entries general = With(With(kSearchGeneral, "outputmostlyuselessfiles", "0"),
      "writecheckpoints", "1");
  const Entries master = With(With(kSearchMaster, "stopgen", "30"), "inferinternalstateprobs", "1");
  Entries table = general;
  table.emplace_back("internalstatesformat", "table");
  SearchDir dir(table, master);
  std::string output;
  ASSERT_EQ(RunBounded(dir.Path(), output), 0) << output;
  ASSERT_EQ(dir.Read("out.states.tsv").rfind("Node\tSite\tState\tp_A\tp_C\tp_G\tp_T\n", 0), 0u);
  // Marked, since the restart may well find the same tree and states.
  const std::string first = "the first run's report\n";
  dir.Write("out.states.tsv", first);

  // The per-node blocks of earlier versions, a settings file's default.
  dir.Write("ormel.conf", Render(With(general, "restart", "1"), With(master, "stopgen", "60")));
  ASSERT_EQ(RunBounded(dir.Path(), output), 0) << output;
  EXPECT_TRUE(Contains(output, "Restarting Genetic Algorithm from checkpoint")) << output;
  EXPECT_EQ(dir.Read("out.states.tsv"), first);
  EXPECT_EQ(dir.Read("out.restart1.internalstates.log").rfind("node ", 0), 0u);
}

}  // namespace

namespace {

// The splits of the best-tree file's tree (taxa numbered), each as the sorted taxa of the side
// without taxon 1: the same set for the same unrooted tree, however it is rooted.
std::set<std::set<int>> BestSplits(const std::string& bestTree) {
  const size_t line = bestTree.find("tree best = ");
  const std::string tree = bestTree.substr(bestTree.find("](", line) + 1);
  std::set<int> all;
  std::vector<std::set<int>> open, clades;
  for (size_t at = 0; at < tree.size() && tree[at] != ';'; ++at) {
    const char c = tree[at];
    if (c == '(') {
      open.emplace_back();
    } else if (c == ')') {
      clades.push_back(open.back());
      open.pop_back();
      if (!open.empty()) open.back().insert(clades.back().begin(), clades.back().end());
    } else if (c == ':') {
      while (tree[at + 1] != ',' && tree[at + 1] != ')') ++at;
    } else if (c >= '0' && c <= '9' && (tree[at - 1] == '(' || tree[at - 1] == ',')) {
      const int taxon = std::atoi(tree.c_str() + at);
      open.back().insert(taxon);
      all.insert(taxon);
    }
  }
  std::set<std::set<int>> splits;
  for (const std::set<int>& clade : clades) {
    std::set<int> side = clade;
    if (side.count(1) != 0) {
      side.clear();
      for (const int t : all)
        if (clade.count(t) == 0) side.insert(t);
    }
    if (side.size() > 1 && side.size() + 1 < all.size()) splits.insert(side);
  }
  return splits;
}

// Labels that are numbers (in another order than the rows) or hold tree punctuation: the
// PHYLIP tree of a run, read back as the starting tree of the next, is the same tree.
class TreeLabels : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(TreeLabels, SurviveTheRoundTripThroughThePhylipTree) {
  const std::vector<std::string>& labels = GetParam();
  const std::string nexus = ReadFile(TEST_DATA_DIR "/search/primates8.nex");
  std::string data = "8 400\n";
  size_t at = nexus.find("matrix\n") + 7;
  for (const std::string& label : labels) {
    const size_t end = nexus.find('\n', at);
    const std::string row = nexus.substr(at, end - at);
    data += label + " " + row.substr(row.find_last_of(' ') + 1) + "\n";
    at = end + 1;
  }
  const Entries general = With(With(kSearchGeneral, "outputmostlyuselessfiles", "0"),
      "datafname", "renamed.phy");
  SearchDir dir(general, With(kSearchMaster, "stopgen", "30"));
  dir.Write("renamed.phy", data);
  std::string output;
  ASSERT_EQ(RunBounded(dir.Path(), output), 0) << output;
  const std::string phylip = dir.Read("out.best.tre.phy");
  EXPECT_NE(phylip.find("'5'"), std::string::npos) << phylip;
  const std::set<std::set<int>> first = BestSplits(dir.Read("out.best.tre"));
  ASSERT_EQ(first.size(), 5u);

  dir.Write("start.tre", phylip);
  dir.Write("ormel.conf", Render(Redo(With(With(general, "streefname", "start.tre"), "refinestart", "0")),
                              With(kSearchMaster, "stopgen", "0")));
  ASSERT_EQ(RunBounded(dir.Path(), output), 0) << output;
  EXPECT_EQ(BestSplits(dir.Read("out.best.tre")), first);
}

INSTANTIATE_TEST_SUITE_P(Labels, TreeLabels,
    ::testing::Values(std::vector<std::string>{"8", "7", "6", "5", "4", "3", "2", "1"},
        std::vector<std::string>{"5", "4", "3", "2", "1", "it's", "a(b)", "x:y"}),
    [](const auto& row) { return row.index == 0 ? std::string("Numbers") : "Punctuation"; });

}  // namespace

namespace {

// Search replicates whose log cannot be written: the run goes on, but ends in error, and the
// best tree is still written.
TEST(ReplicateFiles, ThatCannotBeWrittenEndTheRunInError) {
  Entries master = With(kSearchMaster, "stopgen", "20");
  master.emplace_back("searchreps", "2");
  SearchDir dir(With(kSearchGeneral, "outputmostlyuselessfiles", "0"), master);
  ASSERT_EQ(mkdir(dir.File("out.replicates.log.tmp").c_str(), 0755), 0);
  std::string output;
  EXPECT_EQ(RunBounded(dir.Path(), output), 1) << output;
  EXPECT_TRUE(Contains(output, "\nERROR: Could not create result file out.replicates.log: Is a "
                               "directory\n\n"))
      << output;
  EXPECT_TRUE(Contains(dir.Read("out.best.tre"), "tree best = [&U][-"));
}

}  // namespace
