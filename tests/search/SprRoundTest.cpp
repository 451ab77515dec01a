// The hill-climb by SPR moves and its kicks, on a population over the eight-primate
// alignment; and whole runs that use them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "base/ErrorException.h"
#include "base/MessageLog.h"
#include "data/DataReader.h"
#include "data/HKYData.h"
#include "likelihood/BranchOptimizer.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Evaluation.h"
#include "likelihood/LikelihoodContext.h"
#include "search/Population.h"
#include "search/RunSettings.h"
#include "search/SprRound.h"
#include "support/PopulationSupport.h"
#include "support/RunProgram.h"
#include "support/SearchSupport.h"
#include "tree/Constraint.h"
#include "tree/SwapList.h"
#include "tree/Tree.h"
#include "tree/TreeFixture.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

namespace {

// A random starting tree, no refinement: far from any optimum, so that a climb has work.
RunSettings StartSettings() {
  RunSettings c;
  c.logevery = c.saveevery = 10;
  c.megsclamemory = 64;
  c.megsclamemoryGiven = true;
  c.ofprefix = "out";
  c.streefname = "random";
  c.nindivs = 4;
  c.holdover = 1;
  c.selectionintensity = 0.5;
  c.stopgen = c.stoptime = 100000;
  c.startoptprec = 0.5;
  c.minoptprec = 0.01;
  c.numberofprecreductions = 2;
  c.topoweight = 1.0;
  c.modweight = 0.05;
  c.brlenweight = 0.2;
  c.randnniweight = 0.1;
  c.randsprweight = 0.3;
  c.limsprweight = 0.6;
  c.gammashapebrlen = c.gammashapemodel = 1000;
  c.limsprrange = 6;
  c.intervallength = 10;
  c.intervalstostore = 2;
  c.meanbrlenmuts = 5;
  return c;
}

class SprRoundTest : public PrimatesSearchTest {
 protected:
  // `constraints`: the text of a constraint file, or empty.
  void Start(const char* constraints = "") {
    config = StartSettings();
    SetUpPopulation(population, config, 5);
    InDirectory here(scratch.Path());
    if (*constraints != '\0')
      population.Context().moves.constraints.Replace(ReadConstraints(constraints, data));
    population.SetStartingConditions();
    spare = std::make_unique<Tree>(data);
    other = std::make_unique<Tree>(data);
  }
  // The score a computation from nothing gives the best tree.
  double Rescored() {
    Tree& tree = *population.Best().tree;
    population.Likelihood().pool.MakeAllHoldersStale(tree);
    Score(population.Likelihood(), tree, 0);
    return tree.lnL;
  }
  // Every rearrangement of the best within `radius` on its own copy, fully scored: none may
  // gain more than the climb's threshold once the climb is done.
  double BestSingleMoveGain(int radius) {
    Individual& best = population.Best();
    Individual trial(population.Context().modelSpec);
    double bestGain = -1e300;
    for (int p = 1; p < best.tree->numNodesTotal; ++p) {
      const auto found =
          GatherCandidates(population.Context().moves, *best.tree, radius, best.tree->Node(p));
      for (const SwapCandidate& c : found) {
        LikelihoodContext& lc = population.Likelihood();
        trial.CopyFrom(lc.pool, best, other.get());
        TreeNode* pruned = trial.tree->Node(p);
        CondLikePool& pool = lc.pool;
        const MovedRegion moved = c.insideSubtree ? SubtreeRerootMove(population.Context().moves,
                                                        *trial.tree, pruned, c, &pool)
                                                  : SPRMove(*trial.tree, pruned, c, &pool);
        if (moved.distance != 0) {
          OptimizeBranchesAroundMove(lc, *trial.tree, moved.connector, moved.cutNode, 0.01,
              std::numeric_limits<double>::lowest());
          bestGain = std::max(bestGain, trial.tree->lnL - best.score);
        }
        pool.ReturnAllHolders(*trial.tree);
        trial.tree = nullptr;
      }
    }
    return bestGain;
  }

  RunSettings config;
  Population population;
  std::unique_ptr<Tree> spare, other;  // made by Start, once the data are read
};

TEST_F(SprRoundTest, ClimbRaisesTheScoreToAnOptimumOfItsMovesWithoutDrawing) {
  Start();
  Individual& best = population.Best();
  const double before = best.score;
  const int32_t drawsBefore = population.Context().moves.random.CurrentValue();
  SprRound round(population.Context(), 3, 0, -1, 2 * data.NTax());
  Tree* free = spare.get();
  const SprRoundOutcome first = round.Climb(best, free, 0.01, 0.01);
  EXPECT_GT(first.movesTaken, 0);
  EXPECT_GT(best.score, before + 0.01 * first.movesTaken);
  EXPECT_EQ(first.climbedScore, best.score);
  EXPECT_EQ(population.Context().moves.random.CurrentValue(), drawsBefore);
  EXPECT_NE(free, best.tree);
  EXPECT_EQ(best.tree->mod, &best.GetModel());
  // The score is the likelihood of the tree, not a bookkeeping leftover.
  EXPECT_NEAR(Rescored(), best.score, 1e-8 * std::fabs(best.score));
  // No single move of the radius gains any more; a second climb finds nothing.
  EXPECT_LE(BestSingleMoveGain(3), 0.01 + 1e-9);
  const double climbed = best.score;
  const SprRoundOutcome second = round.Climb(best, free, 0.01, 0.01);
  EXPECT_EQ(second.movesTaken, 0);
  EXPECT_GT(second.movesTried, 0);
  EXPECT_EQ(best.score, climbed);
  EXPECT_FALSE(second.improved);
}

// A kick either finds a better tree or leaves the best exactly as it was; the spare trees it
// hands back hold no arrays.
TEST_F(SprRoundTest, KicksNeverLowerTheBestAndHandBackEmptyTrees) {
  Start();
  Individual& best = population.Best();
  SprRound round(population.Context(), 2, 3, -1, 2 * data.NTax());
  Tree *free = spare.get(), *freeToo = other.get();
  round.Climb(best, free, 0.01, 0.01);
  int improvements = 0;
  for (int k = 0; k < 6; ++k) {
    const double before = best.score;
    const std::string topology = best.tree->MakeTopologyString();
    const SprRoundOutcome outcome = round.Kick(best, free, freeToo, 0.01, 0.01);
    ASSERT_GE(best.score, before) << k;
    EXPECT_LT(outcome.startScore, before) << k;  // the kick moved the copy off the optimum
    if (outcome.improved) {
      ++improvements;
      EXPECT_GT(best.score, before + 0.01) << k;
    } else {
      EXPECT_EQ(best.score, before) << k;
      EXPECT_EQ(best.tree->MakeTopologyString(), topology) << k;
    }
    EXPECT_NE(free, freeToo);
    for (Tree* t : {free, freeToo}) {
      EXPECT_NE(t, best.tree);
      EXPECT_EQ(t->root->claIndexDown, -1);
      for (int i = data.NTax() + 1; i < t->numNodesTotal; ++i)
        EXPECT_EQ(t->Node(i)->claIndexDown, -1) << k << " node " << i;
    }
    EXPECT_NEAR(Rescored(), best.score, 1e-8 * std::fabs(best.score)) << k;
  }
  std::printf("%d of 6 kicks improved the tree\n", improvements);
}

TEST_F(SprRoundTest, ClimbAndKicksKeepAConstrainedSplit) {
  // Tarsius with Homo: a split the unconstrained optimum does not have.
  Start("+((1,5),2,3,4,6,7,8);");
  const Bipartition split = population.Context().moves.constraints.Items()[0].split;
  Individual& best = population.Best();
  SprRound round(population.Context(), 3, 4, 2, 2 * data.NTax());
  Tree *free = spare.get(), *freeToo = other.get();
  EXPECT_GT(round.Climb(best, free, 0.01, 0.01).movesTaken, 0);
  EXPECT_TRUE(ContainsSplit(*best.tree, split));
  for (int k = 0; k < 4; ++k) {
    round.Kick(best, free, freeToo, 0.01, 0.01);
    EXPECT_TRUE(ContainsSplit(*best.tree, split)) << k;
  }
}

TEST_F(SprRoundTest, TerminationWaitsForTheLargerOfThePerTaxonAndTheFixedThreshold) {
  // Eight taxa and genthreshfortopoterm 20.
  const struct {
    double perTaxon;
    int threshold;
  } cases[] = {{0, 20}, {1, 20}, {2.6, 21}, {10, 80}};
  for (const auto& c : cases) {
    RunSettings settings = StartSettings();
    settings.genthreshfortopoterm = 20;
    settings.genthreshpertaxon = c.perTaxon;
    InDirectory here(scratch.Path());
    Population fresh;
    fresh.Setup(settings, data);
    EXPECT_EQ(fresh.GenThreshForTopoTerm(), c.threshold) << c.perTaxon;
  }
}

// Eight taxa, intervals of 10: each wait is the smaller of its setting and the per-taxon
// length rounded up to whole intervals; genthreshpertaxon may lengthen the termination's again.
// The recent improvement is summed over as many intervals as the scaled wait, at most the five
// stored (0: all of them, as without the setting).
TEST_F(SprRoundTest, StallPerTaxonShortensTheThreeWaitsToWholeIntervals) {
  const struct {
    double stallPerTaxon, thresholdPerTaxon;
    int threshold, precisionWait, climbStall, recentIntervals;
  } cases[] = {{0, 0, 60, 50, 40, 0}, {1, 0, 10, 10, 10, 1}, {2.6, 0, 30, 30, 30, 3},
      {6, 0, 50, 50, 40, 5}, {100, 0, 60, 50, 40, 5}, {1, 10, 80, 10, 10, 1}};
  for (const auto& c : cases) {
    RunSettings settings = StartSettings();
    settings.intervallength = 10;
    settings.intervalstostore = 5;
    settings.sprclimbstall = 40;
    settings.genthreshfortopoterm = 60;
    settings.stallgenpertaxon = c.stallPerTaxon;
    settings.genthreshpertaxon = c.thresholdPerTaxon;
    InDirectory here(scratch.Path());
    Population fresh;
    fresh.Setup(settings, data);
    EXPECT_EQ(fresh.GenThreshForTopoTerm(), c.threshold) << c.stallPerTaxon;
    EXPECT_EQ(fresh.PrecisionWait(), c.precisionWait) << c.stallPerTaxon;
    EXPECT_EQ(fresh.SprClimbStall(), c.climbStall) << c.stallPerTaxon;
    EXPECT_EQ(fresh.RecentIntervals(), c.recentIntervals) << c.stallPerTaxon;
  }
}

// Whole runs: rounds after ten generations of stall, kicks after every ten more.
Entries EscapeMaster() {
  Entries master = kSearchMaster;
  master.insert(master.end(),
      {{"sprclimbradius", "2"}, {"sprclimbstall", "10"}, {"sprkickmoves", "2"},
          {"sprkickradius", "0"}, {"genthreshpertaxon", "0"}, {"stallgenpertaxon", "0"}});
  return master;
}

TEST(SprRoundRun, RadiusZeroGivesTheRunWithoutTheSettings) {
  SearchDir off(kSearchGeneral, With(EscapeMaster(), "sprclimbradius", "0")), without;
  std::string outOff, outWithout;
  ASSERT_EQ(off.Run(outOff), 0) << outOff;
  ASSERT_EQ(without.Run(outWithout), 0) << outWithout;
  EXPECT_EQ(outOff.find("SPR "), std::string::npos);
  // The run log is left out: it holds the elapsed seconds.
  for (const char* file : {"out.best.tre", "out.treelog00.log", "out.best.tre.phy"})
    EXPECT_EQ(off.Read(file), without.Read(file)) << file;
}

// A run stopped at a checkpoint and restarted from it ends with the result of the run that
// went through: the rounds of the interval that wrote the checkpoint are in it, and the kicks
// draw from the restored random state. (The same seed giving the same run follows.)
TEST(SprRoundRun, RestartFromACheckpointEndsLikeTheRunThatWentThrough) {
  const Entries general = With(kSearchGeneral, "writecheckpoints", "1");
  // No termination rule: both runs stop at generation 150, after rounds and kicks.
  const Entries whole = With(EscapeMaster(), "stopgen", "150");
  SearchDir through(With(general, "enforcetermconditions", "0"), whole);
  std::string output;
  ASSERT_EQ(through.Run(output), 0) << output;
  ASSERT_NE(output.find("SPR round (radius 2): "), std::string::npos) << output;
  const size_t kick = output.find("SPR kick (2 moves, then radius 2): ");
  ASSERT_NE(kick, std::string::npos) << output;

  SearchDir stopped(With(general, "enforcetermconditions", "0"), With(whole, "stopgen", "80"));
  ASSERT_EQ(stopped.Run(output), 0) << output;
  stopped.Write("ormel.conf",
      Render(With(With(general, "enforcetermconditions", "0"), "restart", "1"), whole));
  ASSERT_EQ(stopped.Run(output), 0) << output;
  EXPECT_NE(output.find("generation 80, seed "), std::string::npos) << output;
  // The search itself replays exactly: every progress and SPR line after the restart is the
  // uninterrupted run's. The final optimisation starts from base frequencies that differ in
  // their last bits after a restart with rounds, so its result is compared as printed.
  // The progress lines' seconds and estimate are the clock's, not the search's.
  const auto withoutTimes = [](const std::string& text) {
    static const std::regex times("(\t[0-9]+ +-[0-9.]+ +[0-9.]+ +\t[0-9]+ +)[0-9]+ *(>= [0-9]+ s)?");
    return std::regex_replace(text, times, "$1");
  };
  const std::string restarted = withoutTimes(stopped.Read("out.restart1.screen.log"));
  const size_t begin = restarted.find("SPR ", restarted.find("Restarting"));
  ASSERT_NE(begin, std::string::npos) << restarted;
  const std::string after = restarted.substr(begin, restarted.find("Performing final") - begin);
  const std::string log = withoutTimes(through.Read("out.screen.log"));
  EXPECT_NE(log.find(after), std::string::npos) << after;
  const auto finalScore = [](const std::string& text) {
    const size_t at = text.find("Final score = ");
    return text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_EQ(finalScore(restarted), finalScore(log));
  const std::regex lengths(":[0-9.e+-]+");
  EXPECT_EQ(std::regex_replace(stopped.Read("out.restart1.best.tre.phy"), lengths, ""),
      std::regex_replace(through.Read("out.best.tre.phy"), lengths, ""));
}

TEST(SprRoundRun, SettingsOutOfRangeStopWithTheirMessage) {
  const struct {
    const char* key;
    const char* value;
    const char* message;
  } cases[] = {
      {"sprclimbradius", "-1", "sprclimbradius must be 0 (no SPR rounds) or more (it is -1)"},
      {"sprclimbstall", "0", "sprclimbstall must be at least 1 (it is 0)"},
      {"sprkickmoves", "-2", "sprkickmoves must be 0 (no kicks) or more (it is -2)"},
      {"sprkickradius", "-3", "sprkickradius must be 0 (moves anywhere) or more (it is -3)"},
      {"genthreshpertaxon", "-0.5",
          "genthreshpertaxon = -0.5 is out of range: give a finite number of 0 or more"},
      {"stallgenpertaxon", "-1",
          "stallgenpertaxon = -1 is out of range: give a finite number of 0 or more"}};
  for (const auto& c : cases) {
    SearchDir dir(kSearchGeneral, With(EscapeMaster(), c.key, c.value));
    std::string output;
    EXPECT_EQ(dir.Run(output), 1) << c.key;
    EXPECT_NE(output.find(std::string("ERROR: ") + c.message), std::string::npos) << output;
  }
}

}  // namespace
