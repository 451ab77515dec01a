#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/ErrorException.h"
#include "data/DataReader.h"
#include "data/HKYData.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Evaluation.h"
#include "likelihood/KernelThreads.h"
#include "likelihood/LikelihoodContext.h"
#include "model/Model.h"
#include "support/FixedModel.h"
#include "support/PeerData.h"
#include "support/RunProgram.h"
#include "tree/Tree.h"
#include "tree/TreeFixture.h"

namespace {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string compact;
  for (char c : text.str())
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact += c;
  return compact;
}

// One tree with a fully fixed model, scored through a pool of its own.
class Scored {
 public:
  // numClas 0: one array per direction of every internal node (memory level 0).
  Scored(const HKYData& data, const ModelItems& items, int ncat, const std::string& newick,
      bool numericalTaxa = false, int numClas = 0, int memLevel = 0) {
    model = MakeFixedModel(items, ncat);
    const int n = data.NTax();
    lc.pool.Build(n, data.NChar(), ncat, 1, numClas > 0 ? numClas : 3 * (n - 2), memLevel);
    lc.Prepare(data);
    tree = std::make_unique<Tree>(data, newick, numericalTaxa, false);
    lc.pool.AssignFreshHolders(*tree);
    tree->mod = model.get();
  }
  ~Scored() {
    lc.pool.ReturnAllHolders(*tree);
    lc.pool.Clear();
  }
  Scored(const Scored&) = delete;
  Scored& operator=(const Scored&) = delete;

  double ScoreAt(int nodeNum) {
    Score(lc, *tree, nodeNum);
    lc.pool.ClearTempReservations(*tree);
    return tree->lnL;
  }

  LikelihoodContext lc;
  std::unique_ptr<Model> model;
  std::unique_ptr<Tree> tree;
};

class EvaluationTest : public TreeTest {};

// ---------------------------------------------------------------------------------------
// Agreement with the peers

struct ReferenceRow {
  std::string dataset, treeFile, label, items;
  int ncat = 0;
  double lnLIqtree = 0;
};
void PrintTo(const ReferenceRow& row, std::ostream* out) {
  *out << row.dataset << ' ' << row.label;
}

std::vector<ReferenceRow> ReadReferenceRows() {
  std::vector<ReferenceRow> rows;
  // Read while the tests are listed, so a missing table gives no rows rather than an
  // exception; HoldsEveryRow then fails.
  if (!HavePeerFile("reference/lnl-fixed.tsv")) return rows;
  std::ifstream in(PeerFile("reference/lnl-fixed.tsv"));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    if (fields.size() < 6) continue;
    ReferenceRow row;
    row.dataset = fields[0];
    row.treeFile = fields[1].substr(fields[1].find('/') + 1);  // paths start with "shared/"
    row.label = fields[2];
    row.items = fields[3];
    row.ncat = std::stoi(fields[4]);
    row.lnLIqtree = std::stod(fields[5]);
    rows.push_back(row);
  }
  return rows;
}

class PeerReference : public EvaluationTest, public ::testing::WithParamInterface<ReferenceRow> {};

// lnl-fixed.tsv: IQ-TREE 2.0.7 with the tree's lengths and every model value fixed:
//   iqtree2 -s ALN -te TREE -blfix --keep-ident -m 'GTR{..}+F{..}[+I{p}][+G<k>{a}|+R<k>{..}]'
//           -T 1 --seed 1 --prefix iq -redo -blmin 1e-10
// (PhyML agrees to 5e-7 where it is right; see the fixture's README.) Both peers print 12
// significant digits, so 1e-6 relative leaves room only for their rounding.
TEST_P(PeerReference, ScoreAgreesWithTheFixedModelLikelihood) {
  const ReferenceRow& row = GetParam();
#ifndef NDEBUG
  if (row.dataset == "sim_1000x2000") GTEST_SKIP() << "the 1000-taxon rows run in Release builds";
#endif
  if (const std::string why = SkipWithoutPeerFile("data/" + row.dataset + ".phy"); !why.empty())
    GTEST_SKIP() << why;
  const HKYData& data = PeerAlignment(row.dataset);
  Scored s(
      data, ParseModelItems(row.items, row.ncat), row.ncat, ReadWholeFile(PeerFile(row.treeFile)));
  const double lnL = s.ScoreAt(0);
  EXPECT_NEAR(lnL / row.lnLIqtree, 1.0, 1e-6) << lnL << " against " << row.lnLIqtree;
}

INSTANTIATE_TEST_SUITE_P(LnlFixed, PeerReference, ::testing::ValuesIn(ReadReferenceRows()),
    [](const auto& row) {
      std::string name = row.param.dataset + "_" + row.param.label;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST(PeerReferenceFile, HoldsEveryRow) { EXPECT_EQ(ReadReferenceRows().size(), 89u); }

// A failed read once left an empty matrix in the cache, and the next test to ask for the set
// died inside the library instead of naming the file.
TEST(PeerAlignments, AMissingSetNamesItsFileEveryTimeItIsAskedFor) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      PeerAlignment("no_such_set");
      ADD_FAILURE() << "attempt " << attempt << " gave a data set";
    } catch (const ErrorException& e) {
      EXPECT_NE(std::string(e.what()).find("data/no_such_set.phy"), std::string::npos) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------------------
// Invariants

struct NodeCase {
  const char* dataset;
  const char* model;
  int ncat;
};
void PrintTo(const NodeCase& c, std::ostream* out) { *out << c.dataset; }

class EveryEvaluationNode : public EvaluationTest, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(EveryEvaluationNode, GivesTheSameScore) {
  const NodeCase& c = GetParam();
  const HKYData& data = PeerAlignment(c.dataset);
  const std::string tree =
      ReadWholeFile(PeerFile("reference/trees/" + std::string(c.dataset) + ".ml.tree"));
  const ModelItems items = ParseModelItems(c.model, c.ncat);
  Scored generous(data, items, c.ncat, tree);
  const double atRoot = generous.ScoreAt(0);
  std::vector<double> scores;
  for (int i = data.NTax() + 1; i < generous.tree->numNodesTotal; ++i) {
    scores.push_back(generous.ScoreAt(i));
    // Rounding differs with the evaluation point; 1e-9 relative is far above it.
    EXPECT_NEAR(scores.back() / atRoot, 1.0, 1e-9) << "node " << i;
  }
  // Now from the root's up arrays, which exist by now.
  EXPECT_NEAR(generous.ScoreAt(0) / atRoot, 1.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Sets, EveryEvaluationNode,
    ::testing::Values(
        NodeCase{"primates", "r 6.65482 41.09804 4.25606 2.30956 43.88462 b 0.3241206030 0.3040201005 0.1055276382 0.2663316583 a 0.5429 p 0.09034", 4},
        NodeCase{"DS1", "r 0.59587 0.99015 0.59104 1.79215 3.25257 b 0.234114239598 0.256704137141 0.279914898674 0.229266724587 f 0.1121625735 0.458312 0.1545432765 0.340443 2.381175179 0.151258 10.71897843 0.049987", 4},
        NodeCase{"sceloporus", "r 1 4 1 1 4 b 0.25 0.25 0.25 0.25 a 0.5", 3}),
    [](const auto& row) { return std::string(row.param.dataset); });

TEST_F(EvaluationTest, ATightPoolGivesTheScoresOfAGenerousOne) {
  const HKYData& data = PeerAlignment("DS4");  // 41 taxa, missing data
  const std::string tree = ReadWholeFile(PeerFile("reference/trees/DS4.ml.tree"));
  const ModelItems items = ParseModelItems("r 1 4 1 1 4 b 0.3 0.2 0.2 0.3 a 0.7 p 0.2", 4);
  ScratchDir dir;
  InDirectory inside(dir.Path());
  std::vector<double> generous, tight;
  {
    Scored s(data, items, 4, tree);
    for (int i : {0, 45, 60, 78, 0}) generous.push_back(s.ScoreAt(i));
  }
  // Level 3 for one individual: 2K + 1.5J - 2 arrays, a third of one per direction; every
  // evaluation reclaims arrays that others still need later.
  // In batches too, which must run before every reclaim: the same bits as one call each.
  for (int level : {1, 2, 3}) {
    std::vector<double> batched;
    for (bool batches : {false, true}) {
      Scored s(data, items, 4, tree, false, 2 + 3 * 39 / 2 - 2, level);
      s.lc.SetCombineBatches(batches);
      std::vector<double>& scores = batches ? batched : tight;
      scores.clear();
      for (int i : {0, 45, 60, 78, 0}) scores.push_back(s.ScoreAt(i));
      EXPECT_EQ(s.lc.rescaleEvery, 16) << "a reclaim failed at level " << level;
    }
    for (size_t k = 0; k < tight.size(); ++k) {
      EXPECT_NEAR(tight[k] / generous[k], 1.0, 1e-12) << "level " << level << ", score " << k;
      EXPECT_EQ(batched[k], tight[k]) << "level " << level << ", score " << k;
    }
  }
}

// Batches of combinations and the threads change when the values are formed, never what
// they are: a full score, scores at other nodes, after a local change and with rescaling at
// every second step, on data of four blocks of patterns.
TEST_F(EvaluationTest, BatchesAndThreadsGiveTheBitsOfOneCallPerArray) {
  const HKYData& data = PeerAlignment("sim_100x2000");
  const std::string tree = ReadWholeFile(PeerFile("data/sim_100x2000.tree"));
  const ModelItems items =
      ParseModelItems("r 1.2 4.1 0.9 1.1 5.3 b 0.31 0.19 0.23 0.27 a 0.6 p 0.25", 4);
  std::vector<double> first;
  for (int threads : {1, 3})
    for (bool batches : {false, true}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, batches " + std::to_string(batches));
      SetKernelThreadCount(threads);
      std::vector<double> scores;
      for (int every : {16, 2}) {
        Scored s(data, items, 4, tree);
        s.lc.SetCombineBatches(batches);
        s.lc.rescaleEvery = every;
        for (int node : {0, 150, 120}) scores.push_back(s.ScoreAt(node));
        TreeNode* tip = s.tree->Node(7);
        tip->dlen *= 2;
        s.lc.pool.SweepStaleness(*s.tree, tip, nullptr);
        scores.push_back(s.ScoreAt(0));
        EXPECT_EQ(s.lc.rescaleEvery, every);
      }
      if (first.empty()) first = scores;
      for (size_t k = 0; k < scores.size(); ++k) EXPECT_EQ(scores[k], first[k]) << k;
    }
  SetKernelThreadCount(1);
  EXPECT_NEAR(first[0] / -56706.19710680, 1.0, 1e-9);  // IQ-TREE 2 (lnl-fixed.tsv)
}

// A whole-tree score that stores no array gives the bits of the stored one, however the tree
// is rooted (the middle child the larger side, or a tip, which changes the order of the
// steps and their slots), with rescaling at every fifth and second step, on one and three threads;
// and it leaves every array stale.
TEST_F(EvaluationTest, ScoresWithoutArraysGiveTheBitsOfTheStoredScore) {
  const HKYData& data = PeerAlignment("sim_100x2000");
  const ModelItems items =
      ParseModelItems("r 1.2 4.1 0.9 1.1 5.3 b 0.31 0.19 0.23 0.27 a 0.6 p 0.25", 4);
  std::string caterpillar = "1:0.02";  // ((...((1,2),3)...),99) with 100 in the middle
  for (int t = 2; t <= 98; ++t) caterpillar = "(" + caterpillar + "," + std::to_string(t) + ":0.03):0.01";
  const std::string middleLarger = "(99:0.05," + caterpillar + ",100:0.04);";
  caterpillar = "(" + caterpillar + ",100:0.04,99:0.05);";
  const struct {
    const char* name;
    std::string newick;
    bool numerical;
  } trees[] = {{"true tree", ReadWholeFile(PeerFile("data/sim_100x2000.tree")), false},
      {"caterpillar, a tip in the middle", caterpillar, true},
      {"the middle child the larger side", middleLarger, true}};
  for (const auto& t : trees)
    for (int threads : {1, 3})
      for (int every : {16, 5, 2}) {
        SCOPED_TRACE(std::string(t.name) + ", " + std::to_string(threads) + " threads, rescaling every " +
                     std::to_string(every));
        SetKernelThreadCount(threads);
        Scored s(data, items, 4, t.newick, t.numerical);
        ASSERT_TRUE(s.lc.stream.enabled);
        s.lc.rescaleEvery = every;
        const double stored = s.ScoreAt(0);
        s.lc.pool.MakeAllHoldersStale(*s.tree);
        s.tree->lnL = 0;
        ASSERT_TRUE(ScoreWithoutArrays(s.lc, *s.tree));
        EXPECT_EQ(s.tree->lnL, stored);
        if (!t.numerical) {
          EXPECT_NEAR(stored / -56706.19710680, 1.0, 1e-9);  // IQ-TREE 2 (lnl-fixed.tsv)
        }
        for (int i = 0; i < s.lc.pool.NumHolders(); ++i)
          EXPECT_EQ(s.lc.pool.Holder(i).theArray, nullptr) << i;
        EXPECT_EQ(s.lc.rescaleEvery, every);
      }
  SetKernelThreadCount(1);
}

TEST_F(EvaluationTest, FiveHundredTaxaGiveOneScoreWhateverTheRescalingThreshold) {
  if (const std::string why = SkipWithoutPeerFile("data/sim_500x1000.phy"); !why.empty())
    GTEST_SKIP() << why;
  const HKYData& data = PeerAlignment("sim_500x1000");
  const std::string tree = ReadWholeFile(PeerFile("data/sim_500x1000.tree"));
  const ModelItems items = ParseModelItems("r 1.5 3.2 0.7 1.3 4.5 b 0.25 0.25 0.24 0.26 a 0.8 p 0.15", 4);
  std::vector<double> scores;
  for (int every : {2, 3, 8, 16, 40}) {
    Scored s(data, items, 4, tree);
    s.lc.rescaleEvery = every;
    scores.push_back(s.ScoreAt(0));
    // The values did need rescaling: some pattern at the root carries a count.
    const CondLikeArray* rootDown = s.lc.pool.Holder(s.tree->root->claIndexDown).theArray;
    int largest = 0;
    for (int p = 0; p < rootDown->numPatterns; ++p) largest = std::max(largest, rootDown->underflows[p]);
    EXPECT_GT(largest, 100) << every;
    EXPECT_EQ(s.lc.rescaleEvery, every);  // no failure on the way
    EXPECT_NEAR(scores.back() / scores.front(), 1.0, 1e-9) << "rescaleEvery " << every;
  }
  EXPECT_NEAR(scores[3] / -150446.236076, 1.0, 1e-6);
}

TEST_F(EvaluationTest, AfterALocalChangeOnlyThePathToTheEvaluationNodeIsRecomputed) {
  const HKYData& data = PeerAlignment("primates");
  const std::string tree = ReadWholeFile(PeerFile("reference/trees/primates.ml.tree"));
  const ModelItems items = ParseModelItems("r 2 8 1 1 8 b 0.3 0.3 0.1 0.3 a 0.5", 4);
  Scored s(data, items, 4, tree);
  s.ScoreAt(0);
  EXPECT_EQ(s.lc.counts.claCalcs, data.NTax() - 2);  // every down array once
  // Lengthen the branch of one tip and rescore: one down array per node on its way up.
  TreeNode* tip = s.tree->Node(5);
  // Every ancestor's down array sees the branch, except the root's when the tip hangs below
  // the root's middle child (the root's down array combines its first and last child).
  int depth = 0;
  const TreeNode* below = tip;
  for (TreeNode* nd = tip->anc; nd != nullptr; below = nd, nd = nd->anc)
    if (nd != s.tree->root || below != s.tree->root->left->next) ++depth;
  tip->dlen *= 3;
  s.lc.pool.SweepStaleness(*s.tree, tip, nullptr);
  EXPECT_EQ(s.tree->lnL, -1.0);
  s.lc.counts.claCalcs = 0;
  const double changed = s.ScoreAt(0);
  EXPECT_EQ(s.lc.counts.claCalcs, depth);
  // The same tree scored from nothing.
  s.lc.pool.MakeAllHoldersStale(*s.tree);
  EXPECT_EQ(s.ScoreAt(0), changed);
}

TEST_F(EvaluationTest, TemporaryArrayHoldsBothSidesOfTheEvaluationNode) {
  const HKYData& data = PeerAlignment("woodmouse");
  const std::string tree = ReadWholeFile(PeerFile("reference/trees/woodmouse.ml.tree"));
  const ModelItems items = ParseModelItems("r 2 8 1 1 8 b 0.3 0.3 0.1 0.3 a 0.5", 4);
  Scored s(data, items, 4, tree);
  for (int node : {0, 20}) {
    const double lnL = s.ScoreAt(node);
    CondLikePool& pool = s.lc.pool;
    const int freeBefore = pool.NumFreeArrays();
    const int index = MakeTemporaryCla(s.lc, *s.tree, s.tree->Node(node));
    const CondLikeHolder& holder = pool.Holder(index);
    EXPECT_EQ(holder.reclaimLevel, 4);
    EXPECT_TRUE(holder.tempReserved);
    // Weighting the combined values by category and frequency gives each site's likelihood.
    const CondLikeArray& temp = *holder.theArray;
    double sum = 0;
    for (int p = 0; p < temp.numPatterns; ++p) {
      double site = 0;
      for (int r = 0; r < 4; ++r)
        for (int st = 0; st < 4; ++st)
          site += s.model->RateProbs()[r] * s.model->StateFreq(st) * temp.values[(p * 4 + r) * 4 + st];
      sum += data.Count(p) * (std::log(site) - temp.underflows[p]);
    }
    EXPECT_NEAR(sum / lnL, 1.0, 1e-12) << node;
    pool.DecrementHolder(index);
    EXPECT_EQ(pool.NumFreeArrays(), freeBefore);
  }
}

// Rows of bases and IUPAC codes, compressed as a run compresses them.
std::unique_ptr<HKYData> MatrixOf(const std::vector<std::string>& rows) {
  auto data = std::make_unique<HKYData>();
  data->NewMatrix(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    data->SetTaxonLabel(static_cast<int>(i), "t" + std::to_string(i + 1));
    for (size_t j = 0; j < rows[i].size(); ++j)
      data->SetDatum(static_cast<int>(i), static_cast<int>(j), data->CharToDatum(rows[i][j]));
  }
  data->Summarize();
  data->Compress();
  data->FindConstantPatterns();
  data->MakeTipStrings();
  return data;
}

TEST_F(EvaluationTest, ATaxonWithoutDataScoresLikeTheTreeWithoutIt) {
  const std::vector<std::string> four = {
      "ACGTAAGGTTCCRAYAAAAC", "ACGTCAGGTTCAAAYAAAAC", "ATGTAAGCTTCCGACAAAAC", "ACGAAAGGATCCNAMAAAAG"};
  std::vector<std::string> five = four;
  five.push_back("????????NNNN----????");
  const auto withTip = MatrixOf(five), without = MatrixOf(four);
  ASSERT_EQ(withTip->NChar(), without->NChar());
  const ModelItems items = ParseModelItems("r 2 5 1 1.5 6 b 0.3 0.2 0.15 0.35 a 0.6 p 0.25", 4);
  double expected;
  {
    Scored s(*without, items, 4, "((1:0.1,2:0.2):0.05,3:0.3,4:0.4);", true);
    expected = s.ScoreAt(0);
  }
  // Tip 5 sits on the branch to 4; with nothing observed its factor is 1 everywhere, and the
  // two branches it splits act as one.
  Scored s(*withTip, items, 4, "((1:0.1,2:0.2):0.05,3:0.3,(4:0.15,5:0.7):0.25);", true);
  for (int node : {0, 6, 7}) EXPECT_NEAR(s.ScoreAt(node) / expected, 1.0, 1e-12) << node;
}

// ---------------------------------------------------------------------------------------
// Recovery from values that cannot be represented

// n taxa, one site; tip t holds base (t - 1) mod 4, so that along a caterpillar of
// near-zero branches every step multiplies the values by about the branch length.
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
  std::string text = std::string(n - 2, '(') + "1:" + length;
  for (int t = 2; t <= n - 2; ++t) text += "," + std::to_string(t) + ":" + length + ")" + ":" + length;
  return text + "," + std::to_string(n - 1) + ":" + length + "," + std::to_string(n) + ":" + length + ");";
}

TEST_F(EvaluationTest, UnderflowIsRecoveredByRescalingMoreOften) {
  const int n = 40;
  const auto data = AlternatingBases(n);
  const ModelItems jc;
  double expected;
  {
    Scored s(*data, jc, 1, Caterpillar(n, "1e-7"), true);
    expected = s.ScoreAt(0);
  }
  // Each step along the caterpillar costs about e^-13.4: 28 steps without rescaling reach
  // 1e-150 and fail, 26 do not. In a batch the failing step is one of many.
  for (bool batches : {false, true}) {
    ScratchDir dir;
    InDirectory inside(dir.Path());
    Scored s(*data, jc, 1, Caterpillar(n, "1e-7"), true);
    s.lc.SetCombineBatches(batches);
    s.lc.rescaleEvery = 56;
    const double lnL = s.ScoreAt(0);
    EXPECT_NEAR(lnL / expected, 1.0, 1e-12) << batches;
    EXPECT_EQ(s.lc.rescaleEvery, 52) << batches;
    EXPECT_EQ(dir.Read("rescale.log"), "rescale reduced to 54\nrescale reduced to 52\n");
    // No holder is left with an array whose values were never formed: every score agrees.
    for (int node : {n + 1, n + 20, 0}) EXPECT_NEAR(s.ScoreAt(node) / lnL, 1.0, 1e-9) << batches;
  }
}

// A score that stores no array recovers as the stored one does, to the same bits and the
// same threshold: sixteen patterns (the fewest it runs on) along the caterpillar above, tips
// 1 and 2 telling them apart.
TEST_F(EvaluationTest, ScoresWithoutArraysRecoverFromUnderflowAsStoredScoresDo) {
  const int n = 40;
  auto data = std::make_unique<HKYData>();
  data->NewMatrix(n, 16);
  for (int i = 0; i < n; ++i) data->SetTaxonLabel(i, "t" + std::to_string(i + 1));
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < n; ++i) {
      const int base = i == 0 ? j % 4 : i == 1 ? j / 4 : (i + j) % 4;
      data->SetDatum(i, j, static_cast<unsigned char>(1 << base));
    }
  data->Summarize();
  data->FindConstantPatterns();
  data->MakeTipStrings();
  ASSERT_EQ(data->NChar(), 16);
  const ModelItems jc;
  std::vector<double> scores;
  std::vector<std::string> logs;
  for (bool streamed : {false, true}) {
    ScratchDir dir;
    InDirectory inside(dir.Path());
    Scored s(*data, jc, 1, Caterpillar(n, "1e-7"), true);
    s.lc.SetStreamedScores(streamed);
    s.lc.rescaleEvery = 56;
    if (streamed) {
      ASSERT_TRUE(ScoreWithoutArrays(s.lc, *s.tree));
      scores.push_back(s.tree->lnL);
    } else {
      scores.push_back(s.ScoreAt(0));
    }
    logs.push_back(dir.Read("rescale.log"));
  }
  EXPECT_EQ(scores[1], scores[0]);
  EXPECT_EQ(logs[1], logs[0]);
  EXPECT_NE(logs[0], "");
}

TEST_F(EvaluationTest, APoolThatCannotReclaimEndsWithTheRescalingMessage) {
  const HKYData& taxa = SetTaxa(5);
  ScratchDir dir;
  InDirectory inside(dir.Path());
  const ModelItems jc;
  // One array: the second down array finds the first still in use.
  Scored s(taxa, jc, 1, "((1,2),3,(4,5));", true, 1, 0);
  s.lc.SetCombineBatches(true);  // the reclaim runs the pending step first, as one call would
  std::string error;
  try {
    s.ScoreAt(0);
  } catch (const ErrorException& e) {
    error = e.Message();
  }
  EXPECT_EQ(error,
      "Problem with rescaling in branchlength optimization.  Please report this error to the "
      "project's issue tracker.");
  EXPECT_EQ(dir.Read("rescale.log"),
      "rescale reduced to 14\nrescale reduced to 12\nrescale reduced to 10\nrescale reduced to 8\n"
      "rescale reduced to 6\nrescale reduced to 4\nrescale reduced to 2\nrescale reduced to 0\n");
  EXPECT_EQ(s.lc.pool.NumFreeArrays(), 1);
  for (int i = 0; i < s.lc.pool.NumHolders(); ++i)
    EXPECT_FALSE(s.lc.pool.Holder(i).tempReserved) << i;
}

}  // namespace
