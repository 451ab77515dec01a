// Bootstrap runs that make the ML search first: replicate seeds, the supports on the ML tree,
// and a kill inside a replicate followed by a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Files.h"
#include "search/Replicates.h"
#include "support/SearchSupport.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The small search with checkpoints every 20 generations, then four replicates from the ML
// tree that stop 20 generations after their last topology improvement, one search each.
Entries CombinedGeneral(bool restart = false) {
  return With(With(With(kSearchGeneral, "outputmostlyuselessfiles", "0"), "writecheckpoints",
                  "1"),
      "restart", restart ? "1" : "0");
}
Entries CombinedMaster(const char* start = "ml") {
  Entries master = With(With(kSearchMaster, "bootstrapreps", "4"), "intervallength", "10");
  master.push_back({"bootstrapsearch", "1"});
  master.push_back({"bootstrapstart", start});
  master.push_back({"bootstrapgenthresh", "20"});
  master.push_back({"bootstrapsearchreps", "1"});
  return master;
}

// Names and topology of a Newick tree, without lengths and labels.
std::string Topology(std::string newick) {
  std::string out;
  for (size_t at = 0; at < newick.size(); ++at) {
    if (newick[at] == ':' || (newick[at] == ')' && at + 1 < newick.size())) {
      if (newick[at] == ')') out += ')';
      while (at + 1 < newick.size() && std::string(",);").find(newick[at + 1]) == std::string::npos)
        ++at;
      continue;
    }
    out += newick[at];
  }
  return out;
}

TEST(BootstrapAfterSearch, PutsTheSupportsOfItsReplicatesOnTheMLTree) {
  for (const char* start : {"ml", "fresh"}) {
    SCOPED_TRACE(start);
    const SearchDir dir(CombinedGeneral(), CombinedMaster(start));
    std::string output;
    ASSERT_EQ(dir.Run(output), 0) << output;
    EXPECT_TRUE(Contains(output, "Running Genetic Algorithm with initial seed=7")) << output;
    for (int k = 1; k <= 4; ++k)
      EXPECT_TRUE(Contains(output, "bootstrap replicate " + std::to_string(k) + " (seed " +
                                       std::to_string(BootstrapSeed(7, k)) + ")"))
          << output;
    EXPECT_TRUE(Contains(output, "Supports from 4 bootstrap replicates on the ML tree")) << output;
    EXPECT_TRUE(Contains(output, "\nfinished\n")) << output;
    // The run's seed, not the one the last replicate drew from.
    EXPECT_TRUE(Contains(dir.Read("out.report"), "\nSeed: 7\n")) << dir.Read("out.report");

    const std::string support = dir.Read("out.support.tre");
    EXPECT_EQ(Topology(support), Topology(dir.Read("out.best.tre.phy") + "\n")) << support;
    // Five internal branches of eight taxa, each with a percentage of four trees.
    int labels = 0;
    for (size_t at = 0; (at = support.find(')', at)) != std::string::npos; ++at)
      if (std::string("0255075100").find(support.substr(at + 1, support.find(':', at) - at - 1)) !=
          std::string::npos)
        ++labels;
    EXPECT_EQ(labels, 5) << support;
    EXPECT_NE(dir.Read("out.consensus.tre"), "");
    const std::string trees = dir.Read("out.boot.trees");
    EXPECT_EQ(std::count(trees.begin(), trees.end(), '\n'), 4) << trees;
  }
}

TEST(BootstrapAfterSearch, TransferSupportsOnRequestAndUnknownSettingsRefused) {
  Entries master = CombinedMaster();
  master.push_back({"supportmeasure", "tbe"});
  const SearchDir dir(CombinedGeneral(), master);
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  EXPECT_TRUE(Contains(dir.Read("out.support.tre"), ")1.000:")) << dir.Read("out.support.tre");

  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"supportmeasure", "bp"}, {"bootstrapstart", "ML"}, {"bootstrapgenthresh", "0"},
           {"bootstrapsearchreps", "0"}}) {
    const SearchDir refused(CombinedGeneral(), With(master, key, value));
    ASSERT_EQ(refused.Run(output), 1) << output;
    EXPECT_TRUE(Contains(output, "\nERROR: " + key + " = " + value)) << output;
  }
}

// The lnL a line of the screen gives after `label` (NaN when there is no such line).
double LnLAfter(const std::string& output, const std::string& label) {
  const size_t at = output.find(label);
  return at == std::string::npos ? std::nan("") : std::atof(output.c_str() + at + label.size());
}

TEST(BootstrapAfterSearch, SeveralSearchesOfAReplicateKeepTheHighestAndTheFirstIsTheSingleSearch) {
  const SearchDir single(CombinedGeneral(), CombinedMaster());
  std::string singleOutput;
  ASSERT_EQ(single.Run(singleOutput), 0) << singleOutput;
  const SearchDir dir(CombinedGeneral(), With(CombinedMaster(), "bootstrapsearchreps", "2"));
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;

  const std::string nexus = dir.Read("out.boot.tre");
  for (int k = 1; k <= 4; ++k) {
    const std::string rep = "bootstrap replicate " + std::to_string(k);
    SCOPED_TRACE(rep);
    // The second search from a seed of its own, derived from the replicate's alone.
    EXPECT_TRUE(Contains(output, rep + ", search 2 of 2 (seed " +
                                     std::to_string(ReplicateSeed(BootstrapSeed(7, k), 2)) + ")"))
        << output;
    const double first = LnLAfter(output, rep + ", search 1 of 2: lnL ");
    const double second = LnLAfter(output, rep + ", search 2 of 2: lnL ");
    // The first search is the replicate a single search makes, from the ML tree.
    EXPECT_NEAR(first, LnLAfter(singleOutput, "finished with bootstrap rep " + std::to_string(k) +
                                                  " (lnL "),
        5e-5);
    // The replicate's tree and score are those of the higher search (4 decimals printed).
    EXPECT_NEAR(LnLAfter(output, "finished with bootstrap rep " + std::to_string(k) + " (lnL "),
        std::max(first, second), 5e-5);
    EXPECT_NEAR(LnLAfter(nexus, "tree bootrep" + std::to_string(k) + "= [&U] ["),
        std::max(first, second), 5e-5);
  }

  // A bootstrap alone has no ML tree to start from: one fresh search per replicate.
  const SearchDir alone(CombinedGeneral(),
      With(With(CombinedMaster("fresh"), "bootstrapsearch", "0"), "bootstrapsearchreps", "2"));
  ASSERT_EQ(alone.Run(output), 0) << output;
  EXPECT_FALSE(Contains(output, ", search 2 of 2")) << output;
  const SearchDir aloneOnce(
      CombinedGeneral(), With(CombinedMaster("fresh"), "bootstrapsearch", "0"));
  ASSERT_EQ(aloneOnce.Run(output), 0) << output;
  EXPECT_EQ(alone.Read("out.boot.trees"), aloneOnce.Read("out.boot.trees"));
}

// The search of the current replicate that a bootstrap checkpoint of a combined run is in:
// after the first line, the ML individual and record and two lines per finished replicate,
// three more lines begin with it from the second search on.
int SearchInCheckpoint(const std::string& text) {
  const int finished = CheckpointField(text, 3);
  std::istringstream lines(text);
  std::string line;
  for (int k = 0; k < 3 + 2 * finished && std::getline(lines, line); ++k) {
  }
  return std::getline(lines, line) ? std::atoi(line.c_str()) : 1;
}

struct KillCase {
  const char* name;
  const char* searches;  // bootstrapsearchreps
};
class BootstrapKilled : public ::testing::TestWithParam<KillCase> {};

TEST_P(BootstrapKilled, InsideAReplicateTheRestartEndsWithTheSameSupports) {
  const int searches = std::atoi(GetParam().searches);
  const Entries master = With(CombinedMaster(), "bootstrapsearchreps", GetParam().searches);
  const SearchDir whole(CombinedGeneral(), master);
  std::string output;
  ASSERT_EQ(whole.Run(output), 0) << output;

  // Killed once a whole checkpoint from within the second replicate (past its start; in its
  // last search) is on disk: its files are renamed one after another, the bootstrap file
  // last, and each waits under a temporary name until then.
  const SearchDir dir(CombinedGeneral(), master);
  const pid_t pid = StartInBackground(dir);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitWhileRunning(pid, [&] {
    const std::string boot = dir.Read("out.boot.check");
    return CheckpointField(dir.Read("out.pop.check"), 1) > 0 &&
           !FileExists(dir.File("out.boot.check.tmp")) && CheckpointField(boot, 1) == 2 &&
           SearchInCheckpoint(boot) == searches;
  })) << "the run ended before replicate 2 wrote a checkpoint";
  ASSERT_TRUE(KillAndReap(pid));
  const std::string boot = dir.Read("out.boot.check");
  const int replicate = CheckpointField(boot, 1), search = SearchInCheckpoint(boot);
  ASSERT_GE(replicate, 2);

  dir.Write("ormel.conf", Render(CombinedGeneral(true), master));
  ASSERT_EQ(dir.Run(output), 0) << output;
  const int32_t seed = BootstrapSeed(7, replicate);
  EXPECT_TRUE(Contains(output,
      search == 1 ? "continuing bootstrap replicate " + std::to_string(replicate) + " (seed " +
                        std::to_string(seed) + ")"
                  : "continuing bootstrap replicate " + std::to_string(replicate) + ", search " +
                        std::to_string(search) + " of " + GetParam().searches + " (seed " +
                        std::to_string(ReplicateSeed(seed, search)) + ")"))
      << output;
  EXPECT_FALSE(Contains(output, "bootstrap replicate 1 (seed")) << output;
  EXPECT_FALSE(Contains(output, "Running Genetic Algorithm")) << output;
  for (const char* suffix : {".support.tre", ".consensus.tre", ".boot.trees", ".boot.tre",
           ".best.tre.phy"})
    EXPECT_EQ(dir.Read(std::string("out.restart1") + suffix), whole.Read(std::string("out") + suffix))
        << suffix;
}

INSTANTIATE_TEST_SUITE_P(Searches, BootstrapKilled,
    ::testing::Values(KillCase{"one", "1"}, KillCase{"two", "2"}),
    [](const auto& row) { return std::string(row.param.name); });

// The start of replicate 2 (its first checkpoint) after every file but the bootstrap file,
// which still says replicate 1: read as they are, the files would send the restart back
// into replicate 1 with the population of replicate 2.
bool BeforeTheBootstrapFileOfReplicateTwo(size_t renamesMade) {
  return renamesMade == 3 && CheckpointField(ReadFile("out.boot.check.tmp"), 1) == 2 &&
         CheckpointField(ReadFile("out.boot.check"), 1) == 1;
}

TEST(BootstrapAfterSearch, StoppedBetweenTheRenamesOfACheckpointTheRestartEndsWithTheSameSupports) {
  const SearchDir whole(CombinedGeneral(), CombinedMaster());
  std::string output;
  ASSERT_EQ(whole.Run(output), 0) << output;

  const SearchDir dir(CombinedGeneral(), CombinedMaster());
  ASSERT_EQ(RunStoppedBetweenRenames(dir.Path(), "ormel.conf", BeforeTheBootstrapFileOfReplicateTwo),
      kStoppedBetweenRenames)
      << dir.Read("console.txt");
  dir.Write("ormel.conf", Render(CombinedGeneral(true), CombinedMaster()));
  ASSERT_EQ(dir.Run(output), 0) << output;
  EXPECT_TRUE(Contains(output, "continuing bootstrap replicate 2 (seed " +
                                   std::to_string(BootstrapSeed(7, 2)) + ")"))
      << output;
  for (const char* suffix : {".support.tre", ".consensus.tre", ".boot.trees", ".boot.tre"})
    EXPECT_EQ(dir.Read(std::string("out.restart1") + suffix), whole.Read(std::string("out") + suffix))
        << suffix;
}

}  // namespace
