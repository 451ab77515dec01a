// Bootstrap runs that make the ML search first: replicate seeds, the supports on the ML tree,
// and a kill inside a replicate followed by a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
// tree that stop 20 generations after their last topology improvement.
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
           {"supportmeasure", "bp"}, {"bootstrapstart", "ML"}, {"bootstrapgenthresh", "0"}}) {
    const SearchDir refused(CombinedGeneral(), With(master, key, value));
    ASSERT_EQ(refused.Run(output), 1) << output;
    EXPECT_TRUE(Contains(output, "\nERROR: " + key + " = " + value)) << output;
  }
}

TEST(BootstrapAfterSearch, KilledInsideAReplicateTheRestartEndsWithTheSameSupports) {
  const SearchDir whole(CombinedGeneral(), CombinedMaster());
  std::string output;
  ASSERT_EQ(whole.Run(output), 0) << output;

  // Killed once a whole checkpoint from within the second replicate (past its start) is on
  // disk: its files are renamed one after another, the bootstrap file last, and each waits
  // under a temporary name until then.
  const SearchDir dir(CombinedGeneral(), CombinedMaster());
  const pid_t pid = StartInBackground(dir);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitWhileRunning(pid, [&] {
    return CheckpointField(dir.Read("out.pop.check"), 1) > 0 &&
           !FileExists(dir.File("out.boot.check.tmp")) &&
           CheckpointField(dir.Read("out.boot.check"), 1) == 2;
  })) << "the run ended before replicate 2 wrote a checkpoint";
  ASSERT_TRUE(KillAndReap(pid));
  const int replicate = CheckpointField(dir.Read("out.boot.check"), 1);
  ASSERT_GE(replicate, 2);

  dir.Write("ormel.conf", Render(CombinedGeneral(true), CombinedMaster()));
  ASSERT_EQ(dir.Run(output), 0) << output;
  EXPECT_TRUE(Contains(output, "continuing bootstrap replicate " + std::to_string(replicate) +
                                   " (seed " + std::to_string(BootstrapSeed(7, replicate)) + ")"))
      << output;
  EXPECT_FALSE(Contains(output, "bootstrap replicate 1 (seed")) << output;
  EXPECT_FALSE(Contains(output, "Running Genetic Algorithm")) << output;
  for (const char* suffix : {".support.tre", ".consensus.tre", ".boot.trees", ".boot.tre",
           ".best.tre.phy"})
    EXPECT_EQ(dir.Read(std::string("out.restart1") + suffix), whole.Read(std::string("out") + suffix))
        << suffix;
}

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
