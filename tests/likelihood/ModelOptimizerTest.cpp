#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/ErrorException.h"
#include "data/DataReader.h"
#include "data/HKYData.h"
#include "likelihood/BranchOptimizer.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Evaluation.h"
#include "likelihood/LikelihoodContext.h"
#include "likelihood/ModelOptimizer.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"
#include "tree/Tree.h"
#include "tree/TreeFixture.h"

namespace {

const std::string kDir = TEST_DATA_DIR "/modelopt/";

std::string ReadCompact(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string out;
  for (char c : text.str())
    if (c > ' ') out += c;
  return out;
}

// The model settings of a case, as the settings file names them.
struct ModelSettings {
  const char* statefrequencies = "estimate";
  const char* ratematrix = "6rate";
  const char* invariantsites = "estimate";
  const char* ratehetmodel = "gamma";
  int numratecats = 4;
};
void PrintTo(const ModelSettings& s, std::ostream* out) {
  *out << s.statefrequencies << ' ' << s.ratematrix << ' ' << s.invariantsites << ' '
       << s.ratehetmodel << ' ' << s.numratecats;
}

// The replicase alignment (9 taxa, 720 columns) with a tree of `treeFile` and a model of the
// given settings at its starting values (as a run without starting model values has them).
class FreeModelTree {
 public:
  FreeModelTree(const ModelSettings& s, const std::string& treeFile) {
    if (!ReadDataFile(kDir + "replicase.phy", data)) throw ErrorException("cannot read replicase");
    data.Summarize();
    data.Compress();
    data.FindConstantPatterns();
    data.MakeTipStrings();
    data.CalcEmpiricalFreqs();
    const ModelSpecification modelSpec = ModelSpecification::FromSettings(
        s.statefrequencies, s.ratematrix, s.invariantsites, s.ratehetmodel, s.numratecats);
    model = std::make_unique<Model>(modelSpec);
    model->SetDefaultModelParameters(data);
    const int n = data.NTax();
    lc.pool.Build(n, data.NChar(), modelSpec.numRateCats, 1, 3 * (n - 2), 0);
    lc.Prepare(data);
    tree = std::make_unique<Tree>(data, ReadCompact(kDir + treeFile), false, false);
    lc.pool.AssignFreshHolders(*tree);
    tree->mod = model.get();
  }
  ~FreeModelTree() {
    lc.pool.ReturnAllHolders(*tree);
    lc.pool.Clear();
  }
  FreeModelTree(const FreeModelTree&) = delete;
  FreeModelTree& operator=(const FreeModelTree&) = delete;

  // Passes until one gains less than `gain`; returns ln L.
  double OptimizeUntilGainBelow(double gain) {
    for (int pass = 0; pass < 200; ++pass)
      if (OptimizeModelParameters(lc, *tree) < gain) break;
    return tree->lnL;
  }

  HKYData data;
  LikelihoodContext lc;
  std::unique_ptr<Model> model;
  std::unique_ptr<Tree> tree;
};

// Every value of a model, to compare bit for bit.
struct ModelValues {
  explicit ModelValues(const Model& m) {
    for (int i = 0; i < 6; ++i) rates.push_back(m.Rate(i));
    for (int i = 0; i < 4; ++i) freqs.push_back(m.StateFreq(i));
    for (int c = 0; c < m.NRateCats(); ++c) {
      mults.push_back(m.RateMults()[c]);
      probs.push_back(m.RateProbs()[c]);
    }
    alpha = m.Alpha();
    pinv = m.PropInvar();
  }
  std::vector<double> rates, freqs, mults, probs;
  double alpha, pinv;
};

class ModelOptimizerTest : public TreeTest {};

// IQ-TREE's optimum of every model value on its own optimised branch lengths (the values
// and commands are in data_files/modelopt/README.md).
struct PeerCase {
  const char* name;
  ModelSettings settings;
  const char* tree;
  double lnL;
  double rates[5];  // A-C A-G A-T C-G C-T relative to G-T
  double freqs[4];
  double alpha;
  double pinv;
};
void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

class PeerModelOptimum : public ModelOptimizerTest,
                         public ::testing::WithParamInterface<PeerCase> {};

TEST_P(PeerModelOptimum, IsReachedFromTheStartingModel) {
  const PeerCase& c = GetParam();
  FreeModelTree fixture(c.settings, c.tree);
  Score(fixture.lc, *fixture.tree, 0);
  const double startLnL = fixture.tree->lnL;
  const double lnL = fixture.OptimizeUntilGainBelow(1e-7);
  // IQ-TREE stopped once an iteration gained less than 1e-6; a better optimum than its own
  // would show as a value above it, a worse one as a value below.
  EXPECT_NEAR(lnL, c.lnL, 1e-3) << "from " << startLnL;
  const Model& m = *fixture.model;
  // The surface is flat near the optimum: 1e-4 in ln L allows values about 1 % apart.
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(m.Rate(i) / c.rates[i], 1.0, 0.02) << "rate " << i;
  EXPECT_DOUBLE_EQ(m.Rate(5), 1.0);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(m.StateFreq(i), c.freqs[i], 2e-3) << "frequency " << i;
  EXPECT_NEAR(m.Alpha() / c.alpha, 1.0, 0.02);
  EXPECT_NEAR(m.PropInvar(), c.pinv, 0.005);
  // The tree is left scored under the model as it ends.
  const double reported = fixture.tree->lnL;
  fixture.lc.pool.MakeAllHoldersStale(*fixture.tree);
  Score(fixture.lc, *fixture.tree, 0);
  EXPECT_DOUBLE_EQ(fixture.tree->lnL, reported);
}

INSTANTIATE_TEST_SUITE_P(Replicase, PeerModelOptimum,
    ::testing::Values(
        PeerCase{"GtrIG4", ModelSettings{}, "replicase.gtr-i-g4.tree", -5685.38761932,
            {2.017598477, 3.469215249, 2.195693011, 1.296538507, 3.888825222},
            {0.2271786132, 0.2534458474, 0.2514992727, 0.2678762667}, 0.996100811, 0.09735549401},
        PeerCase{"HkyG4", ModelSettings{"estimate", "2rate", "none", "gamma", 4},
            "replicase.hky-g4.tree", -5695.06713079, {1, 2.33153298, 1, 1, 2.33153298},
            {0.2377268481, 0.2572628684, 0.235037145, 0.2699731384}, 0.6912266265, 0}),
    [](const auto& row) { return std::string(row.param.name); });

// Settings that fix, equalise or take from the data some of the values: those keep every
// bit, the free ones move, and the likelihood rises.
class FixedModelValues : public ModelOptimizerTest,
                         public ::testing::WithParamInterface<ModelSettings> {};

TEST_P(FixedModelValues, KeepEveryBitWhileTheFreeOnesMove) {
  const ModelSettings& s = GetParam();
  FreeModelTree fixture(s, "replicase.start.tree");
  const std::string freqs = s.statefrequencies, matrix = s.ratematrix, pinv = s.invariantsites,
                    het = s.ratehetmodel;
  const bool freqsFree = freqs == "estimate", ratesFree = matrix == "6rate" || matrix == "2rate",
             alphaFree = het == "gamma", flexFree = het == "flex", pinvFree = pinv == "estimate";
  Score(fixture.lc, *fixture.tree, 0);
  const double before = fixture.tree->lnL;
  const ModelValues was(*fixture.model);
  const double gain = OptimizeModelParameters(fixture.lc, *fixture.tree);
  const ModelValues now(*fixture.model);
  EXPECT_NEAR(fixture.tree->lnL - before, gain, 1e-9);
  const bool anyFree = freqsFree || ratesFree || alphaFree || flexFree || pinvFree;
  if (anyFree)
    EXPECT_GT(gain, 1.0);
  else
    EXPECT_EQ(gain, 0.0);
  EXPECT_EQ(now.freqs == was.freqs, !freqsFree);
  EXPECT_EQ(now.rates == was.rates, !ratesFree);
  EXPECT_EQ(now.alpha == was.alpha, !alphaFree);
  EXPECT_EQ(now.pinv == was.pinv, !pinvFree);
  // Category values follow the shape, the proportion and the flex values alike.
  EXPECT_EQ(now.mults == was.mults, !alphaFree && !flexFree);
  EXPECT_EQ(now.probs == was.probs, !pinvFree && !flexFree);
  EXPECT_EQ(now.rates[5], 1.0);
}

INSTANTIATE_TEST_SUITE_P(Settings, FixedModelValues,
    ::testing::Values(ModelSettings{"equal", "6rate", "estimate", "gamma", 4},
        ModelSettings{"empirical", "fixed", "estimate", "gamma", 4},
        ModelSettings{"fixed", "2rate", "fixed", "gammafixed", 4},
        ModelSettings{"estimate", "1rate", "none", "gammafixed", 4},
        ModelSettings{"fixed", "fixed", "fixed", "gamma", 4},
        ModelSettings{"estimate", "fixed", "fixed", "none", 1},
        ModelSettings{"equal", "1rate", "none", "none", 1},
        ModelSettings{"fixed", "fixed", "none", "flex", 3},
        ModelSettings{"fixed", "fixed", "fixed", "gammafixed", 4}));

// Flex categories stay normalised through every trial, and pass after pass never loses.
TEST_F(ModelOptimizerTest, FlexRatesStayNormalisedAndPassesNeverLose) {
  FreeModelTree fixture(
      ModelSettings{"estimate", "6rate", "none", "flex", 3}, "replicase.start.tree");
  Score(fixture.lc, *fixture.tree, 0);
  double previous = fixture.tree->lnL;
  for (int pass = 0; pass < 4; ++pass) {
    const double gain = OptimizeModelParameters(fixture.lc, *fixture.tree);
    EXPECT_GE(gain, 0.0);
    EXPECT_GE(fixture.tree->lnL, previous);
    previous = fixture.tree->lnL;
    const Model& m = *fixture.model;
    double probSum = 0, meanRate = 0;
    for (int c = 0; c < 3; ++c) {
      probSum += m.RateProbs()[c];
      meanRate += m.RateProbs()[c] * m.RateMults()[c];
    }
    EXPECT_NEAR(probSum, 1.0, 1e-12);
    EXPECT_NEAR(meanRate, 1.0, 1e-12);
  }
  // Three free categories fit these data better than four gamma ones at the same lengths.
  EXPECT_GT(previous, -5700.0);
}

// A proportion of invariable sites never passes the share of constant characters.
TEST_F(ModelOptimizerTest, ProportionOfInvariableSitesStaysBelowItsLargestValue) {
  FreeModelTree fixture(ModelSettings{}, "replicase.start.tree");
  ASSERT_GT(fixture.model->MaxPropInvar(), 0.0);
  // Below the data's optimum of about 0.1: the optimum then lies on the bound.
  fixture.model->SetMaxPropInvar(0.05);
  fixture.OptimizeUntilGainBelow(1e-6);
  EXPECT_LE(fixture.model->PropInvar(), 0.05);
  EXPECT_NEAR(fixture.model->PropInvar(), 0.05, 1e-4);
}

// Joint quasi-Newton steps reach the optimum of one value at a time, never lose, leave what
// the settings fix bit for bit, and keep flex categories normalised.
class JointOptimum : public ModelOptimizerTest,
                     public ::testing::WithParamInterface<ModelSettings> {};

TEST_P(JointOptimum, MatchesOneValueAtATime) {
  const ModelSettings& s = GetParam();
  FreeModelTree oneAtATime(s, "replicase.start.tree");
  const double reference = oneAtATime.OptimizeUntilGainBelow(1e-7);
  FreeModelTree joint(s, "replicase.start.tree");
  Score(joint.lc, *joint.tree, 0);
  const double start = joint.tree->lnL;
  const ModelValues was(*joint.model);
  double gain = OptimizeModelJointly(joint.lc, *joint.tree, 1e-7);
  EXPECT_GT(gain, 1.0);
  EXPECT_NEAR(joint.tree->lnL - start, gain, 1e-9);
  // A second call starts at the optimum: it gains next to nothing, and nothing below 0.
  gain = OptimizeModelJointly(joint.lc, *joint.tree, 1e-7);
  EXPECT_GE(gain, 0.0);
  EXPECT_LT(gain, 1e-3);
  // Both stop where a step gains less than their tolerance; on a flat ridge that leaves a
  // little behind either way.
  EXPECT_NEAR(joint.tree->lnL, reference, 2e-3);
  const ModelValues now(*joint.model);
  if (std::string(s.ratematrix) == "fixed") {
    EXPECT_EQ(now.rates, was.rates);
  }
  if (std::string(s.statefrequencies) == "fixed") {
    EXPECT_EQ(now.freqs, was.freqs);
  }
  const Model& m = *joint.model;
  double probSum = 0, meanRate = 0;
  for (int c = 0; c < m.NRateCats(); ++c) {
    probSum += m.RateProbs()[c];
    meanRate += m.RateProbs()[c] * m.RateMults()[c];
  }
  EXPECT_NEAR(probSum + m.PropInvar(), 1.0, 1e-12);
  if (std::string(s.ratehetmodel) == "flex") {
    EXPECT_NEAR(meanRate, 1.0, 1e-12);
  }
  // The tree is left scored under the model as it ends.
  const double reported = joint.tree->lnL;
  joint.lc.pool.MakeAllHoldersStale(*joint.tree);
  Score(joint.lc, *joint.tree, 0);
  EXPECT_DOUBLE_EQ(joint.tree->lnL, reported);
}

INSTANTIATE_TEST_SUITE_P(Settings, JointOptimum,
    ::testing::Values(ModelSettings{"estimate", "6rate", "none", "flex", 4},
        ModelSettings{"estimate", "6rate", "estimate", "gamma", 4},
        ModelSettings{"fixed", "fixed", "none", "flex", 3}));

// Line searches that end once their parabola promises less than a tolerance reach the optimum
// of the full searches (to a few tolerances: a pass leaves one behind per value) on fewer
// scores, and never lose.
class LineGainTolerance : public ModelOptimizerTest,
                          public ::testing::WithParamInterface<ModelSettings> {};

TEST_P(LineGainTolerance, ReachesTheSameOptimumOnFewerScores) {
  constexpr double kTolerance = 1e-5;
  FreeModelTree full(GetParam(), "replicase.start.tree");
  const double reference = full.OptimizeUntilGainBelow(1e-7);
  FreeModelTree early(GetParam(), "replicase.start.tree");
  Score(early.lc, *early.tree, 0);
  double lnL = early.tree->lnL;
  for (int pass = 0; pass < 200; ++pass) {
    const double gain = OptimizeModelParameters(early.lc, *early.tree, kTolerance);
    ASSERT_GE(gain, 0.0);
    EXPECT_NEAR(early.tree->lnL, lnL + gain, 1e-9);
    lnL = early.tree->lnL;
    if (gain < 1e-7) break;
  }
  EXPECT_NEAR(lnL, reference, 20 * kTolerance);
  EXPECT_LT(early.lc.counts.modelEvaluations, full.lc.counts.modelEvaluations * 3 / 4);
}

INSTANTIATE_TEST_SUITE_P(Settings, LineGainTolerance,
    ::testing::Values(ModelSettings{"estimate", "6rate", "estimate", "gamma", 4},
        ModelSettings{"empirical", "2rate", "estimate", "none", 1}));

// Next to an optimum (where flex categories split in two start, above all) the likelihood
// curves far more sharply along the small gradient than a first step allows for: the joint
// steps still win back what one value a little off its optimum lost.
TEST_F(ModelOptimizerTest, JointStepsRecoverASmallStepAwayFromTheOptimum) {
  FreeModelTree f(ModelSettings{"estimate", "6rate", "none", "flex", 3}, "replicase.start.tree");
  for (int round = 0; round < 3; ++round) {
    OptimizeAllBranches(f.lc, *f.tree, 1e-8);
    OptimizeModelJointly(f.lc, *f.tree, 1e-9);
  }
  OptimizeModelJointly(f.lc, *f.tree, 1e-9);
  const double optimum = f.tree->lnL;
  double rates[6];
  for (int i = 0; i < 6; ++i) rates[i] = f.model->Rate(i);
  rates[1] *= 1.003;
  f.model->SetRmat(rates);
  f.model->UpdateQ();
  f.lc.pool.MakeAllHoldersStale(*f.tree);
  Score(f.lc, *f.tree, 0);
  const double lost = optimum - f.tree->lnL;
  const double gain = OptimizeModelJointly(f.lc, *f.tree, 1e-9);
  ASSERT_GT(lost, 1e-6);
  EXPECT_GT(gain, 0.9 * lost);
}

// A curvature handed on from an earlier joint optimisation of the same model reaches the
// optimum again after the branch lengths moved, on fewer scores than starting afresh.
TEST_F(ModelOptimizerTest, JointStepsFromALearntCurvatureNeedFewerScores) {
  const ModelSettings flex{"estimate", "6rate", "none", "flex", 3};
  FreeModelTree afresh(flex, "replicase.start.tree"), learnt(flex, "replicase.start.tree");
  JointCurvature curvature;
  OptimizeModelJointly(afresh.lc, *afresh.tree, 1e-7);
  OptimizeModelJointly(learnt.lc, *learnt.tree, 1e-7, &curvature);
  ASSERT_FALSE(curvature.inverse.empty());
  for (FreeModelTree* f : {&afresh, &learnt}) {
    for (int i = 1; i < f->tree->numNodesTotal; ++i) f->tree->Node(i)->dlen *= 1.2;
    f->lc.counts.modelEvaluations = 0;
  }
  const double gainAfresh = OptimizeModelJointly(afresh.lc, *afresh.tree, 1e-7);
  const double gainLearnt = OptimizeModelJointly(learnt.lc, *learnt.tree, 1e-7, &curvature);
  EXPECT_GT(gainAfresh, 0.01);
  EXPECT_GT(gainLearnt, 0.01);
  EXPECT_NEAR(learnt.tree->lnL, afresh.tree->lnL, 1e-3);
  EXPECT_LT(learnt.lc.counts.modelEvaluations, afresh.lc.counts.modelEvaluations);
}

}  // namespace
