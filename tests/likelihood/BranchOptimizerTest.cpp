#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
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
#include "model/Model.h"
#include "support/FixedModel.h"
#include "support/PeerData.h"
#include "support/RunProgram.h"
#include "tree/Tree.h"
#include "tree/TreeFixture.h"
#include "tree/TreeMutations.h"
#include "tree/TreeSettings.h"

namespace {

// A file's text without blanks or line ends, as the tree reader takes it.
std::string Compact(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string out;
  for (char c : text.str())
    if (c > ' ') out += c;
  return out;
}

std::string SharedTree(const std::string& dataset) {
  return dataset.rfind("sim_", 0) == 0
             ? Compact(PeerFile("data/" + dataset + ".tree"))
             : Compact(PeerFile("reference/trees/" + dataset + ".ml.tree"));
}

// The model values of primates' maximum-likelihood fit (trees/primates.ml.params).
constexpr const char* kPrimatesGtrIG4 =
    "r 6.65482 41.09804 4.25606 2.30956 43.88462 b 0.3241206030 0.3040201005 0.1055276382 "
    "0.2663316583 a 0.5429 p 0.09034";

// One tree with a fixed model, scored and optimised through a pool of its own.
class Optimized {
 public:
  // ncat 1 without an alpha item; numClas 0: one array per direction of every internal node.
  Optimized(const HKYData& data, const std::string& items, const std::string& newick,
      bool numericalTaxa = false, int numClas = 0, int memLevel = 0) {
    const ModelItems m = ParseModelItems(items, 0);
    const int ncat = m.alpha > 0 ? 4 : 1;
    model = MakeFixedModel(m, ncat);
    const int n = data.NTax();
    lc.pool.Build(n, data.NChar(), ncat, 1, numClas > 0 ? numClas : 3 * (n - 2), memLevel);
    lc.Prepare(data);
    tree = std::make_unique<Tree>(data, newick, numericalTaxa, false);
    lc.pool.AssignFreshHolders(*tree);
    tree->mod = model.get();
  }
  ~Optimized() {
    lc.pool.ReturnAllHolders(*tree);
    lc.pool.Clear();
  }
  Optimized(const Optimized&) = delete;
  Optimized& operator=(const Optimized&) = delete;

  double ScoreAt(int nodeNum) {
    Score(lc, *tree, nodeNum);
    lc.pool.ClearTempReservations(*tree);
    return tree->lnL;
  }
  // The score with every array computed again.
  double ScoreFromScratch() {
    lc.pool.MakeAllHoldersStale(*tree);
    return ScoreAt(0);
  }
  double TreeLength() const {
    double sum = 0;
    for (int i = 1; i < tree->numNodesTotal; ++i) sum += tree->Node(i)->dlen;
    return sum;
  }
  TreeNode* Node(int i) const { return tree->Node(i); }

  LikelihoodContext lc;
  std::unique_ptr<Model> model;
  std::unique_ptr<Tree> tree;
};

class BranchOptimizerTest : public TreeTest {};

// ---------------------------------------------------------------------------------------
// The step rule

struct StepCase {
  const char* name;
  double v, d1, d2;
  int iteration, negCountBefore;
  double lo, hi;  // the bracket on entry; 0 for the bounds
  bool stop;
  double next;
};
void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

class NewtonStepRule : public ::testing::TestWithParam<StepCase> {};

TEST_P(NewtonStepRule, GivesTheNextLength) {
  const StepCase& c = GetParam();
  NewtonBracket bracket;
  bracket.iteration = c.iteration;
  bracket.negCount = c.negCountBefore;
  if (c.lo > 0) bracket.lo = c.lo;
  if (c.hi > 0) bracket.hi = c.hi;
  const double precision = 0.01;
  const NewtonStep step = NextBranchLength(bracket, c.v, c.d1, c.d2, precision);
  EXPECT_EQ(step.stop, c.stop);
  if (!c.stop) {
    EXPECT_DOUBLE_EQ(step.length, c.next);
    EXPECT_GE(step.length, TreeSettings::minBrlen);
    EXPECT_LE(step.length, TreeSettings::maxBrlen);
    const double dx = step.length - c.v, quadratic = dx * c.d1 + 0.5 * dx * dx * c.d2;
    EXPECT_DOUBLE_EQ(step.gain, c.d2 < 0 ? quadratic : precision);
  }
}

// Newton from v with d1 < 0 and d2 = -1 overshoots below the floor when -d1 > v.
INSTANTIATE_TEST_SUITE_P(Cases, NewtonStepRule,
    ::testing::Values(StepCase{"AtTheOptimum", 0.1, 0.001, -1000, 0, 0, 0, 0, true, 0},
        StepCase{"Newton", 0.1, 50, -1000, 0, 0, 0, 0, false, 0.15},
        StepCase{"FirstFallBelowFromLong", 0.2, -1000, -1000, 0, 0, 0, 0, false, 0.05},
        StepCase{"FirstFallBelowFromMedium", 0.02, -1000, -1000, 0, 0, 0, 0, false, 0.002},
        StepCase{"FirstFallBelowFromShort", 0.003, -1000, -1000, 0, 0, 0, 0, false, 0.0001},
        StepCase{"FirstFallBelowFromTheSwitch", 0.0001, -1000, -1000, 0, 0, 0, 0, false, 1e-8},
        StepCase{"SecondFallBelowGoesToTheFloor", 0.2, -1000, -1000, 1, 1, 0, 0, false, 1e-8},
        StepCase{"AtTheFloorNothingToGain", 1e-8, -1000, -1000, 0, 0, 0, 0, true, 0},
        StepCase{"BelowANarrowedFloorBisects", 0.2, -1000, -1000, 1, 0, 0.1, 0, false, 0.15},
        StepCase{"AboveTheCeiling", 5, 1e6, -1000, 0, 0, 0, 0, false, 10},
        StepCase{"AboveANarrowedCeilingBisects", 0.1, 1000, -1000, 1, 0, 0, 0.3, false, 0.2},
        StepCase{"ConvexFlatStops", 0.1, 0.5, 10, 0, 0, 0, 0, true, 0},
        StepCase{"ConvexRisingShort", 0.05, 3, 10, 0, 0, 0, 0, false, 0.5},
        StepCase{"ConvexRisingLong", 0.3, 3, 10, 0, 0, 0, 0, false, 0.6},
        StepCase{"ConvexRisingAtTheCeiling", 6, 3, 10, 0, 0, 0, 0, false, 10},
        StepCase{"ConvexRisingBelowANarrowedCeiling", 0.3, 3, 10, 1, 0, 0, 0.5, false, 0.4},
        StepCase{"ConvexFallingLong", 0.2, -3, 10, 0, 0, 0, 0, false, 0.05},
        StepCase{"ConvexFallingMedium", 0.02, -3, 10, 0, 0, 0, 0, false, 0.002},
        StepCase{"ConvexFallingShort", 0.003, -3, 10, 0, 0, 0, 0, false, 0.0001},
        StepCase{"ConvexFallingToTheFloor", 0.0001, -3, 10, 0, 0, 0, 0, true, 0},
        StepCase{"ConvexFallingAboveANarrowedFloor", 0.3, -3, 10, 1, 0, 0.1, 0, false, 0.2}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(NewtonStepRule, NarrowsTheBracketTowardsTheSlope) {
  NewtonBracket bracket;
  NextBranchLength(bracket, 0.2, 100, -1000, 0.01);  // rising: the optimum is longer
  EXPECT_EQ(bracket.lo, 0.2);
  EXPECT_EQ(bracket.hi, TreeSettings::maxBrlen);
  NextBranchLength(bracket, 0.5, -100, -1000, 0.01);  // falling: shorter
  EXPECT_EQ(bracket.lo, 0.2);
  EXPECT_EQ(bracket.hi, 0.5);
  // The first overshoot below the floor is counted, the second too.
  NewtonBracket fresh;
  NextBranchLength(fresh, 0.2, -1000, -1000, 0.01);
  NextBranchLength(fresh, 0.05, -1000, -1000, 0.01);
  EXPECT_EQ(fresh.negCount, 2);
}

// ---------------------------------------------------------------------------------------
// Derivatives

struct DerivCase {
  const char* name;
  const char* dataset;
  const char* model;
};
void PrintTo(const DerivCase& c, std::ostream* out) { *out << c.name; }

class Derivatives : public BranchOptimizerTest, public ::testing::WithParamInterface<DerivCase> {};

// Central differences of Score with Richardson extrapolation (steps h and h/2): the error of
// the extrapolated difference is O(h^4), about (h/t)^4 relative, and rounding in the scores
// adds about 1e-12/h^2 to the second derivative; h = t/50 keeps both far below the 1e-5
// asked of it.
TEST_P(Derivatives, AgreeWithFiniteDifferencesOfTheScore) {
  const DerivCase& c = GetParam();
  const HKYData& data = PeerAlignment(c.dataset);
  Optimized s(data, c.model, SharedTree(c.dataset));
  const int n = data.NTax();
  TreeNode* root = s.tree->root;
  // Each of the three ways to the parent side: first child, middle child, last child; tips
  // and internal nodes on both.
  std::vector<TreeNode*> nodes = {root->left, root->left->next, root->right, s.Node(1), s.Node(n)};
  for (int i = n + 1; i < s.tree->numNodesTotal && nodes.size() < 8; ++i)
    if (s.Node(i)->anc != root) nodes.push_back(s.Node(i));
  for (TreeNode* node : nodes)
    for (double length : {0.001, 0.7}) {
      const double original = node->dlen;
      const auto scoreAt = [&](double t) {
        node->dlen = t;
        s.lc.pool.SweepStaleness(*s.tree, node, nullptr);
        return s.ScoreAt(0);
      };
      const double h = length / 50;
      const double f0 = scoreAt(length);
      const double fp = scoreAt(length + h), fm = scoreAt(length - h);
      const double fp2 = scoreAt(length + h / 2), fm2 = scoreAt(length - h / 2);
      const double d1h = (fp - fm) / (2 * h), d1h2 = (fp2 - fm2) / h;
      const double d2h = (fp - 2 * f0 + fm) / (h * h), d2h2 = (fp2 - 2 * f0 + fm2) / (h * h / 4);
      const double fd1 = (4 * d1h2 - d1h) / 3, fd2 = (4 * d2h2 - d2h) / 3;
      scoreAt(length);
      const BranchDerivatives d = GetDerivs(s.lc, *s.tree, node);
      s.lc.pool.ClearTempReservations(*s.tree);
      EXPECT_NEAR(d.d1, fd1, 1e-5 * std::fabs(fd1)) << "node " << node->nodeNum << " at " << length;
      EXPECT_NEAR(d.d2, fd2, 1e-5 * std::fabs(fd2)) << "node " << node->nodeNum << " at " << length;
      node->dlen = original;
      s.lc.pool.SweepStaleness(*s.tree, node, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, Derivatives,
    ::testing::Values(DerivCase{"PrimatesWithInvariableSites", "primates", kPrimatesGtrIG4},
        DerivCase{"PrimatesWithoutInvariableSites", "primates",
            "r 6.65482 41.09804 4.25606 2.30956 43.88462 b 0.32 0.30 0.11 0.27 a 0.5429"},
        // Mostly constant columns with a large invariable proportion.
        DerivCase{"WoodmouseWithInvariableSites", "woodmouse",
            "r 4.06990 67.93765 0.00010 8.15448 56.20783 b 0.3065414057 0.2613082811 "
            "0.1260264440 0.3061238692 a 0.7072 p 0.7326"},
        // Gaps and ambiguity codes at the tips.
        DerivCase{"DS4MissingData", "DS4", "r 1 4 1 1 4 b 0.3 0.2 0.2 0.3 a 0.7 p 0.2"},
        DerivCase{"DS1JukesCantor", "DS1", "r 1 1 1 1 1 b 0.25 0.25 0.25 0.25"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------
// One branch

TEST_F(BranchOptimizerTest, NewtonStepsRecomputeNoArray) {
  const HKYData& data = PeerAlignment("primates");
  Optimized s(data, kPrimatesGtrIG4, SharedTree("primates"));
  s.ScoreAt(0);
  TreeNode* root = s.tree->root;
  for (TreeNode* node : {root->left, root->left->next, root->right, s.Node(3), s.Node(16)}) {
    node->dlen = node->dlen * 3 + 0.05;  // far from the optimum: several steps
    s.lc.pool.SweepStaleness(*s.tree, node, nullptr);
    GetDerivs(s.lc, *s.tree, node);  // the two sides of the branch, computed once
    s.lc.counts.claCalcs = 0;
    s.lc.counts.branches = s.lc.counts.newtonSteps = 0;
    EXPECT_GT(OptimizeBranch(s.lc, *s.tree, node, 1e-6), 0.0);
    EXPECT_GE(s.lc.counts.newtonSteps, 2) << "node " << node->nodeNum;
    EXPECT_EQ(s.lc.counts.claCalcs, 0) << "node " << node->nodeNum;
    s.lc.pool.ClearTempReservations(*s.tree);
  }
}

TEST_F(BranchOptimizerTest, ABranchAtItsOptimumIsLeftAlone) {
  const HKYData& data = PeerAlignment("primates");
  Optimized s(data, kPrimatesGtrIG4, SharedTree("primates"));
  TreeNode* node = s.Node(14);
  const double before = s.ScoreAt(0);
  const double gain = OptimizeBranch(s.lc, *s.tree, node, 1e-10);
  EXPECT_EQ(s.tree->lnL, -1.0);
  const double after = s.ScoreAt(0);
  EXPECT_GT(after, before - 1e-9);
  EXPECT_NEAR(after - before, gain, 1e-4);  // the estimate is a quadratic's
  const double optimum = node->dlen;
  s.lc.counts.branches = s.lc.counts.newtonSteps = 0;
  EXPECT_EQ(OptimizeBranch(s.lc, *s.tree, node, 0.01), 0.0);
  EXPECT_EQ(node->dlen, optimum);
  EXPECT_EQ(s.lc.counts.newtonSteps, 0);
}

TEST_F(BranchOptimizerTest, MoreThanFiftyStepsEndTheRunWithTheDetails) {
  const HKYData& data = PeerAlignment("primates");
  Optimized s(data, kPrimatesGtrIG4, SharedTree("primates"));
  TreeNode* node = s.Node(14);
  node->dlen = 0.0625;
  s.lc.pool.SweepStaleness(*s.tree, node, nullptr);
  // No gain is ever below a negative precision, so the iteration cannot stop by itself.
  std::string message;
  try {
    OptimizeBranch(s.lc, *s.tree, node, -1.0);
  } catch (const ErrorException& e) {
    message = e.Message();
  }
  const std::string head =
      "Problem with branchlength optimization.  Please report this error to the project's "
      "issue tracker.\nDetails: nd=14 init=0.062500 cur=";
  ASSERT_EQ(message.substr(0, head.size()), head) << message;
  char cur[32] = "", prev[32] = "";
  double d1 = 0, d2 = 0;
  int neg = -1;
  ASSERT_EQ(std::sscanf(message.c_str() + head.size(),
                "%31[0-9.] prev=%31[0-9.] d1=%lf d2=%lf neg=%d", cur, prev, &d1, &d2, &neg),
      5)
      << message;
  EXPECT_STREQ(cur, prev);
  EXPECT_LT(d2, 0.0);
  // At the optimum the sign of d1 is rounding noise, which narrows the bracket at random:
  // some of the tiny steps may land below it.
  EXPECT_GE(neg, 0);
  EXPECT_EQ(s.lc.counts.newtonSteps, 51);
}

// A caterpillar over taxa with alternating bases and very short branches: every step along
// it costs about e^-13.4, so 28 combination steps without rescaling reach 1e-150.
std::unique_ptr<HKYData> AlternatingBases(int n) {
  auto data = std::make_unique<HKYData>();
  data->NewMatrix(n, 1);
  for (int i = 0; i < n; ++i) {
    data->SetTaxonLabel(i, "t" + std::to_string(i + 1));
    data->SetDatum(i, 0, static_cast<unsigned char>(1 << (i % 4)));
  }
  data->Summarize();
  data->FindConstantPatterns();
  data->MakeTipStrings();
  return data;
}

std::string Caterpillar(int n, const char* length) {
  std::string text = std::string(static_cast<size_t>(n - 2), '(') + "1:" + length;
  for (int t = 2; t <= n - 2; ++t)
    text += "," + std::to_string(t) + ":" + length + ")" + ":" + length;
  return text + "," + std::to_string(n - 1) + ":" + length + "," + std::to_string(n) + ":" +
         length + ");";
}

TEST_F(BranchOptimizerTest, UnderflowInTheDerivativesIsRecoveredByRescalingMoreOften) {
  const int n = 40;
  const auto data = AlternatingBases(n);
  const std::string jc = "r 1 1 1 1 1";
  double expectedGain, expectedLength;
  const int deep = n + 1;  // the first internal node: the parent side reaches over every other
  {
    Optimized s(*data, jc, Caterpillar(n, "1e-7"), true);
    expectedGain = OptimizeBranch(s.lc, *s.tree, s.Node(deep), 0.001);
    expectedLength = s.Node(deep)->dlen;
  }
  ScratchDir dir;
  InDirectory inside(dir.Path());
  Optimized s(*data, jc, Caterpillar(n, "1e-7"), true);
  s.lc.rescaleEvery = 56;
  EXPECT_NEAR(
      OptimizeBranch(s.lc, *s.tree, s.Node(deep), 0.001), expectedGain, 1e-9 * expectedGain);
  EXPECT_NEAR(s.Node(deep)->dlen, expectedLength, 1e-9 * expectedLength);
  EXPECT_EQ(s.lc.rescaleEvery, 52);
  EXPECT_EQ(dir.Read("rescale.log"), "rescale reduced to 54\nrescale reduced to 52\n");
}

TEST_F(BranchOptimizerTest,
    APoolThatCannotReclaimEndsWithTheRescalingMessageInsteadOfRetryingForever) {
  const HKYData& taxa = SetTaxa(5);
  ScratchDir dir;
  InDirectory inside(dir.Path());
  // One array: the second one the derivatives need finds the first still in use.
  Optimized s(taxa, "r 1 1 1 1 1", "((1:0.1,2:0.1):0.25,3:0.1,(4:0.1,5:0.1):0.1);", true, 1, 0);
  std::string message;
  try {
    OptimizeBranch(s.lc, *s.tree, s.Node(6), 0.01);
  } catch (const ErrorException& e) {
    message = e.Message();
  }
  EXPECT_EQ(message,
      "Problem with rescaling in branchlength optimization.  Please report this error to the "
      "project's issue tracker.\nDetails: nd=6 init=0.250000 cur=0.250000 prev=0.250000 iter=0 "
      "neg=0");
  EXPECT_EQ(dir.Read("rescale.log"),
      "rescale reduced to 14\nrescale reduced to 12\nrescale reduced to 10\nrescale reduced to 8\n"
      "rescale reduced to 6\nrescale reduced to 4\nrescale reduced to 2\nrescale reduced to 0\n");
  EXPECT_EQ(s.lc.pool.NumFreeArrays(), 1);
}

// ---------------------------------------------------------------------------------------
// Passes

TEST_F(BranchOptimizerTest, APassOptimisesEveryBranchOnce) {
  for (int n : {3, 5, 12}) {
    const HKYData& data = n == 12 ? PeerAlignment("primates") : SetTaxa(n);
    const std::string newick = n == 3   ? "(1,2,3);"
                               : n == 5 ? "((1,2),3,(4,5));"
                                        : SharedTree("primates");
    Optimized s(data, "r 1 4 1 1 4 b 0.3 0.2 0.2 0.3 a 0.5", newick, n != 12);
    s.lc.counts.branches = s.lc.counts.newtonSteps = 0;
    OptimizeAllBranches(s.lc, *s.tree, 0.01);
    EXPECT_EQ(s.lc.counts.branches, 2 * n - 3) << n << " taxa";
    for (int i = 1; i < s.tree->numNodesTotal; ++i)
      EXPECT_TRUE(OptimizedThisPass(s.lc, s.Node(i))) << i;
  }
}

TEST_F(BranchOptimizerTest, LengthsStayWithinTheirBounds) {
  const HKYData& data = PeerAlignment("woodmouse");  // several branches want the floor
  const std::string model =
      "r 4.06990 67.93765 0.00010 8.15448 56.20783 b 0.3065414057 0.2613082811 0.1260264440 "
      "0.3061238692 a 0.7072 p 0.7326";
  // Every branch starts at the ceiling, or at the floor.
  for (double start : {10.0, 1e-8}) {
    Optimized s(data, model, SharedTree("woodmouse"));
    for (int i = 1; i < s.tree->numNodesTotal; ++i) s.Node(i)->dlen = start;
    double previous = s.ScoreFromScratch();
    for (int pass = 0; pass < 3; ++pass) {
      OptimizeAllBranches(s.lc, *s.tree, 0.001);
      for (int i = 1; i < s.tree->numNodesTotal; ++i) {
        EXPECT_GE(s.Node(i)->dlen, TreeSettings::minBrlen) << start << " node " << i;
        EXPECT_LE(s.Node(i)->dlen, TreeSettings::maxBrlen) << start << " node " << i;
      }
      const double lnL = s.ScoreFromScratch();
      EXPECT_GT(lnL, previous - 1e-6) << start << " pass " << pass;
      previous = lnL;
    }
  }
}

TEST_F(BranchOptimizerTest, ATightPoolOptimisesLikeAGenerousOne) {
  const HKYData& data = PeerAlignment("DS4");
  const std::string model = "r 1 4 1 1 4 b 0.3 0.2 0.2 0.3 a 0.7 p 0.2";
  double generous;
  std::vector<double> lengths;
  {
    Optimized s(data, model, SharedTree("DS4"));
    OptimizeAllBranches(s.lc, *s.tree, 0.01);
    generous = s.ScoreFromScratch();
    for (int i = 1; i < s.tree->numNodesTotal; ++i) lengths.push_back(s.Node(i)->dlen);
  }
  ScratchDir dir;
  InDirectory inside(dir.Path());
  // Level 3 for one individual: 2K + 1.5J - 2 arrays, a third of one per direction.
  for (int level : {1, 2, 3}) {
    Optimized s(data, model, SharedTree("DS4"), false, 2 + 3 * 39 / 2 - 2, level);
    OptimizeAllBranches(s.lc, *s.tree, 0.01);
    EXPECT_NEAR(s.ScoreFromScratch() / generous, 1.0, 1e-12) << "level " << level;
    for (int i = 1; i < s.tree->numNodesTotal; ++i)
      EXPECT_NEAR(s.Node(i)->dlen, lengths[static_cast<size_t>(i - 1)], 1e-12)
          << level << " node " << i;
    EXPECT_EQ(s.lc.rescaleEvery, 16) << "a failure at level " << level;
  }
}

// ---------------------------------------------------------------------------------------
// Agreement with the peers

struct BrlenRow {
  std::string dataset, label, items;
  double lnLIqtree = 0, lnLPhyml = 0, lengthIqtree = 0, lengthPhyml = 0;
};
void PrintTo(const BrlenRow& row, std::ostream* out) { *out << row.dataset << ' ' << row.label; }

std::vector<BrlenRow> ReadBrlenRows() {
  std::vector<BrlenRow> rows;
  // Read while the tests are listed, so a missing table gives no rows rather than an
  // exception; HoldsEveryRow then fails.
  if (!HavePeerFile("reference/brlen-opt.tsv")) return rows;
  std::ifstream in(PeerFile("reference/brlen-opt.tsv"));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    if (fields.size() < 7) continue;
    rows.push_back(BrlenRow{fields[0], fields[1], fields[2], std::stod(fields[3]),
        std::stod(fields[4]), std::stod(fields[5]), std::stod(fields[6])});
  }
  return rows;
}

class PeerOptimum : public BranchOptimizerTest, public ::testing::WithParamInterface<BrlenRow> {};

// brlen-opt.tsv: the model fixed, the peers optimised only the branch lengths of the tree,
// starting from its own lengths, until they gained less than 1e-6:
//   iqtree2 -s ALN -te TREE -m 'GTR{..}+F{..}[+I{p}+G4{a}]' --keep-ident -blmin 1e-8
//           --epsilon 1e-6 -T 1 --seed 1 --prefix iq -redo
//   phyml -i ALN -q -d nt -u TREE -m AC,AG,AT,CG,CT,1.0 -f fA,fC,fG,fT -v p -c 4 -a a -o l
//         -b 0 --quiet --no_memory_check --leave_duplicates --precision 12
// Passes run here until one gains less than 1e-6 too; the result must be at least the
// better peer's less 0.001, with the tree length of both peers within 1%.
TEST_P(PeerOptimum, PassesReachThePeersLikelihood) {
  const BrlenRow& row = GetParam();
#ifndef NDEBUG
  // Debug builds keep to the sets that take a second or two there.
  if (row.dataset == "laurasiatherian" || row.dataset == "sceloporus" ||
      row.dataset == "sim_100x2000")
    GTEST_SKIP() << "the larger sets run in Release builds";
#endif
  const HKYData& data = PeerAlignment(row.dataset);
  Optimized s(data, row.items, SharedTree(row.dataset));
  double precision = 0.01;
  for (int pass = 0; pass < 200; ++pass) {
    const double before = s.ScoreAt(0);
    OptimizeAllBranches(s.lc, *s.tree, precision);
    const double gain = s.ScoreAt(0) - before;
    if (gain < 1e-6 && precision <= 1e-8) break;
    precision = std::max(precision / 4, 1e-8);
  }
  const double lnL = s.ScoreFromScratch();
  EXPECT_GT(lnL, std::max(row.lnLIqtree, row.lnLPhyml) - 0.001)
      << "IQ-TREE " << row.lnLIqtree << ", PhyML " << row.lnLPhyml;
  EXPECT_NEAR(s.TreeLength() / row.lengthIqtree, 1.0, 0.01);
  EXPECT_NEAR(s.TreeLength() / row.lengthPhyml, 1.0, 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    BrlenOpt, PeerOptimum, ::testing::ValuesIn(ReadBrlenRows()), [](const auto& row) {
      std::string name = row.param.dataset + "_" + row.param.label;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST(PeerOptimumFile, HoldsEveryRow) { EXPECT_EQ(ReadBrlenRows().size(), 16u); }

// ---------------------------------------------------------------------------------------
// Local optimisation

TEST_F(BranchOptimizerTest, AroundAMoveTheTreeIsLeftScoredWithNothingToRevisit) {
  const HKYData& data = PeerAlignment("DS4");
  Optimized s(data, "r 1 4 1 1 4 b 0.3 0.2 0.2 0.3 a 0.7 p 0.2", SharedTree("DS4"));
  const double before = s.ScoreAt(0);
  // As if a subtree had just been attached below node 50 and taken away beside node 60.
  for (int i = 1; i < s.tree->numNodesTotal; ++i) s.Node(i)->dlen *= 1.5;
  s.ScoreFromScratch();
  OptimizeBranchesAroundMove(
      s.lc, *s.tree, s.Node(50), s.Node(60), 0.01, std::numeric_limits<double>::lowest());
  const double lnL = s.tree->lnL;
  EXPECT_NE(lnL, -1.0);
  EXPECT_TRUE(s.lc.branch.revisit.empty());
  EXPECT_NEAR(s.ScoreFromScratch() / lnL, 1.0, 1e-12);
  EXPECT_GT(s.lc.counts.branches, 10);
  EXPECT_GT(lnL, before - 50);
}

TEST_F(BranchOptimizerTest, ATreeFarBelowTheBestStopsAfterTheBranchesAtTheMove) {
  const HKYData& data = PeerAlignment("DS4");
  Optimized s(data, "r 1 4 1 1 4 b 0.3 0.2 0.2 0.3 a 0.7 p 0.2", SharedTree("DS4"));
  const double lnL = s.ScoreAt(0);
  s.lc.treeRejectionThreshold = 100;
  OptimizeBranchesAroundMove(s.lc, *s.tree, s.Node(50), s.Node(60), 0.01, lnL + 100.5);
  EXPECT_EQ(s.lc.counts.branches, 4);  // connector, its two children, the cut
  EXPECT_NEAR(s.ScoreFromScratch() / s.tree->lnL, 1.0, 1e-12);
  // Within the threshold the optimisation goes on.
  s.lc.counts.branches = s.lc.counts.newtonSteps = 0;
  OptimizeBranchesAroundMove(s.lc, *s.tree, s.Node(50), s.Node(60), 0.01, s.tree->lnL + 99);
  EXPECT_GT(s.lc.counts.branches, 4);
}

TEST_F(BranchOptimizerTest, UpwardsStopsAtTheStopNode) {
  const HKYData& data = PeerAlignment("primates");
  Optimized s(data, kPrimatesGtrIG4, SharedTree("primates"));
  // A node two levels below a root child, so that the walk passes its parent first.
  TreeNode* start = nullptr;
  for (int i = data.NTax() + 1; i < s.tree->numNodesTotal && start == nullptr; ++i)
    if (s.Node(i)->anc != s.tree->root && s.Node(i)->anc->anc != s.tree->root) start = s.Node(i);
  ASSERT_NE(start, nullptr);
  for (int i = 1; i < s.tree->numNodesTotal; ++i) s.Node(i)->dlen = 0.3;  // every branch gains
  ClearRevisitList(s.lc);
  OptimizeBranchesUp(s.lc, *s.tree, start->anc, start, start->anc, 10, 0.01);
  EXPECT_EQ(s.lc.counts.branches, 1);
  EXPECT_TRUE(s.lc.branch.revisit.empty());
}

// ---------------------------------------------------------------------------------------
// Whole-tree scale and gamma shape

TEST_F(BranchOptimizerTest, TheTreeScaleReturnsToItsOptimum) {
  const HKYData& data = PeerAlignment("primates");
  Optimized s(data, kPrimatesGtrIG4, SharedTree("primates"));
  const double length = s.TreeLength();
  const double best = s.ScoreAt(0);
  ScaleWholeTree(*s.tree, 1.6, &s.lc.pool);
  const double start = s.ScoreAt(0);
  const double gain = OptimizeTreeScale(s.lc, *s.tree, 0.01);
  const double lnL = s.ScoreFromScratch();
  EXPECT_NEAR(lnL - start, gain, 1e-6);
  EXPECT_GT(gain, 10.0);
  EXPECT_GT(lnL, best - 1.0);
  EXPECT_NEAR(s.TreeLength() / length, 1.0, 0.05);
}

TEST_F(BranchOptimizerTest, TheGammaShapeReachesItsOptimumAndThenStaysAtOnce) {
  const HKYData& data = PeerAlignment("primates");
  Optimized s(data, "r 6.65482 41.09804 4.25606 2.30956 43.88462 b 0.32 0.30 0.11 0.27 a 2.5",
      SharedTree("primates"));
  const double start = s.ScoreAt(0);
  const double gain = OptimizeAlpha(s.lc, *s.tree);
  EXPECT_EQ(s.tree->lnL, -1.0);
  const double lnL = s.ScoreAt(0);
  EXPECT_NEAR(lnL - start, gain, 1e-6);
  EXPECT_GT(gain, 5.0);
  const double alpha = s.model->Alpha();
  // The slope there is below the stopping threshold of 50 per unit of shape.
  const auto at = [&](double a) {
    s.model->SetAlpha(a);
    return s.ScoreFromScratch();
  };
  const double slope = (at(alpha + 0.001) - at(alpha - 0.001)) / 0.002;
  EXPECT_LT(std::fabs(slope), 50.0) << alpha;
  s.model->SetAlpha(alpha);
  s.ScoreFromScratch();
  // Once there, one pair of scores (every array each) shows the slope and nothing changes.
  s.lc.counts.claCalcs = 0;
  EXPECT_EQ(OptimizeAlpha(s.lc, *s.tree), 0.0);
  EXPECT_EQ(s.model->Alpha(), alpha);
  EXPECT_EQ(s.lc.counts.claCalcs, 2 * (data.NTax() - 2));
}

}  // namespace
