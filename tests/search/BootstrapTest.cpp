// Bootstrap runs: replicate seeds and trees, the resampled weights, the refused combinations
// and an interrupt that abandons a replicate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>

#include "base/ErrorException.h"
#include "base/MessageLog.h"
#include "data/DataReader.h"
#include "data/HKYData.h"
#include "search/Population.h"
#include "search/Replicates.h"
#include "search/RunSettings.h"
#include "support/PopulationSupport.h"
#include "support/SearchSupport.h"
#include "tree/Constraint.h"
#include "tree/Supports.h"
#include "tree/SwapList.h"
#include "tree/TreeFixture.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

namespace {

// Short replicates: intervals of five generations, termination ten generations after the
// last topological improvement.
Entries BootGeneral() {
  return With(With(kSearchGeneral, "outputmostlyuselessfiles", "0"), "outputphyliptree", "0");
}
Entries BootMaster(const char* reps) {
  return With(With(With(kSearchMaster, "intervallength", "5"), "genthreshfortopoterm", "10"),
      "bootstrapreps", reps);
}

std::vector<std::string> Matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it)
    found.push_back(it->str());
  return found;
}

TEST(BootstrapRun, AFixedSeedGivesTheSameReplicateSeedsAndTrees) {
  // Twenty generations a replicate keep the two runs short under the sanitizers.
  const Entries general = With(BootGeneral(), "enforcetermconditions", "0"),
                master = With(BootMaster("2"), "stopgen", "20");
  const SearchDir first(general, master), second(general, master);
  std::string one, two;
  ASSERT_EQ(first.Run(one), 0) << one;
  ASSERT_EQ(second.Run(two), 0) << two;

  const auto seeds = Matches(one, "bootstrap replicate [0-9]+ \\(seed [0-9]+\\)");
  ASSERT_EQ(seeds.size(), 2u) << one;
  // Each replicate from a seed of its own, so that it can be run anywhere and alone.
  EXPECT_EQ(seeds[0], "bootstrap replicate 1 (seed " + std::to_string(BootstrapSeed(7, 1)) + ")");
  EXPECT_EQ(seeds[1], "bootstrap replicate 2 (seed " + std::to_string(BootstrapSeed(7, 2)) + ")");
  EXPECT_EQ(Matches(two, "bootstrap replicate [0-9]+ \\(seed [0-9]+\\)"), seeds);
  EXPECT_NE(one.find("finished with bootstrap rep 2\n"), std::string::npos);
  EXPECT_EQ(one.find("Running Genetic Algorithm"), std::string::npos);
  EXPECT_EQ(one.find("\nfinished\n"), std::string::npos);

  const std::string trees = first.Read("out.boot.tre");
  EXPECT_EQ(trees, second.Read("out.boot.tre"));
  EXPECT_EQ(trees.rfind("#NEXUS\n\nbegin trees;\ntranslate\n", 0), 0u);
  EXPECT_EQ(Matches(trees, "\n  tree bootrep[12]= \\[&U\\] \\[-[0-9.]+  r [^\\]]+\\] \\([^\n]+\\);")
                .size(),
      2u)
      << trees;
  EXPECT_EQ(trees.substr(trees.size() - 5), "end;\n");
  // A replicate writes no best tree.
  EXPECT_EQ(first.Read("out.best.tre"), "");
}

// Every non-trivial split of a Newick tree (as '*'/'-' text over the taxa in the order of
// `names`) held by more than half of the trees, with the label on its branch. Below half,
// splits of equal counts may conflict and programs break such ties each their own way.
std::map<std::string, std::string> MajoritySplits(
    const std::string& newick, const std::vector<std::string>& names) {
  TaxonNames taxa(names);
  const std::vector<LabelledTree> trees = ReadTreeFile(newick, "tree", taxa, false);
  const TreeSplits splits(trees[0]);
  std::map<std::string, std::string> labelled;
  for (size_t k = 1; k < trees[0].nodes.size(); ++k)
    if (splits.Internal(static_cast<int>(k)) && std::atoi(trees[0].nodes[k].label.c_str()) > 50)
      labelled[splits.Split(static_cast<int>(k)).Output()] = trees[0].nodes[k].label;
  return labelled;
}

bool Succeeds(const std::string& command) { return std::system(command.c_str()) == 0; }

// The replicate trees also come one per line in plain Newick with names, which IQ-TREE and
// DendroPy read; IQ-TREE's consensus of them is the run's own, split for split and percentage
// for percentage, wherever the majority decides.
TEST(BootstrapRun, ReplicateTreesAndTheirConsensusAreThoseOtherProgramsRead) {
  const SearchDir dir(With(BootGeneral(), "enforcetermconditions", "0"),
      With(BootMaster("4"), "stopgen", "20"));
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  const std::string plain = dir.Read("out.boot.trees");
  ASSERT_EQ(Matches(plain, "\\([^\n;]+\\);\n").size(), 4u) << plain;
  const std::vector<std::string> names = {"Tarsius_syrichta", "Lemur_catta", "Homo_sapiens",
      "Pan", "Gorilla", "Pongo", "Hylobates", "Macaca_fuscata"};
  TaxonNames taxa(names);
  ASSERT_EQ(ReadTreeFile(plain, "out.boot.trees", taxa, false).size(), 4u);
  const std::string consensus = dir.Read("out.consensus.tre");
  ASSERT_FALSE(MajoritySplits(consensus, names).empty()) << consensus;

  const std::string in = "cd '" + dir.Path() + "' && ";
  std::vector<std::string> skipped;
  if (Succeeds("command -v iqtree2 >/dev/null 2>&1")) {
    ASSERT_TRUE(Succeeds(in + "iqtree2 -con -t out.boot.trees -pre peer >/dev/null 2>&1"));
    EXPECT_EQ(MajoritySplits(dir.Read("peer.contree"), names), MajoritySplits(consensus, names))
        << consensus << dir.Read("peer.contree");
  } else {
    skipped.push_back("iqtree2");
  }
  std::string python;
  for (const char* candidate : {"python3", "/usr/bin/python3"})
    if (python.empty() && Succeeds(std::string(candidate) + " -c 'import dendropy' 2>/dev/null"))
      python = candidate;
  if (!python.empty())
    EXPECT_TRUE(Succeeds(in + python +
                         " -c \"import dendropy; assert len(dendropy.TreeList.get(path="
                         "'out.boot.trees', schema='newick')) == 4\""));
  else
    skipped.push_back("python3 with dendropy");
  if (!skipped.empty()) GTEST_SKIP() << "not installed, not checked: " << skipped[0];
}

struct RefusedCase {
  const char* name;
  const char* key;
  const char* message;
};
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class BootstrapRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(BootstrapRefused, StopsBeforeAnySearch) {
  const RefusedCase& c = GetParam();
  Entries general = BootGeneral(), master = BootMaster("3");
  if (std::string(c.key) == "restart")
    general = With(general, "restart", "1");
  else
    master = With(master, c.key, "1");
  const SearchDir dir(general, master);
  std::string output;
  dir.Run(output);
  EXPECT_NE(output.find(std::string("\nERROR: ") + c.message + "\n\n"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("bootstrap replicate"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Settings, BootstrapRefused,
    ::testing::Values(
        RefusedCase{"Restart", "restart",
            "Restarting of bootstrap runs is not supported.\nYou should simply start a new "
            "bootstrap run and\ncombine all trees obtained into one bootstrap sample."},
        RefusedCase{"InternalStates", "inferinternalstateprobs",
            "You cannont infer internal states during a bootstrap run!"}),
    [](const auto& row) { return std::string(row.param.name); });

// Field `index` of the first line of the file `name` in the working directory; -1 while it
// is missing. Of ".boot.check", field 1 is the current replicate; of ".pop.check" the
// generation.
int FieldOf(const char* name, int index) {
  const std::string text = ReadFile(name);
  std::istringstream line(text.substr(0, text.find('\n')));
  std::string field;
  for (int k = 0; k <= index; ++k)
    if (!std::getline(line, field, '\t')) return -1;
  return std::atoi(field.c_str());
}

// Two moments inside replicate 2 of 3. At its start, after every file of its first checkpoint
// but the bootstrap file, which still says replicate 1; and at its first checkpoint after
// some generations, once all four files are renamed.
bool AtTheStartOfReplicateTwo(size_t renamesMade) {
  return renamesMade == 3 && FieldOf("out.boot.check.tmp", 1) == 2 &&
         FieldOf("out.boot.check", 1) == 1;
}
bool InsideReplicateTwo(size_t renamesMade) {
  return renamesMade == 4 && FieldOf("out.boot.check", 1) == 2 && FieldOf("out.pop.check", 1) > 0;
}

// A bootstrap run alone, stopped inside a replicate and run again with the same command:
// it goes on inside that replicate, keeps the finished one, and ends with the uninterrupted
// run's trees and consensus.
TEST(BootstrapRun, StoppedInsideAReplicateTheSameCommandEndsWithTheUninterruptedTrees) {
  const Entries general = With(BootGeneral(), "writecheckpoints", "1");
  const SearchDir whole(general, BootMaster("3"));
  std::string output;
  ASSERT_EQ(whole.Run(output), 0) << output;
  const std::vector<std::string> seeds = Matches(output, "bootstrap replicate \\d \\(seed \\d+\\)");
  ASSERT_EQ(seeds.size(), 3u) << output;

  for (bool (*moment)(size_t) : {AtTheStartOfReplicateTwo, InsideReplicateTwo}) {
    const SearchDir dir(general, BootMaster("3"));
    ASSERT_EQ(RunStoppedBetweenRenames(dir.Path(), "ormel.conf", moment), kStoppedBetweenRenames)
        << dir.Read("console.txt");
    ASSERT_EQ(dir.Run(output), 0) << output;
    EXPECT_NE(output.find("continuing " + seeds[1]), std::string::npos) << output;
    EXPECT_EQ(output.find(seeds[0]), std::string::npos) << output;
    EXPECT_NE(output.find(seeds[2]), std::string::npos) << output;
    for (const char* suffix : {".boot.tre", ".boot.trees", ".consensus.tre"})
      EXPECT_EQ(dir.Read(std::string("out.restart1") + suffix), whole.Read(std::string("out") + suffix))
          << suffix;
  }
}

TEST(BootstrapRun, ACheckpointOfTheOtherKindOfBootstrapIsRefused) {
  const SearchDir dir(With(BootGeneral(), "writecheckpoints", "1"), BootMaster("2"));
  ASSERT_EQ(RunStoppedBetweenRenames(dir.Path(), "ormel.conf", InsideReplicateTwo),
      kStoppedBetweenRenames);
  Entries master = BootMaster("2");
  master.push_back({"bootstrapsearch", "1"});
  dir.Write("ormel.conf", Render(With(BootGeneral(), "restart", "1"), master));
  std::string output;
  ASSERT_EQ(dir.Run(output), 1) << output;
  EXPECT_NE(output.find("ERROR: Checkpoint file out.boot.check does not match this run: it was "
                        "written by a bootstrap run with bootstrapsearch = 0."),
      std::string::npos)
      << output;
}

TEST(BootstrapWeights, EveryReplicateResamplesTheCharacterTotalFromTheDataAsRead) {
  std::ostringstream console;
  MessageLog::Instance().SetConsole(&console);
  HKYData data;
  ReadPrimates8(data);
  const std::vector<int> asRead = data.Counts();

  RunSettings config;
  config.datafname = "primates8.nex";
  config.ofprefix = "out";
  config.megsclamemory = 64;
  config.megsclamemoryGiven = true;
  config.streefname = "random";
  config.ratehetmodel = "gamma";
  config.numratecats = 4;
  config.logevery = 10;
  config.saveevery = 50;
  config.nindivs = 3;
  config.holdover = 1;
  config.selectionintensity = 0.5;
  config.stopgen = 5;
  config.stoptime = 100000;
  config.startoptprec = 0.5;
  config.minoptprec = 0.01;
  config.numberofprecreductions = 2;
  config.topoweight = 1.0;
  config.modweight = 0.05;
  config.brlenweight = 0.2;
  config.randnniweight = 0.1;
  config.randsprweight = 0.3;
  config.limsprweight = 0.6;
  config.gammashapebrlen = 1000;
  config.gammashapemodel = 1000;
  config.limsprrange = 6;
  config.intervallength = 5;
  config.intervalstostore = 2;
  config.meanbrlenmuts = 5;
  config.bootstrapreps = 3;
  ScratchDir scratch;
  {
    InDirectory here(scratch.Path());
    Population population;
    population.Context().moves.random.SetSeed(5);
    population.Setup(config, data);
    population.RunBootstrap();
  }
  MessageLog::Instance().SetConsole(nullptr);

  for (int p = 0; p < data.NChar(); ++p) EXPECT_EQ(data.OrigCount(p), asRead[static_cast<size_t>(p)]);
  EXPECT_EQ(std::accumulate(data.Counts().begin(), data.Counts().end(), 0), data.TotalNChar());
  EXPECT_NE(data.Counts(), asRead);
  // The replicates' starting scores differ: each ran on weights of its own.
  const auto starts = Matches(console.str(), "Initial ln Likelihood: -[0-9.]+");
  ASSERT_EQ(starts.size(), 3u) << console.str();
  EXPECT_NE(starts[0], starts[1]);
  EXPECT_NE(starts[1], starts[2]);
  EXPECT_EQ(Matches(scratch.Read("out.boot.tre"), "tree bootrep[123]= ").size(), 3u);
}

// Reads the program's terminal output until `text` appears at or after `from`.
bool WaitFor(int master, std::string& output, const std::string& text, size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (output.find(text, from) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    pollfd p{master, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(master, chunk, sizeof chunk);
    if (got <= 0) return false;
    output.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

TEST(BootstrapRun, AnInterruptAnsweredYesAbandonsTheReplicateAndKeepsTheEarlierOnes) {
  const SearchDir dir(BootGeneral(), BootMaster("50"));
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(dir.Path().c_str()) != 0) _exit(126);
    // Without NOFLSH the terminal discards pending output at Ctrl-C, and with it the prompt
    // when the generation ends at once.
    termios mode{};
    tcgetattr(STDIN_FILENO, &mode);
    mode.c_lflag |= NOFLSH;
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
    execl(ORMEL_EXE, "ormel", "-b", "ormel.conf", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string output;
  const bool prompted = WaitFor(master, output, "bootstrap replicate 2 (seed", 0) &&
                        write(master, "\x03", 1) == 1 &&
                        WaitFor(master, output, "terminate now? (y/n)", 0) &&
                        write(master, "y", 1) == 1;
  if (prompted) WaitFor(master, output, "-Press enter", 0);  // never comes in batch mode
  int status = 0;
  if (!prompted) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  close(master);
  ASSERT_TRUE(prompted) << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  // The replicate that was running when the prompt came.
  const size_t prompt = output.find("terminate now? (y/n)");
  const size_t started = output.rfind("bootstrap replicate ", prompt);
  const int abandoned = std::atoi(output.c_str() + started + 20);
  ASSERT_GE(abandoned, 2);
  EXPECT_NE(output.find("abandoning bootstrap rep " + std::to_string(abandoned) + " ....terminating"),
      std::string::npos)
      << output;
  EXPECT_EQ(output.find("bootstrap replicate " + std::to_string(abandoned + 1) + " "),
      std::string::npos);
  const std::string trees = dir.Read("out.boot.tre");
  EXPECT_EQ(Matches(trees, "tree bootrep[0-9]+= ").size(), static_cast<size_t>(abandoned - 1));
  EXPECT_EQ(trees.find("tree bootrep" + std::to_string(abandoned) + "= "), std::string::npos);
  EXPECT_EQ(trees.substr(trees.size() - 5), "end;\n");
  EXPECT_NE(dir.Read("out.log00.log").find("***NOTE: Run was terminated before termination"),
      std::string::npos);
}

}  // namespace
