// The population inside one process: selection, reproduction with shared trees and arrays,
// topology records, and the result texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/ErrorException.h"
#include "base/Files.h"
#include "base/MessageLog.h"
#include "data/DataReader.h"
#include "data/HKYData.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Evaluation.h"
#include "likelihood/LikelihoodContext.h"
#include "model/Model.h"
#include "search/Population.h"
#include "search/ResultFiles.h"
#include "search/RunSettings.h"
#include "support/PeerData.h"
#include "support/PopulationSupport.h"
#include "support/RunProgram.h"
#include "tree/Constraint.h"
#include "tree/ParsimonyCount.h"
#include "tree/SwapList.h"
#include "tree/Tree.h"
#include "tree/TreeFixture.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

namespace {

RunSettings SmallSearchSettings() {
  RunSettings c;
  c.logevery = 10;
  c.saveevery = 50;
  c.megsclamemory = 64;
  c.megsclamemoryGiven = true;
  c.datafname = "primates8.nex";
  c.ofprefix = "out";
  c.streefname = "random";
  c.randseed = 11;
  c.refinestart = false;
  c.outputeachbettertopology = false;
  c.enforcetermconditions = true;
  c.genthreshfortopoterm = 20;
  c.scorethreshforterm = 0.05;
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

// A population over the eight-primate alignment, set up with seed 11 and given its starting
// conditions.
class PopulationTest : public PrimatesSearchTest {
 protected:
  void Start(const RunSettings& c) {
    config = c;
    StartPopulation(population, config, 11);
  }
  void Generation() { PrimatesSearchTest::Generation(population); }

  RunSettings config;
  Population population;
};

TEST_F(PopulationTest, StartCopiesTheFirstIndividualIntoOneTopologyRecord) {
  Start(SmallSearchSettings());
  const Individual& first = population.Indiv(0);
  for (int i = 1; i < population.NumIndivs(); ++i) {
    const Individual& other = population.Indiv(i);
    EXPECT_EQ(other.score, first.score);
    EXPECT_NE(other.tree, first.tree);
    EXPECT_EQ(other.tree->mod, &other.GetModel());
    EXPECT_EQ(other.tree->MakeTopologyString(), first.tree->MakeTopologyString());
    EXPECT_EQ(other.GetModel().Alpha(), first.GetModel().Alpha());
    EXPECT_EQ(other.topologyIndex, 0);
  }
  EXPECT_EQ(population.NumTopologies(), 1);
  EXPECT_EQ(population.Topologies()[0].members.size(), 5u);
  EXPECT_EQ(population.BestScore(), first.score);
}

// The start without a file that grows the tree by parsimony: it says so (and that it honours
// the constraints when there are any), reports the length of the tree every individual gets,
// and that tree meets the constraints.
class StepwiseStart : public PopulationTest, public ::testing::WithParamInterface<bool> {};
TEST_P(StepwiseStart, ReportsTheParsimonyLengthOfTheTreeEveryIndividualGets) {
  const bool constrained = GetParam();
  // Homo, Pan and Gorilla, which the data group together.
  const Constraint apes{Bipartition::FromString("--***---", 8), false};
  if (constrained) population.Context().moves.constraints.Replace({apes});
  RunSettings c = SmallSearchSettings();
  c.streefname = "stepwise";
  Start(c);
  Tree& tree = *population.Indiv(0).tree;
  const std::string expected =
      std::string("creating parsimony stepwise-addition starting tree") +
      (constrained ? " (compatible with constraints)" : "") +
      "...\nparsimony length of starting tree: " + std::to_string(FitchLength(tree)) + "\n";
  EXPECT_NE(console.str().find(expected), std::string::npos) << console.str();
  tree.CalcBipartitions();
  tree.StandardizeBipartitions();
  EXPECT_EQ(ContainsSplit(tree, apes.split), !constrained) << tree.MakeTopologyString();
  for (int i = 1; i < population.NumIndivs(); ++i)
    EXPECT_EQ(population.Indiv(i).tree->MakeTopologyString(), tree.MakeTopologyString());
}
INSTANTIATE_TEST_SUITE_P(Constraints, StepwiseStart, ::testing::Bool(),
    [](const auto& row) { return row.param ? "Constrained" : "Free"; });

TEST_F(PopulationTest, FitnessSortsWithTheQuicksortsTieOrderAndWeighsByDistance) {
  Start(SmallSearchSettings());
  const double scores[] = {-10, -5, -7, -5, -20};
  for (int i = 0; i < 5; ++i) {
    population.Indiv(i).score = scores[i];
    population.Indiv(i).dirty = false;
  }
  population.CalcFitness();
  // Worked by hand through the quicksort: -20, -10, -7, then the two -5 as (1, 3).
  const int order[] = {4, 0, 2, 1, 3};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(population.SelectionTable()[k].index, order[k]) << k;
  EXPECT_EQ(population.BestIndex(), 3);
  // exp(-0.5 (best - score)) for all but the best, exp(-0.5 x holdoverpenalty 0) for it.
  const double w[] = {std::exp(-7.5), std::exp(-2.5), std::exp(-1.0), 1.0, 1.0};
  const double total = w[0] + w[1] + w[2] + w[3] + w[4];
  double running = 0;
  for (int k = 0; k < 5; ++k) {
    running += w[k] / total;
    EXPECT_NEAR(population.SelectionTable()[k].value, running, 1e-15) << k;
  }
  EXPECT_DOUBLE_EQ(population.SelectionTable()[4].value, 1.0);
}

// After every generation: each individual works on its own Tree object with its own model,
// its score is what a computation from nothing gives, and the topology records group
// exactly individuals of equal topology.
TEST_F(PopulationTest, GenerationsKeepTreesScoresAndTopologyRecordsConsistent) {
  Start(SmallSearchSettings());
  LikelihoodContext& lc = population.Likelihood();
  for (int g = 1; g <= 40; ++g) {
    const int previousBest = population.BestIndex();
    const double previousBestScore = population.Best().score;
    Generation();
    std::set<const Tree*> trees;
    for (int i = 0; i < population.NumIndivs(); ++i) {
      Individual& ind = population.Indiv(i);
      ASSERT_NE(ind.tree, nullptr);
      EXPECT_TRUE(trees.insert(ind.tree).second) << "tree shared at generation " << g;
      EXPECT_EQ(ind.tree->mod, &ind.GetModel());
      EXPECT_FALSE(ind.dirty);
      const auto& members = population.Topologies()[static_cast<size_t>(ind.topologyIndex)].members;
      EXPECT_NE(std::find(members.begin(), members.end(), i), members.end());
      for (int other : members)
        EXPECT_EQ(
            population.Indiv(other).tree->MakeTopologyString(), ind.tree->MakeTopologyString());
    }
    for (int r = 0; r < population.NumTopologies(); ++r)
      EXPECT_FALSE(population.Topologies()[static_cast<size_t>(r)].members.empty());
    // The holdover copy of the best is not mutated and not rescored.
    const Individual& holdover = population.Indiv(0);
    EXPECT_EQ(holdover.mutationType, 0);
    EXPECT_EQ(holdover.parent, previousBest);
    EXPECT_EQ(holdover.score, previousBestScore);
    for (int i = 0; i < population.NumIndivs(); ++i) {
      Individual& ind = population.Indiv(i);
      const double kept = ind.score;
      lc.pool.MakeAllHoldersStale(*ind.tree);
      Score(lc, *ind.tree, 0);
      // Sharing arrays must not change a likelihood; only summation order may differ.
      EXPECT_NEAR(ind.tree->lnL, kept, 1e-7 * std::fabs(kept))
          << "generation " << g << " individual " << i;
    }
  }
}

TEST_F(PopulationTest, RecordCreditsEveryMutatedChildToItsClassesAndTracksTheBest) {
  Start(SmallSearchSettings());
  const double startScore = population.Best().score;
  Generation();
  const MutationSchedule& s = population.Schedule();
  int expected[MutationSchedule::kNumClasses] = {};
  double gains[MutationSchedule::kNumClasses] = {};
  for (int i = 0; i < population.NumIndivs(); ++i) {
    const Individual& ind = population.Indiv(i);
    const int t = ind.mutationType;
    if (t <= 0) continue;
    const double gain = std::max(0.0, ind.score - startScore);
    const bool in[MutationSchedule::kNumClasses] = {(t & MUT_RANDNNI) != 0, false,
        (t & MUT_RANDSPR) != 0, (t & MUT_LIMSPR) != 0, false, false, false, t == MUT_BRLEN,
        (t & (MUT_RATES | MUT_PIS | MUT_ALPHA | MUT_PINV)) != 0};
    for (int c = 0; c < MutationSchedule::kNumClasses; ++c)
      if (in[c]) {
        ++expected[c];
        gains[c] += gain;
      }
  }
  for (int c = 0; c < MutationSchedule::kNumClasses; ++c) {
    EXPECT_EQ(s.count[c][0], expected[c]) << c;
    EXPECT_DOUBLE_EQ(s.improvement[c][0], gains[c]) << c;
  }
  // Generation 1 starts the interval at the starting score.
  EXPECT_EQ(s.intervalStartScore, startScore);
  EXPECT_EQ(s.intervalImprovement[0], population.Best().score - startScore);
  EXPECT_EQ(s.lastGenScore, population.Best().score);
}

TEST(PhylipTreeText, NamesReplaceNumbersAndLengthsStayAsTheyAre) {
  const auto taxa = MakeTaxa({"alpha one", "b2", "c", "d", "e", "f", "g", "h", "i", "j", "k12"});
  EXPECT_EQ(PhylipTreeText("(1:0.10000000,(2:1e-05,11:0.5):0.01234567,10:2.00000000)", *taxa),
      "('alpha one':0.10000000,(b2:1e-05,k12:0.5):0.01234567,j:2.00000000);");
}

// Labels that tree text would cut or read as taxon numbers are quoted, quotes doubled. An e
// alone counts as a number: readers take e and E for the exponent of a length.
TEST(PhylipTreeText, QuotesLabelsThatAreNumbersOrHoldPunctuation) {
  const auto taxa = MakeTaxa({"5", "it's", "a(b)", "x:y", "1e5", "-2", "plain", "c,d", "e"});
  EXPECT_EQ(PhylipTreeText("(1,(2,3),4,5,6,7,8,9)", *taxa),
      "('5',('it''s','a(b)'),'x:y','1e5','-2',plain,'c,d','e');");
}

TEST(ReplaceFile, WritesWholeFilesAndKeepsTheOldOneWhenItCannot) {
  ScratchDir dir;
  std::string problem;
  ASSERT_TRUE(ReplaceFile(dir.File("result"), "first\n", problem)) << problem;
  ASSERT_TRUE(ReplaceFile(dir.File("result"), "second\n", problem)) << problem;
  EXPECT_EQ(dir.Read("result"), "second\n");
  EXPECT_FALSE(FileExists(dir.File("result.tmp")));
  EXPECT_FALSE(ReplaceFile(dir.File("missing/result"), "third\n", problem));
  EXPECT_NE(problem.find("Could not create result file "), std::string::npos) << problem;
  EXPECT_EQ(dir.Read("result"), "second\n");
}

// Where a search has got to: its best score and topology after every generation, its stream
// at the end, and the score after the final optimisation (which builds models of its own).
struct SearchTrace {
  std::vector<double> bestScores;
  std::vector<std::string> bestTopologies;
  int32_t randomValue = 0;
  double finalScore = 0;
};

// The second search runs on DS4 (41 taxa, two words to a split).
class TwoSearches : public PrimatesSearchTest {
 protected:
  static constexpr int kGenerations = 30;
  void SetUp() override {
    PrimatesSearchTest::SetUp();
    if (!ReadDataFile(PeerFile("data/DS4.phy"), ds4)) throw ErrorException("cannot read DS4");
    ds4.Summarize();
    ds4.Compress();
    ds4.FindConstantPatterns();
  }
  void Record(Population& population, SearchTrace& trace) {
    trace.bestScores.push_back(population.Best().score);
    trace.bestTopologies.push_back(population.Best().tree->MakeTopologyString());
  }
  SearchTrace Alone(const RunSettings& settings, int32_t seed, HKYData& on) {
    Population population;
    StartPopulation(population, settings, seed, on);
    SearchTrace trace;
    for (int g = 0; g < kGenerations; ++g) {
      Generation(population);
      Record(population, trace);
    }
    trace.randomValue = population.Context().moves.random.CurrentValue();
    InDirectory here(scratch.Path());
    population.FinalOptimization();
    trace.finalScore = population.Best().score;
    return trace;
  }
  HKYData ds4;
};

// Two searches with other data (eight and 41 taxa), seeds, models (GTR+G and HKY+I),
// population sizes, move settings and output names, set up side by side and run a generation
// of each in turn, reach exactly what each reaches alone.
TEST_F(TwoSearches, InterleavedInOneProcessEachGivesWhatItGivesAlone) {
  RunSettings a = SmallSearchSettings();
  a.ofprefix = "a";
  a.invariantsites = "none";
  RunSettings b = SmallSearchSettings();
  b.ofprefix = "b";
  b.ratematrix = "2rate";
  b.ratehetmodel = "none";
  b.numratecats = 1;
  b.nindivs = 3;
  b.uniqueswapbias = 1.0;
  b.limsprrange = 3;
  b.meanbrlenmuts = 2;
  b.treerejectionthreshold = 20;
  const SearchTrace aloneA = Alone(a, 11, data), aloneB = Alone(b, 5, ds4);
  ASSERT_NE(aloneA.randomValue, aloneB.randomValue);

  Population first, second;
  SetUpPopulation(first, a, 11);
  SetUpPopulation(second, b, 5, ds4);
  {
    InDirectory here(scratch.Path());
    first.SetStartingConditions();
    second.SetStartingConditions();
  }
  SearchTrace traceA, traceB;
  for (int g = 0; g < kGenerations; ++g) {
    Generation(first);
    Generation(second);
    Record(first, traceA);
    Record(second, traceB);
  }
  EXPECT_EQ(traceA.bestScores, aloneA.bestScores);
  EXPECT_EQ(traceA.bestTopologies, aloneA.bestTopologies);
  EXPECT_EQ(first.Context().moves.random.CurrentValue(), aloneA.randomValue);
  EXPECT_EQ(traceB.bestScores, aloneB.bestScores);
  EXPECT_EQ(traceB.bestTopologies, aloneB.bestTopologies);
  EXPECT_EQ(second.Context().moves.random.CurrentValue(), aloneB.randomValue);
  {
    InDirectory here(scratch.Path());
    first.FinalOptimization();
    second.FinalOptimization();
  }
  EXPECT_EQ(first.Best().score, aloneA.finalScore);
  EXPECT_EQ(second.Best().score, aloneB.finalScore);
  const Model &modelA = first.Best().GetModel(), &modelB = second.Best().GetModel();
  EXPECT_EQ(modelA.Nst(), 6);
  EXPECT_EQ(modelA.NRateCats(), 4);
  EXPECT_FALSE(modelA.IncludesInvariantSites());
  EXPECT_EQ(modelB.Nst(), 2);
  EXPECT_EQ(modelB.NRateCats(), 1);
  EXPECT_TRUE(modelB.IncludesInvariantSites());
}

}  // namespace
