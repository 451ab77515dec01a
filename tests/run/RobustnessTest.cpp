// Hostile inputs through the real executable, one row per kind of fault: each run must end in
// bounded time with its exit code and its message, with no sanitizer report, no temporary or
// half-written file, and every file that was there before (an earlier run's results included)
// as it was, unless the run finished in order.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/SearchSupport.h"

namespace {

// Far above what any row needs under the sanitizers; a run killed by it shows as exit 137.
constexpr int kTimeLimitSeconds = 120;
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
  SearchDir dir(Apply(With(kSearchGeneral, "outputmostlyuselessfiles", "0"), c.changes),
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

auto Name = [](const auto& row) { return std::string(row.param.name); };
INSTANTIATE_TEST_SUITE_P(Crashes, Robustness, ::testing::ValuesIn(kCrashes), Name);
INSTANTIATE_TEST_SUITE_P(Hangs, Robustness, ::testing::ValuesIn(kHangs), Name);

// Another run holding the prefix: this one refuses to start and changes nothing; once the lock
// is free (a lock file left behind holds none) the run goes ahead and removes the file.
TEST(OutputPrefixLock, ASecondRunOnTheSamePrefixIsRefusedUntilTheFirstEnds) {
  SearchDir dir(With(kSearchGeneral, "outputmostlyuselessfiles", "0"),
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
  if (secondCode == 1) {
    EXPECT_TRUE(Contains(second, "it holds the lock on out.lock")) << second;
  }
  EXPECT_TRUE(Contains(dir.Read("out.best.tre"), "tree best = [&U][-"));
}

}  // namespace
