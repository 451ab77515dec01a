// Search replicates: their seeds, the record that picks the best and measures distances to
// it, and whole runs of the program: several replicates, one repeated alone, a time budget,
// and a kill during the second replicate followed by a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Files.h"
#include "search/Replicates.h"
#include "support/SearchSupport.h"
#include "util/RandomSource.h"

namespace {

// An empty `part` is found in any text, so a check built on this helper says something only when
// `part` is not empty.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ReplicateSeed, FirstIsTheRunSeedLaterOnesDifferAndStayInTheGeneratorsRange) {
  // Both ends of the allowed range are among the run seeds. At kLargestSeed a plain sum such as
  // runSeed + k would leave the range at once, which the bounds checks below would catch.
  for (const int32_t runSeed : {1, 7, 10000, RandomSource::kLargestSeed}) {
    EXPECT_EQ(ReplicateSeed(runSeed, 1), runSeed);
    // The set starts with the run seed itself, so insert() reports false both when a later
    // replicate repeats the run seed and when two later replicates share a seed.
    std::set<int32_t> seen{runSeed};
    for (int k = 2; k <= 200; ++k) {
      const int32_t seed = ReplicateSeed(runSeed, k);
      EXPECT_GE(seed, 1);
      EXPECT_LE(seed, RandomSource::kLargestSeed);
      // The second call with the same arguments must give the same seed: a replicate can be
      // repeated alone or continued after a restart only if its seed depends on nothing but the
      // run seed and its number.
      EXPECT_EQ(seed, ReplicateSeed(runSeed, k));
      EXPECT_TRUE(seen.insert(seed).second) << "run seed " << runSeed << ", replicate " << k;
    }
  }
  // Neighbouring run seeds do not give neighbouring or shared replicate seeds.
  EXPECT_NE(ReplicateSeed(7, 2), ReplicateSeed(8, 2));
  // With a seed made by adding the replicate number to the run seed, (7, 3) and (8, 2) would both
  // give 10, and two runs would share a search.
  EXPECT_NE(ReplicateSeed(7, 3), ReplicateSeed(8, 2));
  // The cast makes the subtraction, and so the std::abs overload, work in long. A gap above 1000
  // rules out seeds that merely follow the run seed by a small step.
  EXPECT_GT(std::abs(static_cast<long>(ReplicateSeed(7, 2)) - ReplicateSeed(8, 2)), 1000);
}

// One row of the table: the time used so far, the summed time and the number of finished
// replicates, the budget, and the expected answer. Times are in seconds.
struct BudgetCase {
  const char* name;
  int elapsed;
  // The sum over the `done` replicates, not their mean. It can be smaller than `elapsed`, as in
  // the first row with 40 against 60.
  long seconds;
  int done;
  int budget;
  bool fits;
};
// GoogleTest finds this function through the type of its argument, so it has to stay in the
// namespace of BudgetCase. A failing row is then shown by its name and not as raw bytes.
void PrintTo(const BudgetCase& c, std::ostream* out) { *out << c.name; }
class TimeBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(TimeBudget, AnotherReplicateStartsWhileTheMeanStillFits) {
  const BudgetCase& c = GetParam();
  // The rows follow the rule elapsed + seconds / done <= budget. In the first row 60 + 40 / 2 = 80
  // just fits into 80; one second more gives 81 and does not. A single replicate of 100 s after
  // 100 s would end at 200, beyond 150.
  EXPECT_EQ(AnotherReplicateFits(c.elapsed, c.seconds, c.done, c.budget), c.fits);
}

// The last argument names the tests after their rows, so the names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, TimeBudget,
    ::testing::Values(BudgetCase{"exactlyFits", 60, 40, 2, 80, true},
        BudgetCase{"oneSecondShort", 61, 40, 2, 80, false},
        BudgetCase{"meanNotLastCounts", 50, 30, 3, 60, true},  // 10 s each on average
        BudgetCase{"instantReplicatesUntilTheBudget", 30, 0, 9, 30, true},
        BudgetCase{"budgetPassed", 31, 0, 9, 30, false},
        BudgetCase{"oneLongReplicate", 100, 100, 1, 150, false}),
    [](const auto& row) { return std::string(row.param.name); });

// Six taxa; the splits of the internal branches as '*'/'-' rows.
class ReplicateRecordTest : public ::testing::Test {
 protected:
  static std::vector<Bipartition> Splits(std::initializer_list<const char*> rows) {
    std::vector<Bipartition> splits;
    for (const char* row : rows)
      splits.push_back(Bipartition::FromString(row, static_cast<int>(std::string(row).size())));
    // Sorting by Bipartition::Compare keeps the order in which a test writes its rows out of the
    // result. Two lists can be walked side by side only when both are in this one order.
    std::sort(splits.begin(), splits.end(),
        [](const Bipartition& a, const Bipartition& b) { return Bipartition::Compare(a, b) < 0; });
    return splits;
  }
  // Most values are derived from the number, so that each can be recognised in the log text:
  // number 3 gives the third seed of run seed 5, 300 generations and 3 seconds.
  static ReplicateResult Result(int number, double lnL, std::vector<Bipartition> splits) {
    ReplicateResult r;
    r.number = number;
    r.seed = ReplicateSeed(5, number);
    r.lnL = lnL;
    r.generations = 100 * number;
    r.seconds = number;
    // The tree text is the same for all results, while the tests expect distances of both 0 and 4
    // between them. Those distances therefore have to come from `splits`.
    r.tree = "(1,2,(3,4))";
    r.splits = std::move(splits);
    return r;
  }
};

TEST_F(ReplicateRecordTest, RobinsonFouldsCountsTheSplitsOfOneTreeOnly) {
  // ((1,2),(3,4),(5,6)) and ((1,3),(2,4),(5,6)) share only {5,6}; complements are the same
  // split as their sets.
  const auto a = Splits({"**----", "--**--", "----**"});
  // The last row is the complement of "----**" in `a` and must count as the same split. That
  // leaves two splits found only in `a` and two found only in `b`, so the distance is 4.
  const auto b = Splits({"*-*---", "-*-*--", "****--"});
  const auto caterpillar = Splits({"**----", "***---", "****--"});
  EXPECT_EQ(ReplicateRecord::RobinsonFoulds(a, a), 0);
  EXPECT_EQ(ReplicateRecord::RobinsonFoulds(a, b), 4);
  EXPECT_EQ(ReplicateRecord::RobinsonFoulds(b, a), 4);
  // The caterpillar shares {1,2} and {5,6} with `a`. What remains is {3,4} on one side and {1,2,3}
  // on the other, so the distance is 2.
  EXPECT_EQ(ReplicateRecord::RobinsonFoulds(a, caterpillar), 2);
  EXPECT_EQ(ReplicateRecord::RobinsonFoulds(b, caterpillar), 4);
  // Against a tree without internal splits the distance is the full number of splits of the other
  // tree, here 3.
  EXPECT_EQ(ReplicateRecord::RobinsonFoulds(a, {}), 3);
}

TEST_F(ReplicateRecordTest, TheHighestLnLIsBestTheEarlierOnATieAndDistancesAreToIt) {
  const auto a = Splits({"**----", "--**--", "----**"});
  const auto b = Splits({"*-*---", "-*-*--", "****--"});
  ReplicateRecord record;
  // Add() returns true when the result just added has become the best, which the first result does
  // by being alone.
  EXPECT_TRUE(record.Add(Result(1, -10.0, a)));
  EXPECT_TRUE(record.Add(Result(2, -9.0, b)));
  EXPECT_FALSE(record.Add(Result(3, -9.0, a)));  // as good, but later
  EXPECT_FALSE(record.Add(Result(4, -12.5, b)));
  EXPECT_EQ(record.Best().number, 2);
  // DistanceToBest() takes a position counted from 0, not a replicate number: position 0 is
  // replicate 1 with the splits of `a`, position 3 is replicate 4, whose splits equal those of the
  // best.
  EXPECT_EQ(record.DistanceToBest(0), 4);
  EXPECT_EQ(record.DistanceToBest(3), 0);
  EXPECT_EQ(record.TotalSeconds(), 10);
  // The count goes by topology, not by score. Replicate 4 counts with its lower lnL because its
  // distance is 0; replicate 3 has the best lnL as well but lies at distance 4 and does not count.
  EXPECT_EQ(record.SummaryLine(), "2 of 4 replicates found the best topology");
  const std::string seed2 = std::to_string(ReplicateSeed(5, 2));
  // Distances in the log refer to the best of all results added so far. Replicate 1 was the best
  // when it was added, yet its row now shows 4, its distance to replicate 2.
  EXPECT_EQ(record.LogText(),
      "replicate\tseed\tlnL\tRF_to_best\tgenerations\tseconds\n"
      "1\t5\t-10.000000\t4\t100\t1\n"
      "2\t" +
          seed2 +
          "\t-9.000000\t0\t200\t2\n"
          "3\t" +
          std::to_string(ReplicateSeed(5, 3)) +
          "\t-9.000000\t4\t300\t3\n"
          "4\t" +
          std::to_string(ReplicateSeed(5, 4)) + "\t-12.500000\t0\t400\t4\n");

  ReplicateRecord one;
  one.Add(Result(1, -3.0, a));
  EXPECT_EQ(one.SummaryLine(), "1 of 1 replicate found the best topology");
}

TEST_F(ReplicateRecordTest, CheckpointLineKeepsEveryValueExactly) {
  ReplicateResult r = Result(3, -1978.7295835276175, {});
  // The neighbouring double, one step towards zero, differs from the literal in the last bit. If
  // the checkpoint line were written with too few digits, it would read back as another value and
  // the exact comparison below would fail.
  r.lnL = std::nextafter(r.lnL, 0.0);
  r.tree = "(8:0.18489451,(2:0.23798650,1:0.30376751):0.24157497,7:0.15114526)";
  ReplicateResult back;
  ASSERT_TRUE(ReplicateRecord::ParseCheckpointLine(ReplicateRecord::CheckpointLine(r), back));
  EXPECT_EQ(back.number, 3);
  EXPECT_EQ(back.seed, r.seed);
  EXPECT_EQ(back.lnL, r.lnL);
  EXPECT_EQ(back.generations, 300);
  EXPECT_EQ(back.seconds, 3);
  EXPECT_EQ(back.tree, r.tree);
  // The rejected lines, in order: nothing at all, an empty tree, replicate number 0, seed 0, an
  // lnL that is not a number, and five fields where six are needed.
  for (const char* bad : {"", "3\t5\t-1.5\t300\t3\t", "0\t5\t-1.5\t300\t3\t(1,2,3)",
           "3\t0\t-1.5\t300\t3\t(1,2,3)", "3\t5\tx\t300\t3\t(1,2,3)", "3\t5\t-1.5\t300\t(1,2,3)"})
    EXPECT_FALSE(ReplicateRecord::ParseCheckpointLine(bad, back)) << bad;
}

// Whole runs: the small search of SearchSupport.h, quiet, three replicates.
Entries RepGeneral(const char* seed = "7") {
  // The seed is passed as text, so a seed read from a replicate log can be used for another run
  // just as it stands.
  return With(With(kSearchGeneral, "outputmostlyuselessfiles", "0"), "randseed", seed);
}
Entries RepMaster(const char* reps = "3") {
  // A copy, so that the shared kSearchMaster keeps its entries for the other tests.
  Entries master = kSearchMaster;
  master.push_back({"searchreps", reps});
  return master;
}

// A line counts only when a newline ends it: "a\nb" gives "a" alone. The number of lines therefore
// also shows whether the last row was written completely.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t stop; (stop = text.find('\n', start)) != std::string::npos; start = stop + 1)
    lines.push_back(text.substr(start, stop - start));
  return lines;
}

// Empty fields are kept, and the text after the last tab is always added, so the result has at
// least one field even for an empty line.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t stop; (stop = line.find('\t', start)) != std::string::npos; start = stop + 1)
    fields.push_back(line.substr(start, stop - start));
  fields.push_back(line.substr(start));
  return fields;
}

TEST(ReplicateRun, TheBestOfThreeWritesTheResultsAndEveryReplicateIsShownAndLogged) {
  // Seed 1: the best is the second replicate, neither the first nor the one that ran last.
  SearchDir dir(RepGeneral("1"), With(RepMaster(), "inferinternalstateprobs", "1"));
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  const std::vector<std::string> rows = SplitLines(dir.Read("out.replicates.log"));
  ASSERT_EQ(rows.size(), 4u) << dir.Read("out.replicates.log");
  EXPECT_EQ(rows[0], "replicate\tseed\tlnL\tRF_to_best\tgenerations\tseconds");
  const std::vector<std::string> trees = SplitLines(dir.Read("out.replicates.tre"));
  ASSERT_EQ(trees.size(), 3u);
  // Row 0 is the header, so an index into `rows` is also the replicate number, while the tree of
  // the same replicate stands at best - 1.
  size_t best = 1;
  for (size_t k = 1; k < rows.size(); ++k) {
    const std::vector<std::string> f = Fields(rows[k]);
    ASSERT_EQ(f.size(), 6u) << rows[k];
    EXPECT_EQ(f[0], std::to_string(k));
    EXPECT_EQ(std::atoi(f[1].c_str()), ReplicateSeed(1, static_cast<int>(k)));
    EXPECT_TRUE(Contains(output, "search replicate " + f[0] + " (seed " + f[1] + ")")) << output;
    // The strict comparison keeps the earlier replicate on a tie, the same choice ReplicateRecord
    // makes.
    if (std::atof(f[2].c_str()) > std::atof(Fields(rows[best])[2].c_str())) best = k;
    EXPECT_EQ(trees[k - 1].back(), ';');
    EXPECT_TRUE(Contains(trees[k - 1], "Homo_sapiens:")) << trees[k - 1];
  }
  EXPECT_EQ(Fields(rows[best])[3], "0");
  char final[64];
  // The log gives the score with six decimals and the console with four, so the logged value is
  // formatted again before the texts are compared.
  std::snprintf(
      final, sizeof final, "\nFinal score = %.4f\n", std::atof(Fields(rows[best])[2].c_str()));
  EXPECT_TRUE(Contains(output, "Best tree from replicate " + std::to_string(best) + " (seed " +
                                   Fields(rows[best])[1] + ")" + final))
      << output;
  EXPECT_TRUE(Contains(output, " of 3 replicates found the best topology\n")) << output;
  EXPECT_TRUE(Contains(output, "\nfinished\n"));
  char score[32];
  std::snprintf(score, sizeof score, "[&U][%.8g]", std::atof(Fields(rows[best])[2].c_str()));
  EXPECT_TRUE(Contains(dir.Read("out.best.tre"), score)) << dir.Read("out.best.tre");
  EXPECT_EQ(dir.Read("out.best.tre.phy"), trees[best - 1]);

  // The best replicate repeated alone, from the seed it printed, is the same search: same
  // result files and internal states from the best individual.
  SearchDir alone(RepGeneral(Fields(rows[best])[1].c_str()),
      With(RepMaster("1"), "inferinternalstateprobs", "1"));
  // The first replicate of a run uses the run seed itself. With the logged seed of the best
  // replicate as run seed, this run of one replicate therefore repeats that search.
  ASSERT_EQ(alone.Run(output), 0) << output;
  EXPECT_FALSE(Contains(output, "search replicate"));
  EXPECT_FALSE(std::filesystem::exists(alone.File("out.replicates.log")));
  for (const char* name : {"out.best.tre", "out.best.tre.phy", "out.states.tsv", "out.states.tre"})
    EXPECT_EQ(alone.Read(name), dir.Read(name)) << name;
}

TEST(ReplicateRun, ATimeBudgetStartsFurtherReplicatesAndSaysWhenItIsUsed) {
  // Replicates of a fraction of a second within one second: more than searchreps run, until
  // the mean no longer fits.
  Entries master = RepMaster("1");
  master.push_back({"searchtime", "1"});
  SearchDir dir(RepGeneral(), master);
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  // How many replicates fit into a second depends on the machine, so the number is taken from the
  // log, less its header, and the messages are checked against it.
  const size_t rows = SplitLines(dir.Read("out.replicates.log")).size() - 1;
  EXPECT_GE(rows, 1u);
  EXPECT_TRUE(
      Contains(output, "search time of 1 seconds used (" + std::to_string(rows) + " replicates, "))
      << output;
  EXPECT_TRUE(Contains(output, " of " + std::to_string(rows))) << output;
}

// What must come out the same: the result files (the PAUP* block names its own file), the
// replicate trees and the replicate log without its seconds.
void ExpectSameResults(
    const ScratchDir& whole, const ScratchDir& restarted, const std::string& suffix) {
  std::string tree = restarted.Read("out" + suffix + ".best.tre");
  const std::string named = "out" + suffix + ".best.tre";
  // The replacement does not contain the name searched for, so each pass removes one occurrence
  // and the loop ends. That needs a suffix that is not empty: with "" both names would be equal
  // and the loop would not stop.
  for (size_t at; (at = tree.find(named)) != std::string::npos;)
    tree.replace(at, named.size(), "out.best.tre");
  EXPECT_EQ(tree, whole.Read("out.best.tre"));
  EXPECT_EQ(restarted.Read("out" + suffix + ".best.tre.phy"), whole.Read("out.best.tre.phy"));
  EXPECT_EQ(restarted.Read("out" + suffix + ".replicates.tre"), whole.Read("out.replicates.tre"));
  const auto a = SplitLines(whole.Read("out.replicates.log"));
  const auto b = SplitLines(restarted.Read("out" + suffix + ".replicates.log"));
  // Leaves this function when the logs differ in length, before the loop can read past the end of
  // `b`.
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    auto fa = Fields(a[k]), fb = Fields(b[k]);
    fa.pop_back();
    fb.pop_back();
    EXPECT_EQ(fa, fb) << a[k] << " | " << b[k];
  }
}

// Seed 6: the first replicate is the best, so the result files come from the one kept in
// the checkpoint.
Entries CheckpointGeneral(bool restart) {
  return With(With(RepGeneral("6"), "writecheckpoints", "1"), "restart", restart ? "1" : "0");
}

TEST(ReplicateRun, KilledInsideTheSecondReplicateTheRestartContinuesThereAndEndsTheSame) {
  const SearchDir whole(CheckpointGeneral(false), RepMaster());
  std::string output;
  ASSERT_EQ(whole.Run(output), 0) << output;
  // The replicate after the best, so that the best comes back from the checkpoint.
  const std::string said = "Best tree from replicate ";
  const size_t at = output.find(said);
  ASSERT_NE(at, std::string::npos) << output;
  const int best = std::atoi(output.c_str() + at + said.size());
  // If replicate 1 is the best, the run is killed in 2; if 2 is the best, in 3. When 3 is the best
  // there is no later one, and replicate 2 is taken.
  const int killed = best < 3 ? best + 1 : 2;

  // Killed once a checkpoint from within that replicate (past its start) is on disk.
  const SearchDir dir(CheckpointGeneral(false), RepMaster());
  const pid_t pid = StartInBackground(dir);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitWhileRunning(pid,
      [&] {
        // Both files are needed: the first names the replicate being run, and the second must show
        // a generation above 0, so that the kill falls inside the search and not at its start.
        return CheckpointField(dir.Read("out.reps.check"), 1) == killed &&
               CheckpointField(dir.Read("out.pop.check"), 1) > 0;
      }))
      << "the run ended before replicate " << killed << " wrote a checkpoint";
  ASSERT_TRUE(KillAndReap(pid));
  // The run went on between the condition above and the kill, so the state is read again now that
  // the process has ended. It may have moved on by then, hence "at least" in the check on the
  // replicate.
  const int replicate = CheckpointField(dir.Read("out.reps.check"), 1);
  const int generation = CheckpointField(dir.Read("out.pop.check"), 1);
  EXPECT_GE(replicate, killed);

  dir.Write("ormel.conf", Render(CheckpointGeneral(true), RepMaster()));
  ASSERT_EQ(dir.Run(output), 0) << output;
  EXPECT_TRUE(Contains(output, "continuing search replicate " + std::to_string(replicate) +
                                   " (seed " + std::to_string(ReplicateSeed(6, replicate)) + ")"))
      << output;
  EXPECT_TRUE(Contains(output, "Restarting Genetic Algorithm from checkpoint\ngeneration " +
                                   std::to_string(generation) + ", seed "))
      << output;
  // Replicate 1 was finished before the kill. Its result has to come from the checkpoint, not from
  // a second search.
  EXPECT_FALSE(Contains(output, "search replicate 1 (seed")) << output;
  ExpectSameResults(whole, dir, ".restart1");
}

TEST(ReplicateRun, ACheckpointWithoutReplicatesContinuesAsTheFirstReplicate) {
  // A run of one search stopped at generation 20, then continued with three replicates.
  const SearchDir whole(CheckpointGeneral(false), RepMaster());
  std::string output;
  ASSERT_EQ(whole.Run(output), 0) << output;
  const SearchDir dir(CheckpointGeneral(false), With(RepMaster("1"), "stopgen", "20"));
  ASSERT_EQ(dir.Run(output), 0) << output;
  // A run of a single search leaves no replicate checkpoint, so the restart below finds only the
  // state of the search itself and has to take it as replicate 1.
  ASSERT_FALSE(std::filesystem::exists(dir.File("out.reps.check")));
  // The restart drops the limit of 20 generations and asks for three replicates, the settings of
  // the uninterrupted run it is compared with.
  dir.Write("ormel.conf", Render(CheckpointGeneral(true), RepMaster()));
  ASSERT_EQ(dir.Run(output), 0) << output;
  EXPECT_TRUE(Contains(output, "continuing search replicate 1 (seed 6)")) << output;
  ExpectSameResults(whole, dir, ".restart1");
}

}  // namespace

// A spoilt replicate checkpoint stops the restart with a message that names it.
struct Spoilt {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  std::string (*spoil)(const std::string& text);
  // The part of the message between "incomplete: " and the full stop; the test supplies the text
  // around it.
  const char* problem;
};
void PrintTo(const Spoilt& c, std::ostream* out) { *out << c.name; }

class SpoiltReplicateCheckpoint : public ::testing::TestWithParam<Spoilt> {};

TEST_P(SpoiltReplicateCheckpoint, StopsTheRestartWithAMessageNamingTheFile) {
  // Two replicates of 20 generations: the file holds replicate 2 and the result of replicate 1.
  const SearchDir dir(CheckpointGeneral(false), With(RepMaster("2"), "stopgen", "20"));
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  const std::string text = dir.Read("out.reps.check");
  // The cases below edit the file by position, so the test first makes sure that it stands at
  // replicate 2.
  ASSERT_EQ(CheckpointField(text, 1), 2) << text;
  dir.Write("out.reps.check", GetParam().spoil(text));
  dir.Write("ormel.conf", Render(CheckpointGeneral(true), With(RepMaster("2"), "stopgen", "20")));
  EXPECT_EQ(dir.Run(output), 1) << output;
  EXPECT_TRUE(Contains(output, std::string("\nERROR: Checkpoint file out.reps.check is damaged or "
                                           "incomplete: ") +
                                   GetParam().problem + ".\nIt cannot be used to restart the run."))
      << output;
  // The damage must be noticed before the restarted run writes any result.
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.restart1.best.tre")));
}

// The cut of five characters also takes the final newline, which makes the last line incomplete.
// ResultLineCut drops the last field but puts the newline back, so the line passes as complete and
// fails only when its fields are read.
INSTANTIATE_TEST_SUITE_P(Files, SpoiltReplicateCheckpoint,
    ::testing::Values(
        Spoilt{"Truncated", [](const std::string& file) { return file.substr(0, file.size() - 5); },
            "its last line is incomplete"},
        Spoilt{"HeaderNotNumbers", [](const std::string& file) { return "x" + file; },
            "its first line must hold five whole numbers separated by tabs"},
        Spoilt{"MoreFinishedThanBefore",
            [](const std::string& file) {
              std::string s = file;
              // The inner find gives the first tab and the outer one the second, so the character
              // before it is the last digit of the second number, the 2 checked in the test.
              s[s.find('\t', s.find('\t') + 1) - 1] = '3';  // replicate 3 with one finished
              return s;
            },
            "a number of its first line is out of range"},
        Spoilt{"ResultLineCut",
            [](const std::string& file) { return file.substr(0, file.rfind('\t')) + "\n"; },
            "the line of replicate 1 cannot be read"}),
    [](const auto& row) { return std::string(row.param.name); });
