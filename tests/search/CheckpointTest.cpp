// Checkpoints: the three files written and read back inside one process, their failures and
// mismatches, and whole runs killed at random moments and restarted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "base/ErrorException.h"
#include "base/MessageLog.h"
#include "data/DataReader.h"
#include "data/HKYData.h"
#include "model/Model.h"
#include "model/ModelOutput.h"
#include "search/Population.h"
#include "search/RunSettings.h"
#include "support/PopulationSupport.h"
#include "support/SearchSupport.h"
#include "tree/Constraint.h"
#include "tree/SwapList.h"
#include "tree/Tree.h"
#include "tree/TreeFixture.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

namespace {

RunSettings CheckpointSettings() {
  RunSettings c;
  c.logevery = 10;
  c.saveevery = 50;
  c.megsclamemory = 64;
  c.megsclamemoryGiven = true;
  c.datafname = "primates8.nex";
  c.ofprefix = "out";
  c.streefname = "random";
  c.randseed = 11;
  c.enforcetermconditions = true;
  c.genthreshfortopoterm = 20;
  c.scorethreshforterm = 0.05;
  c.writecheckpoints = true;
  c.ratehetmodel = "gamma";
  c.numratecats = 4;
  c.invariantsites = "estimate";
  c.nindivs = 5;
  c.holdover = 1;
  c.selectionintensity = 0.5;
  c.holdoverpenalty = 0;
  c.stopgen = 1000;
  c.stoptime = 100000;
  c.startoptprec = 0.5;
  c.minoptprec = 0.01;
  c.numberofprecreductions = 2;
  c.topoweight = 1.0;
  c.modweight = 0.05;
  c.brlenweight = 0.2;
  c.randnniweight = 0.1;
  c.randsprweight = 0.3;
  c.limsprweight = 0.6;
  c.uniqueswapbias = 0.1;
  c.gammashapebrlen = 1000;
  c.gammashapemodel = 1000;
  c.limsprrange = 6;
  c.intervallength = 10;
  c.intervalstostore = 2;
  c.meanbrlenmuts = 5;
  return c;
}

constexpr const char* kMissingFormat =
    "Could not find checkpoint file %s!\nEither the previous run was not writing checkpoints "
    "(checkpoint = 0),\nthe file was moved/deleted or the ofprefix setting\nin the config file "
    "was changed.";

std::string MissingMessage(const char* name) {
  char text[512];
  std::snprintf(text, sizeof text, kMissingFormat, name);
  return text;
}

// What a reader of the checkpoint must get back of one individual.
struct Saved {
  std::string model, tree;
  double score;
};

Saved Describe(const Individual& individual) {
  std::ostringstream model;
  model.precision(17);  // every digit: the checkpoint keeps them all
  OutputModel(individual.GetModel(), model);
  std::string tree;
  individual.tree->MakeNewick(individual.tree->root, tree, true, true, true);
  return {model.str(), tree, individual.score};
}

// A population on the eight primates that has searched for some generations and knows a
// few rearrangements, in a scratch directory where its checkpoint files go.
class CheckpointTest : public PrimatesSearchTest {
 protected:
  void TearDown() override {
    population.reset();
    PrimatesSearchTest::TearDown();
  }

  // Starts a population with `writer` settings, runs `generations` and writes a checkpoint.
  void WriteOne(const RunSettings& writer, int generations) {
    config = writer;
    population = std::make_unique<Population>();
    StartPopulation(*population, config, 11);
    for (int g = 0; g < generations; ++g) Generation(*population);
    InDirectory here(scratch.Path());
    SwapList& swaps = population->Context().moves.swaps;
    swaps.Clear();
    swaps.Add(Bipartition::FromString("***-----", 8), 3, 12, 2);
    swaps.Add(Bipartition::FromString("***-----", 8), 3, 12, 2);
    swaps.Add(Bipartition::FromString("*----**-", 8), 6, 1, 1);
    population->WriteCheckpoint();
  }
  // A new population with `reader` settings that reads the checkpoint back.
  void ReadBack(const RunSettings& reader) {
    population.reset();
    config = reader;
    population = std::make_unique<Population>();
    SetUpPopulation(*population, config, 99);
    InDirectory here(scratch.Path());
    population->ReadCheckpoint();
  }
  // The message of the ErrorException that ReadBack throws; empty when it succeeds.
  std::string ReadBackError(const RunSettings& reader) {
    try {
      ReadBack(reader);
    } catch (const ErrorException& error) {
      return error.Message();
    }
    return "";
  }
  std::string Swaps() const {
    std::string text;
    for (const SwapRecord& r : population->Context().moves.swaps.Records())
      text += std::string(r.bipartition.Output()) + " " + std::to_string(r.count) + " " +
              std::to_string(r.prunedNode) + " " + std::to_string(r.attachmentNode) + " " +
              std::to_string(r.distance) + "\n";
    return text;
  }

  RunSettings config;
  std::unique_ptr<Population> population;
};

TEST_F(CheckpointTest, ReadingBackRestoresScheduleIndividualsCountersRandomStateAndSwaps) {
  WriteOne(CheckpointSettings(), 25);
  Population& written = *population;
  CheckpointCounters faked = written.Counters();
  faked.lastPrecReduction = 20;
  // As if the run had been going for five minutes when the checkpoint was taken.
  faked.elapsedSeconds = 300;
  written.RestoreCounters(faked);
  // The clock is read in whole seconds, and a busy machine may take seconds to get here.
  const int elapsedBefore = written.ElapsedSeconds();
  {
    InDirectory here(scratch.Path());
    written.WriteCheckpoint();
  }
  const int elapsedAfter = written.ElapsedSeconds();
  const std::vector<unsigned char> image = written.Schedule().Image();
  std::vector<Saved> saved;
  for (int i = 0; i < written.NumIndivs(); ++i) saved.push_back(Describe(written.Indiv(i)));
  const int32_t randomValue = population->Context().moves.random.CurrentValue();
  const int topo = written.LastTopoImprovement();
  const std::string swaps = Swaps();
  const int64_t totalSwaps = population->Context().moves.swaps.TotalSwaps();
  ASSERT_EQ(totalSwaps, 3);

  const std::string adap = scratch.Read("out.adap.check");
  EXPECT_EQ(adap, std::string(image.begin(), image.end()));
  const std::string pop = scratch.Read("out.pop.check");
  std::istringstream counters(pop.substr(0, pop.find('\n')));
  long value = 0, gen = 0, elapsed = 0, lastTopo = 0, lastPrec = 0;
  counters >> value >> gen >> elapsed >> lastTopo >> lastPrec;
  EXPECT_EQ(value, randomValue);
  EXPECT_EQ(gen, 25);
  EXPECT_GE(elapsed, elapsedBefore);
  EXPECT_LE(elapsed, elapsedAfter);
  EXPECT_GE(elapsed, 300);
  EXPECT_EQ(lastTopo, topo);
  EXPECT_EQ(lastPrec, 20);
  EXPECT_EQ(std::count(pop.begin(), pop.end(), '\t'), 5);  // the five counters and the fingerprint
  EXPECT_EQ(scratch.Read("out.swaps.check"),
      "*----**-\t1\t6\t1\t1\n***-----\t2\t3\t12\t2\n");

  ReadBack(CheckpointSettings());
  Population& read = *population;
  EXPECT_EQ(read.Schedule().Image(), image);
  for (int i = 0; i < read.NumIndivs(); ++i) {
    const Saved now = Describe(read.Indiv(i));
    EXPECT_EQ(now.model, saved[static_cast<size_t>(i)].model) << i;
    EXPECT_EQ(now.tree, saved[static_cast<size_t>(i)].tree) << i;
    // Lengths and model values come back exactly; only T is recomputed as 1 - A - C - G,
    // which can move it by a unit in the last place and the score by rounding noise.
    EXPECT_NEAR(now.score, saved[static_cast<size_t>(i)].score, 1e-9) << i;
    EXPECT_EQ(read.Indiv(i).tree->mod, &read.Indiv(i).GetModel());
  }
  EXPECT_EQ(read.Generation(), 25);
  EXPECT_EQ(read.LastTopoImprovement(), topo);
  EXPECT_EQ(read.LastPrecReduction(), 20);
  EXPECT_GE(read.ElapsedSeconds(), 300);
  EXPECT_LT(read.ElapsedSeconds(), 360);
  EXPECT_EQ(population->Context().moves.random.InitialSeed(), randomValue);
  EXPECT_EQ(population->Context().moves.random.CurrentValue(), randomValue);
  EXPECT_EQ(Swaps(), swaps);
  EXPECT_EQ(population->Context().moves.swaps.TotalSwaps(), totalSwaps);
  EXPECT_DOUBLE_EQ(read.BestScore(), read.Best().score);
  EXPECT_NE(console.str().find("Reading checkpoint from previous run....\n"), std::string::npos);
}

TEST_F(CheckpointTest, AnEmptySwapListRestoresEmptyAndNoSwapFileIsNeededWithoutTheBias) {
  WriteOne(CheckpointSettings(), 3);
  population->Context().moves.swaps.Clear();
  {
    InDirectory here(scratch.Path());
    population->WriteCheckpoint();
  }
  EXPECT_EQ(scratch.Read("out.swaps.check"), "");
  EXPECT_EQ(ReadBackError(CheckpointSettings()), "");
  EXPECT_EQ(population->Context().moves.swaps.UniqueSwaps(), 0);

  std::filesystem::remove(scratch.File("out.swaps.check"));
  RunSettings noBias = CheckpointSettings();
  noBias.uniqueswapbias = 0;
  EXPECT_EQ(ReadBackError(noBias), "");
  EXPECT_EQ(ReadBackError(CheckpointSettings()), MissingMessage("out.swaps.check"));
}

// Every file a checkpoint consists of, spoilt in one way, and the start of the message.
struct SpoiltCase {
  const char* name;
  const char* file;
  void (*spoil)(std::string& text);
  void (*settings)(RunSettings& c);
  const char* message;
};
void PrintTo(const SpoiltCase& c, std::ostream* out) { *out << c.name; }

// Where the schedule image keeps two of its probabilities (little-endian doubles).
constexpr size_t kTopoProbAt = 160, kNniProbAt = 168;
template <typename T>
void Poke(std::string& image, size_t at, T value) {
  std::memcpy(&image[at], &value, sizeof value);
}

// Field `k` (from 0) of the population file's first line replaced by `text`.
void ReplaceField(std::string& pop, int k, const std::string& text) {
  size_t from = 0;
  for (int i = 0; i < k; ++i) from = pop.find('\t', from) + 1;
  const size_t to = pop.find_first_of("\t\n", from);
  pop.replace(from, to - from, text);
}

void Remove(std::string&) {}
void NoChange(RunSettings&) {}

const SpoiltCase kSpoilt[] = {
    {"MissingSchedule", "out.adap.check", Remove, NoChange, nullptr},
    {"MissingPopulation", "out.pop.check", Remove, NoChange, nullptr},
    {"TruncatedSchedule", "out.adap.check", [](std::string& t) { t.resize(t.size() - 9); },
        NoChange, "Checkpoint file out.adap.check is damaged or incomplete: it holds 424 bytes "
                  "where 433 are expected."},
    {"OtherStoredIntervals", "out.adap.check", [](std::string&) {},
        [](RunSettings& c) { c.intervalstostore = 3; },
        "Checkpoint file out.adap.check does not match this run: it was written with "
        "intervalstostore = 2, the settings give 3."},
    {"PopulationCutInALine", "out.pop.check", [](std::string& t) { t.resize(t.size() - 40); },
        NoChange, "Checkpoint file out.pop.check is damaged or incomplete: its last line is "
                  "incomplete."},
    {"PopulationCutAtALineEnd", "out.pop.check",
        [](std::string& t) { t.resize(t.rfind('\n', t.size() - 2) + 1); }, NoChange,
        "Checkpoint file out.pop.check does not match this run: it holds 4 individuals, but "
        "nindivs is 5."},
    {"MoreIndividuals", "out.pop.check", [](std::string&) {},
        [](RunSettings& c) { c.nindivs = 6; },
        "Checkpoint file out.pop.check does not match this run: it holds 5 individuals, but "
        "nindivs is 6."},
    {"GarbledCounters", "out.pop.check", [](std::string& t) { t.replace(0, 1, "x"); }, NoChange,
        "Checkpoint file out.pop.check is damaged or incomplete: its first line must hold five "
        "whole numbers separated by tabs."},
    {"TreeOfOtherTaxa", "out.pop.check",
        [](std::string& t) {
          // Taxon 1 (a tip number is the only number followed by ':') becomes taxon 9.
          size_t at = t.find('\n');
          do at = t.find("1:", at + 1);
          while (t[at - 1] != '(' && t[at - 1] != ',');
          t[at] = '9';
        },
        NoChange,
        "Checkpoint file out.pop.check does not match this run: individual 0 cannot be read: "},
    {"ProbabilityAboveOne", "out.adap.check", [](std::string& t) { Poke(t, kTopoProbAt, 5.0); },
        NoChange, "Checkpoint file out.adap.check is damaged or incomplete: it holds a probability "
                  "outside 0 to 1."},
    {"NegativeProbability", "out.adap.check", [](std::string& t) { Poke(t, kNniProbAt, -3.0); },
        NoChange, "Checkpoint file out.adap.check is damaged or incomplete: it holds a probability "
                  "outside 0 to 1."},
    {"EnormousCount", "out.adap.check",
        [](std::string& t) { Poke<int32_t>(t, t.size() - 4, 2000000000); }, NoChange,
        "Checkpoint file out.adap.check is damaged or incomplete: it holds a count of mutations "
        "larger than an interval can make."},
    {"OtherData", "out.pop.check", [](std::string& t) { ReplaceField(t, 5, "12345"); }, NoChange,
        "Checkpoint file out.pop.check does not match this run: it was written for other data, or "
        "under other model settings (ratehetmodel, numratecats, statefrequencies, ratematrix, "
        "invariantsites)."},
    {"OtherModel", "out.pop.check", [](std::string&) {},
        [](RunSettings& c) { c.invariantsites = "none"; },
        "Checkpoint file out.pop.check does not match this run: it was written for other data, or "
        "under other model settings"},
    {"SwapsOfOtherTaxa", "out.swaps.check", [](std::string& t) { t.replace(0, 8, "***---"); },
        NoChange, "Checkpoint file out.swaps.check does not match this run: record 1 is for 6 "
                  "taxa, the data have 8."},
    {"SwapRecordCut", "out.swaps.check", [](std::string& t) { t.resize(t.size() - 3); },
        NoChange, "Checkpoint file out.swaps.check is damaged or incomplete: its last line is "
                  "incomplete."},
};

// A file of an earlier version, whose first line has no fingerprint, still restarts.
TEST_F(CheckpointTest, APopulationFileWithoutAFingerprintIsRead) {
  WriteOne(CheckpointSettings(), 5);
  std::string pop = scratch.Read("out.pop.check");
  pop.erase(pop.rfind('\t', pop.find('\n')), pop.find('\n') - pop.rfind('\t', pop.find('\n')));
  scratch.Write("out.pop.check", pop);
  EXPECT_EQ(ReadBackError(CheckpointSettings()), "");
}

class SpoiltCheckpoint : public CheckpointTest,
                         public ::testing::WithParamInterface<SpoiltCase> {};

TEST_P(SpoiltCheckpoint, StopsWithAMessageNamingTheFile) {
  const SpoiltCase& c = GetParam();
  WriteOne(CheckpointSettings(), 5);
  if (c.spoil == Remove) {
    std::filesystem::remove(scratch.File(c.file));
  } else {
    std::string text = scratch.Read(c.file);
    c.spoil(text);
    scratch.Write(c.file, text);
  }
  RunSettings reader = CheckpointSettings();
  c.settings(reader);
  const std::string message = ReadBackError(reader);
  if (c.message == nullptr)
    EXPECT_EQ(message, MissingMessage(c.file));
  else
    EXPECT_EQ(message.substr(0, std::string(c.message).size()), c.message) << message;
}

INSTANTIATE_TEST_SUITE_P(Files, SpoiltCheckpoint, ::testing::ValuesIn(kSpoilt),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(CheckpointTest, AFailedWriteKeepsTheLastCompleteCheckpointAndTheSearchGoesOn) {
  WriteOne(CheckpointSettings(), 5);
  const std::string adap = scratch.Read("out.adap.check"), pop = scratch.Read("out.pop.check"),
                    swaps = scratch.Read("out.swaps.check");
  // A directory in the way of the population file's temporary name: its write fails after
  // the schedule's temporary file was complete.
  ASSERT_EQ(mkdir(scratch.File("out.pop.check.tmp").c_str(), 0755), 0);
  {
    InDirectory here(scratch.Path());
    for (int g = 0; g < 10; ++g) {
      population->StepGeneration();
    }
    population->WriteCheckpoint();
  }
  EXPECT_EQ(scratch.Read("out.adap.check"), adap);
  EXPECT_EQ(scratch.Read("out.pop.check"), pop);
  EXPECT_EQ(scratch.Read("out.swaps.check"), swaps);
  EXPECT_FALSE(std::filesystem::exists(scratch.File("out.adap.check.tmp")));
  EXPECT_NE(console.str().find("Could not write the checkpoint (could not create "
                               "out.pop.check.tmp: Is a directory).\nThe last complete "
                               "checkpoint is kept; the search goes on."),
      std::string::npos)
      << console.str();
  EXPECT_EQ(ReadBackError(CheckpointSettings()), "");
  EXPECT_EQ(population->Generation(), 5);
}

// Whole runs of the program. A search with a checkpoint every ten generations that ends by
// its termination rule after some sixty.
Entries KillGeneral(bool restart) {
  return With(With(With(With(kSearchGeneral, "writecheckpoints", "1"), "restart", restart ? "1" : "0"),
      "outputmostlyuselessfiles", "0"), "genthreshfortopoterm", "10");
}
Entries KillMaster() { return With(kSearchMaster, "intervallength", "5"); }

double FinalScore(const std::string& console) {
  const size_t at = console.find("Final score = ");
  return at == std::string::npos ? 0.0 : std::atof(console.c_str() + at + 14);
}

TEST(CheckpointRun, KilledAtRandomMomentsAndRestartedItEndsWithTheUninterruptedScore) {
  const SearchDir whole(KillGeneral(false), KillMaster());
  std::string output;
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(whole.Run(output), 0) << output;
  const auto duration = std::chrono::steady_clock::now() - begun;
  const double uninterrupted = FinalScore(output);
  ASSERT_NE(uninterrupted, 0.0) << output;

  const SearchDir dir(KillGeneral(false), KillMaster());
  // Fixed moments: after each run's first checkpoint, a delay of up to a fifth of the
  // uninterrupted run, which lands in generations and in checkpoint writes alike.
  std::mt19937 moments(20240611);
  std::uniform_real_distribution<double> fraction(0.0, 0.2);
  int kills = 0, killedWhileWriting = 0;
  for (int k = 0; k < 3; ++k) {
    const std::string before = dir.Read("out.pop.check");
    const pid_t pid = StartInBackground(dir);
    ASSERT_GT(pid, 0);
    if (!WaitWhileRunning(pid, [&] { return dir.Read("out.pop.check") != before; })) break;
    std::this_thread::sleep_for(
        std::chrono::duration_cast<std::chrono::microseconds>(duration * fraction(moments)));
    if (KillAndReap(pid)) ++kills;
    for (const char* name : {"out.adap.check.tmp", "out.pop.check.tmp", "out.swaps.check.tmp"})
      if (std::filesystem::exists(dir.File(name))) {
        ++killedWhileWriting;
        break;
      }
    dir.Write("ormel.conf", Render(KillGeneral(true), KillMaster()));
  }
  EXPECT_GE(kills, 1);
  std::printf("killed %d times, %d of them during a checkpoint write; uninterrupted %.4f\n", kills,
      killedWhileWriting, uninterrupted);

  const std::string saved = dir.Read("out.pop.check");
  const std::string seed = saved.substr(0, saved.find('\t'));
  const std::string generation = saved.substr(seed.size() + 1, saved.find('\t', seed.size() + 1) - seed.size() - 1);
  ASSERT_EQ(dir.Run(output), 0) << output;
  EXPECT_NE(output.find("Restarting Genetic Algorithm from checkpoint\ngeneration " + generation +
                        ", seed " + seed + ", best lnL "),
      std::string::npos)
      << output;
  EXPECT_NEAR(FinalScore(output), uninterrupted, 0.1) << output;
  EXPECT_NE(output.find("\nfinished\n"), std::string::npos);
}

// The generation of a population file's first line.
std::string GenerationOf(const std::string& pop) {
  const size_t tab = pop.find('\t');
  return pop.substr(tab + 1, pop.find('\t', tab + 1) - tab - 1);
}

size_t stopAfterRenames = 0;
int setsBegun = 0;
// The third checkpoint, after `stopAfterRenames` of its three files.
bool InTheThirdCheckpoint(size_t renamesMade) {
  if (renamesMade == 1) ++setsBegun;
  return setsBegun == 3 && renamesMade == stopAfterRenames;
}

// A kill between two renames of a checkpoint: the schedule file of one moment beside the
// population file of the one before. The restart completes the committed set first, goes on
// from the new checkpoint's generation and ends exactly as the uninterrupted run.
TEST(CheckpointRun, StoppedBetweenTheRenamesOfACheckpointTheRestartEndsAsTheUninterruptedRun) {
  const SearchDir whole(KillGeneral(false), KillMaster());
  std::string output;
  ASSERT_EQ(whole.Run(output), 0) << output;
  for (const size_t renames : {1, 2}) {
    SCOPED_TRACE(renames);
    const SearchDir dir(KillGeneral(false), KillMaster());
    stopAfterRenames = renames;
    ASSERT_EQ(RunStoppedBetweenRenames(dir.Path(), "ormel.conf", InTheThirdCheckpoint),
        kStoppedBetweenRenames)
        << dir.Read("console.txt");
    const std::string committed =
        dir.Read(renames == 1 ? "out.pop.check.tmp" : "out.pop.check");
    ASSERT_FALSE(committed.empty());
    ASSERT_NE(dir.Read("out.swaps.check.tmp"), "");

    dir.Write("ormel.conf", Render(KillGeneral(true), KillMaster()));
    ASSERT_EQ(dir.Run(output), 0) << output;
    EXPECT_NE(output.find("Restarting Genetic Algorithm from checkpoint\ngeneration " +
                          GenerationOf(committed) + ", seed "),
        std::string::npos)
        << output;
    EXPECT_EQ(FinalScore(output), FinalScore(whole.Read("out.screen.log")));
    EXPECT_EQ(dir.Read("out.restart1.best.tre.phy"), whole.Read("out.best.tre.phy"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.checkpoint.commit")));
  }
}

TEST(CheckpointRun, LeftoversOfAnInterruptedWriteAreIgnoredAndReplaced) {
  // The checkpoint of generation 20 on disk, beside the half-written files of the next one.
  const SearchDir dir(KillGeneral(false), With(KillMaster(), "stopgen", "20"));
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  const std::string pop = dir.Read("out.pop.check");
  dir.Write("out.adap.check.tmp", "\x01\x02");
  dir.Write("out.pop.check.tmp", pop.substr(0, pop.size() / 2));

  dir.Write("ormel.conf", Render(KillGeneral(true), KillMaster()));
  ASSERT_EQ(dir.Run(output), 0) << output;
  EXPECT_NE(output.find("generation 20, seed "), std::string::npos) << output;
  EXPECT_NE(FinalScore(output), 0.0) << output;
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.pop.check.tmp")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.adap.check.tmp")));
  // The restart names every output after its restart number.
  EXPECT_TRUE(std::filesystem::exists(dir.File("out.restart1.best.tre")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("out.restart1.log00.log")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("out.restart1.screen.log")));
}

}  // namespace
