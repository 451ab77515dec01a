// Faults around a run of the real executable: an output place that cannot hold files, a full
// disk, and SIGKILL in the middle of a checkpoint and of the final result files. Each must end
// in a clear message, and the last good result and checkpoint must stay whole and usable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/SearchSupport.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Quiet settings (only the run log beside the results) with checkpoints every 20 generations;
// each run replaces what the one before it left.
Entries General(const char* seed = "7") {
  return Redo(With(With(With(kSearchGeneral, "writecheckpoints", "1"), "outputmostlyuselessfiles",
                       "0"),
      "randseed", seed));
}

// Names of the temporary files the program leaves in `dir` (a FIFO a test made is not one).
std::vector<std::string> TemporaryFiles(const std::string& dir) {
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == ".tmp")
      left.push_back(entry.path().filename().string());
  return left;
}

// A best-tree file as a whole: translate table, the tree with its score and the PAUP* block.
void ExpectWholeBestTree(const std::string& text) {
  EXPECT_EQ(text.rfind("#nexus\n\nbegin trees;\ntranslate\n", 0), 0u) << text;
  EXPECT_TRUE(Contains(text, "tree best = [&U][-")) << text;
  EXPECT_TRUE(Contains(text, ";\nend;\n")) << text;
  EXPECT_EQ(text.back(), '\n') << text;
}

// Waits until `ready` holds while the program still runs, then kills it. False when the
// program ended first or nothing happened within a minute.
bool KillWhen(pid_t pid, const std::function<bool()>& ready) {
  if (!WaitWhileRunning(pid, ready, std::chrono::milliseconds(2), std::chrono::seconds(60)))
    return false;
  // The program is now at the write that blocks on the FIFO, or a moment before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return KillAndReap(pid);
}

// An output prefix whose folder is missing with its parent, or is a file: nothing of the run
// can be saved. As root ignores permissions, these are the ways a run's output place fails here.
struct Unusable {
  const char* name;
  const char* prefix;
  bool folderIsAFile;
  const char* message;
};
void PrintTo(const Unusable& c, std::ostream* out) { *out << c.name; }

class UnusableOutputPlace : public ::testing::TestWithParam<Unusable> {};

TEST_P(UnusableOutputPlace, StopsTheRunBeforeAnyWork) {
  const Unusable& c = GetParam();
  for (const char* reps : {"0", "2"}) {
    SearchDir dir(With(General(), "ofprefix", c.prefix),
        With(With(kSearchMaster, "stopgen", "45"), "bootstrapreps", reps));
    if (c.folderIsAFile) dir.Write("results", "a file where the folder should be\n");
    std::string output;
    EXPECT_EQ(dir.Run(output), 1) << output;
    const std::string prefix = c.prefix;
    EXPECT_TRUE(Contains(output, "\nERROR: " + std::string(c.message) + "\n\n")) << output;
    EXPECT_FALSE(Contains(output, "Reading config file")) << output;
    EXPECT_TRUE(TemporaryFiles(dir.Path()).empty());
    if (c.folderIsAFile) {
      EXPECT_EQ(dir.Read("results"), "a file where the folder should be\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Prefixes, UnusableOutputPlace,
    ::testing::Values(Unusable{"MissingFolderAndParent", "results/run/out", false,
                          "The output folder results/run of ofprefix results/run/out does not "
                          "exist, and neither does results: create it, or give another prefix"},
        Unusable{"FolderIsAFile", "results/out", true,
            "The output folder results of ofprefix results/out is a file, not a folder"}),
    [](const auto& row) { return std::string(row.param.name); });

// Folders where the temporary files of the saves must go: the logs work, every save fails.
TEST(UnusableOutputPlace, EveryFailedSaveIsReportedAndTheRunEndsInError) {
  SearchDir dir(General(), With(kSearchMaster, "stopgen", "45"));
  for (const char* folder : {"out.adap.check.tmp", "out.best.tre.tmp"})
    ASSERT_EQ(mkdir(dir.File(folder).c_str(), 0755), 0);
  std::string output;
  EXPECT_EQ(dir.Run(output), 1) << output;
  EXPECT_TRUE(Contains(output, "Could not write the checkpoint (could not create "
                               "out.adap.check.tmp: Is a directory).\nThe last complete "
                               "checkpoint is kept; the search goes on."))
      << output;
  EXPECT_TRUE(Contains(output, "Final score = ")) << output;
  EXPECT_TRUE(Contains(output, "\nERROR: Could not create result file out.best.tre: Is a "
                               "directory\n\n"))
      << output;
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.best.tre")));
}

// A log or the bootstrap tree file whose every write fails (a link to /dev/full): the run stops
// before the search and names the file, and what an earlier run left under the name survives.
struct FullLog {
  const char* name;
  const char* link;
  const char* bootstrapreps;
  const char* message;
};
void PrintTo(const FullLog& c, std::ostream* out) { *out << c.name; }

class UnwritableLog : public ::testing::TestWithParam<FullLog> {};

TEST_P(UnwritableLog, StopsTheRunBeforeTheSearch) {
  const FullLog& c = GetParam();
  SearchDir dir(General(), With(kSearchMaster, "bootstrapreps", c.bootstrapreps));
  ASSERT_EQ(symlink("/dev/full", dir.File(c.link).c_str()), 0);
  dir.Write("out.boot.tre", "trees of an earlier run\n");
  std::string output;
  EXPECT_EQ(dir.Run(output), 1) << output;
  EXPECT_TRUE(Contains(output, std::string("\nERROR: ") + c.message + "\n\n")) << output;
  EXPECT_FALSE(Contains(output, "Running Genetic Algorithm")) << output;
  EXPECT_FALSE(Contains(output, "bootstrap replicate 1")) << output;
  EXPECT_FALSE(Contains(output, "finished")) << output;
  EXPECT_EQ(dir.Read("out.boot.tre"), "trees of an earlier run\n");
  EXPECT_TRUE(TemporaryFiles(dir.Path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Logs, UnwritableLog,
    ::testing::Values(
        FullLog{"RunLog", "out.log00.log", "0",
            "Could not write log file out.log00.log: No space left on device"},
        FullLog{"TreeLog", "out.treelog00.log", "0",
            "Could not write log file out.treelog00.log: No space left on device"},
        FullLog{"BootstrapTrees", "out.boot.tre.tmp", "2",
            "Could not write result file out.boot.tre: No space left on device"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(UnusableOutputPlace, WithTheDiagnosticLogsTheRunStopsBeforeTheSearch) {
  SearchDir dir(With(General(), "outputmostlyuselessfiles", "1"));
  ASSERT_EQ(mkdir(dir.File("out.problog00.log").c_str(), 0755), 0);
  std::string output;
  EXPECT_EQ(dir.Run(output), 1) << output;
  EXPECT_TRUE(Contains(output, "\nERROR: problem opening problog out.problog00.log: Is a "
                               "directory\n\n"))
      << output;
  EXPECT_FALSE(Contains(output, "Running Genetic Algorithm")) << output;
}

// Runs the program in `dir` with no file allowed to grow: every write to a file fails (with
// "File too large") for the whole run, as on a full disk; SIGXFSZ is ignored so that the
// failure reaches the program as an error code. Output comes through a pipe, which the limit
// does not touch.
int RunWithoutRoomToWrite(const std::string& dir, std::string& output) {
  int channel[2];
  if (pipe(channel) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const rlimit none{0, 0};
    if (chdir(dir.c_str()) != 0 || in < 0 || setrlimit(RLIMIT_FSIZE, &none) != 0) _exit(126);
    signal(SIGXFSZ, SIG_IGN);
    dup2(channel[1], STDOUT_FILENO);
    dup2(channel[1], STDERR_FILENO);
    dup2(in, STDIN_FILENO);
    close(channel[0]);
    execl(ORMEL_EXE, "ormel", "-b", "ormel.conf", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(channel[1]);
  output.clear();
  char chunk[4096];
  ssize_t got;
  while ((got = read(channel[0], chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<size_t>(got));
  close(channel[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder for a run whose disk can be filled: a small tmpfs where the machine lets us mount
// one, else the folder as it is with the program's file size limited to nothing.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    place = scratch.File("disk");
    std::filesystem::create_directory(place);
    const std::string mount = "mount -t tmpfs -o size=512k tmpfs '" + place + "' >/dev/null 2>&1";
    mounted = geteuid() == 0 && std::system(mount.c_str()) == 0;
    if (!mounted) std::printf("no tmpfs here: the full disk is simulated by a file size limit of 0\n");
  }
  void TearDown() override {
    if (mounted) (void)std::system(("umount '" + place + "' >/dev/null 2>&1").c_str());
  }

  void Fill() {
    if (!mounted) return;
    const int fd = open((place + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  void Free() {
    if (mounted) std::filesystem::remove(place + "/filler");
  }
  // Fill() comes first; with the tmpfs the disk itself is full.
  int RunOnAFullDisk(std::string& output) const {
    return mounted ? Run(output) : RunWithoutRoomToWrite(place, output);
  }
  std::string Reason() const { return mounted ? "No space left on device" : "File too large"; }
  std::string Read(const std::string& name) const { return ReadFile(place + "/" + name); }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(place + "/" + name, std::ios::binary) << text;
  }
  int Run(std::string& output) const { return RunOrmel(place, "-b ormel.conf", output); }

  ScratchDir scratch;
  std::string place;
  bool mounted = false;
};

TEST_F(FullDisk, KeepsTheLastResultsCheckpointAndCompressedCopyAndTheRestartWorks) {
  Write("primates8.nex", ReadFile(TEST_DATA_DIR "/search/primates8.nex"));
  // The next run begins by truncating this run's screen log, which frees the pages it held
  // on the full disk; with the shorter branch-only final optimisation they are too few for
  // the compressed copy, which the full disk is then seen to refuse.
  Entries firstMaster = With(kSearchMaster, "stopgen", "20");
  firstMaster.emplace_back("finalmodelopt", "0");
  Write("ormel.conf", Render(General(), firstMaster));
  std::string output;
  ASSERT_EQ(Run(output), 0) << output;
  std::vector<std::pair<std::string, std::string>> kept;
  for (const char* name : {"out.best.tre", "out.best.tre.phy", "out.adap.check", "out.pop.check",
           "out.swaps.check", "primates8.nex.comp"})
    kept.emplace_back(name, Read(name));
  ExpectWholeBestTree(kept[0].second);

  // A new search under the same prefix on the full disk: every save fails, none destroys.
  Write("ormel.conf", Render(General("8"), With(kSearchMaster, "stopgen", "60")));
  Fill();
  EXPECT_EQ(RunOnAFullDisk(output), 1) << output;
  EXPECT_TRUE(Contains(output, "Error saving data to file 'primates8.nex.comp':  disk full?")) << output;
  if (!mounted) {
    // No file can grow at all, so the first log header fails and the run stops before the
    // search. (On the tmpfs the old logs, truncated, leave room for the new ones.)
    EXPECT_TRUE(Contains(output, "\nERROR: Could not write log file out.log00.log: " + Reason()))
        << output;
    EXPECT_FALSE(Contains(output, "Running Genetic Algorithm")) << output;
    for (const auto& [name, text] : kept) EXPECT_EQ(Read(name), text) << name;
    return;
  }
  EXPECT_TRUE(Contains(output, "Could not write the checkpoint (could not write out.adap.check.tmp: " +
                                   Reason() + ").\nThe last complete checkpoint is kept; the search "
                                              "goes on."))
      << output;
  const std::string failed = "\nERROR: Could not write result file out.best.tre: " + Reason();
  EXPECT_TRUE(Contains(output, failed + "\nThe search goes on; the file is tried again at the next "
                                        "save and at the end.\n"))
      << output;
  EXPECT_TRUE(Contains(output, "Final score = ")) << output;
  EXPECT_TRUE(Contains(output, failed + "\n\n")) << output;
  for (const auto& [name, text] : kept) EXPECT_EQ(Read(name), text) << name;
  EXPECT_TRUE(TemporaryFiles(place).empty());

  // With room again the run goes on from the checkpoint of the first search.
  Free();
  Write("ormel.conf", Render(With(General(), "restart", "1"), kSearchMaster));
  ASSERT_EQ(Run(output), 0) << output;
  EXPECT_TRUE(Contains(output, "Restarting Genetic Algorithm from checkpoint\ngeneration 20, seed "))
      << output;
  ExpectWholeBestTree(Read("out.restart1.best.tre"));
  EXPECT_TRUE(TemporaryFiles(place).empty());
}

TEST(Killed, DuringACheckpointWriteTheLastCheckpointStaysAndTheRestartWorks) {
  const SearchDir dir(General(), With(kSearchMaster, "stopgen", "20"));
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  const std::string adap = dir.Read("out.adap.check"), pop = dir.Read("out.pop.check"),
                    swaps = dir.Read("out.swaps.check");

  // The population file's write blocks on a FIFO after the schedule's temporary file is whole,
  // so the kill lands between the two files of the next checkpoint.
  dir.Write("ormel.conf", Render(With(General(), "restart", "1"), kSearchMaster));
  ASSERT_EQ(mkfifo(dir.File("out.pop.check.tmp").c_str(), 0644), 0);
  const pid_t pid = StartInBackground(dir);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(KillWhen(pid, [&] { return dir.Read("out.adap.check.tmp").size() == adap.size(); }))
      << dir.Read("console.txt");
  EXPECT_TRUE(Contains(dir.Read("console.txt"), "generation 20, seed "));
  EXPECT_EQ(dir.Read("out.adap.check"), adap);
  EXPECT_EQ(dir.Read("out.pop.check"), pop);
  EXPECT_EQ(dir.Read("out.swaps.check"), swaps);

  // What a kill in the middle of the write itself leaves: a part of the population file.
  std::filesystem::remove(dir.File("out.pop.check.tmp"));
  dir.Write("out.pop.check.tmp", pop.substr(0, pop.size() / 3));
  ASSERT_EQ(dir.Run(output), 0) << output;
  EXPECT_TRUE(Contains(output, "Restarting Genetic Algorithm from checkpoint\ngeneration 20, seed "))
      << output;
  EXPECT_TRUE(Contains(output, "\nfinished\n")) << output;
  ExpectWholeBestTree(dir.Read("out.restart1.best.tre"));
  EXPECT_TRUE(TemporaryFiles(dir.Path()).empty());
}

// Which of the two final files the kill interrupts.
struct FinalWrite {
  const char* name;
  const char* blocked;  // the temporary file made a FIFO
};
void PrintTo(const FinalWrite& c, std::ostream* out) { *out << c.name; }

class KilledInTheFinalWrites : public ::testing::TestWithParam<FinalWrite> {};

TEST_P(KilledInTheFinalWrites, LeaveEachResultFileWholeAndALaterRunWorks) {
  const FinalWrite& c = GetParam();
  const std::string blocked = c.blocked;
  // The best tree is written only at the end: no save during the search.
  const Entries master = With(kSearchMaster, "stopgen", "60");
  const SearchDir dir(With(General(), "saveevery", "1000"), master);
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  const std::string tree = dir.Read("out.best.tre"), phylip = dir.Read("out.best.tre.phy");
  ExpectWholeBestTree(tree);

  dir.Write("ormel.conf", Render(With(General("8"), "saveevery", "1000"), master));
  ASSERT_EQ(mkfifo(dir.File(blocked).c_str(), 0644), 0);
  const pid_t pid = StartInBackground(dir);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(KillWhen(pid, [&] {
    // Printed just before the best tree is written; not the run log, whose old copy says so too.
    return blocked == "out.best.tre.tmp" ? Contains(dir.Read("console.txt"), "Time used = ")
                                         : dir.Read("out.best.tre") != tree;
  })) << dir.Read("console.txt");
  EXPECT_TRUE(Contains(dir.Read("console.txt"), "Final score = "));
  if (blocked == "out.best.tre.tmp") {
    EXPECT_EQ(dir.Read("out.best.tre"), tree);
  } else {
    ExpectWholeBestTree(dir.Read("out.best.tre"));
  }
  EXPECT_EQ(dir.Read("out.best.tre.phy"), phylip);

  // The PHYLIP tree left behind reads back as a starting tree, and a half-written temporary
  // file of the killed write is replaced.
  std::filesystem::remove(dir.File(blocked));
  dir.Write(blocked, tree.substr(0, tree.size() / 2));
  dir.Write("start.tre", phylip);
  dir.Write("ormel.conf", Render(With(General("8"), "streefname", "start.tre"), master));
  ASSERT_EQ(dir.Run(output), 0) << output;
  EXPECT_TRUE(Contains(output, "Obtaining starting conditions from file start.tre")) << output;
  EXPECT_FALSE(Contains(output, "creating random tree")) << output;
  ExpectWholeBestTree(dir.Read("out.best.tre"));
  EXPECT_EQ(dir.Read("out.best.tre.phy").back(), ';');
  EXPECT_TRUE(TemporaryFiles(dir.Path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Files, KilledInTheFinalWrites,
    ::testing::Values(FinalWrite{"BestTree", "out.best.tre.tmp"},
        FinalWrite{"Phylip", "out.best.tre.phy.tmp"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
