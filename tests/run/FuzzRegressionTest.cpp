#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/ReaderHarness.h"
#include "support/RunProgram.h"

// Every input a fuzz target ever found a fault with stays here and replays through the same
// harness: the reader must reject it with ErrorException or accept it with a sound result.
// The seed corpora are valid files, so the readers must accept each of them.

namespace {

struct ReaderCase {
  const char* name;  // folder name under fuzz-regressions/ and fuzz/corpus/
  ReaderHarness::Outcome (*feed)(std::string_view);
};

void PrintTo(const ReaderCase& reader, std::ostream* out) { *out << reader.name; }

std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(folder))
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string Contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::filesystem::path kRegressions = std::filesystem::path(TEST_DATA_DIR) / "fuzz-regressions";
const std::filesystem::path kCorpus = std::filesystem::path(TEST_DATA_DIR) / ".." / ".." / "fuzz" / "corpus";

class FuzzRegression : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(FuzzRegression, EveryFindingIsRejectedCleanlyOrReadSoundly) {
  for (const auto& file : FilesIn(kRegressions / GetParam().name)) {
    const ReaderHarness::Outcome outcome = GetParam().feed(Contents(file));
    EXPECT_EQ(outcome.broken, "") << file;
  }
}

TEST_P(FuzzRegression, EverySeedIsAcceptedSoundly) {
  const auto seeds = FilesIn(kCorpus / GetParam().name);
  ASSERT_FALSE(seeds.empty()) << kCorpus / GetParam().name;
  for (const auto& file : seeds) {
    const ReaderHarness::Outcome outcome = GetParam().feed(Contents(file));
    EXPECT_EQ(outcome.error, "") << file;
    EXPECT_EQ(outcome.broken, "") << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, FuzzRegression,
    ::testing::Values(ReaderCase{"settings", ReaderHarness::Settings},
        ReaderCase{"data", ReaderHarness::DataFile}, ReaderCase{"newick", ReaderHarness::Newick},
        ReaderCase{"starting", ReaderHarness::StartingConditions},
        ReaderCase{"constraints", ReaderHarness::Constraints},
        ReaderCase{"checkpoint", ReaderHarness::Checkpoint},
        ReaderCase{"treeset", ReaderHarness::TreeSet}),
    [](const auto& row) { return std::string(row.param.name); });

// The restored-checkpoint findings had a twin in a fresh start: a starting file whose model
// or tree gives the data no finite likelihood must stop the run before the search.
struct StartCase {
  const char* name;
  const char* startingFile;
};
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }
class UnscorableStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(UnscorableStart, StopsBeforeTheSearchNamingTheFile) {
  ScratchDir dir;
  dir.Write("ck.phy", ReaderHarness::CheckpointData());
  dir.Write("ck.conf", std::regex_replace(std::regex_replace(ReaderHarness::CheckpointSettings(),
                                              std::regex("restart = 1"), "restart = 0"),
                           std::regex("streefname = random"), "streefname = start.tre"));
  dir.Write("start.tre", GetParam().startingFile);
  std::string output;
  EXPECT_EQ(RunOrmel(dir.Path(), "-b ck.conf", output), 1) << output;
  EXPECT_NE(output.find("ERROR: The starting tree and model give the data a log-likelihood of"),
      std::string::npos)
      << output;
  EXPECT_NE(output.find("Check the base frequencies and branch lengths in start.tre."),
      std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(StartingFiles, UnscorableStart,
    ::testing::Values(StartCase{"LengthOverflows", "(1:1e20,2,(3,(4,(5,6))));\n"},
        StartCase{"NoAInAModelOfDataWithA", "b 0 0.3 0.3 (1,2,(3,(4,(5,6))));\n"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
