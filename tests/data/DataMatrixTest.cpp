// Column classification, pattern compression and bootstrap weights on small matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "DataTestSupport.h"
#include "data/DataMatrix.h"
#include "data/HKYData.h"

namespace {

struct CompressCase {
  const char* name;
  std::vector<std::string> columns;  // input, one character per taxon
  int constant, informative, autapomorphic;
  std::vector<int> inputNumStates;    // per input column, after Summarize
  std::vector<std::string> patterns;  // after Compress, in order, missing written as '?'
  std::vector<int> weights;
  std::vector<int> origPos;         // per input column
  std::vector<int> constantStates;  // for patterns 0..LastConstant()
};

void PrintTo(const CompressCase& c, std::ostream* out) { *out << c.name; }

class Compression : public DataTest, public ::testing::WithParamInterface<CompressCase> {};

TEST_P(Compression, ClassifiesSortsMergesAndDrops) {
  const CompressCase& c = GetParam();
  HKYData data;
  FillFromColumns(data, c.columns);
  data.Summarize();
  EXPECT_EQ(data.NConstant(), c.constant);
  EXPECT_EQ(data.NInformative(), c.informative);
  EXPECT_EQ(data.NAutapomorphic(), c.autapomorphic);
  for (size_t j = 0; j < c.columns.size(); ++j)
    EXPECT_EQ(data.PatternNumStates(static_cast<int>(j)), c.inputNumStates[j]) << c.columns[j];

  data.Compress();
  data.FindConstantPatterns();
  EXPECT_EQ(AllColumns(data), c.patterns);
  EXPECT_EQ(data.Counts(), c.weights);
  EXPECT_EQ(data.TotalNChar(), std::accumulate(c.weights.begin(), c.weights.end(), 0));
  EXPECT_EQ(data.OrigNChar(), static_cast<int>(c.columns.size()));
  for (size_t j = 0; j < c.columns.size(); ++j)
    EXPECT_EQ(data.OrigPos(static_cast<int>(j)), c.origPos[j]) << "input column " << j;
  ASSERT_EQ(data.LastConstant() + 1, static_cast<int>(c.constantStates.size()));
  for (int p = 0; p <= data.LastConstant(); ++p)
    EXPECT_EQ(data.ConstantStates(p), c.constantStates[p]);
}

INSTANTIATE_TEST_SUITE_P(Cases, Compression,
    ::testing::Values(
        // Five taxa: constant, autapomorphic, informative, and four groups among five taxa.
        CompressCase{"FiveTaxaClasses", {"AAAAA", "AAAAG", "AAGGG", "ACGTN"}, 1, 2, 1, {1, 2, 2, 4},
            {"AAAAA", "AAAAG", "AAGGG", "ACGT?"}, {1, 1, 1, 1}, {0, 1, 2, 3}, {1}},
        // Four groups among four taxa is in none of the totals.
        CompressCase{
            "AsManyGroupsAsTaxa", {"ACGT", "ACGT"}, 0, 0, 0, {4, 4}, {"ACGT"}, {2}, {0, 0}, {}},
        // An ambiguity overlapping the reference joins its group; the shared state is the AND,
        // which is empty for M R S although every pair overlaps.
        CompressCase{"AmbiguitiesJoinGroups", {"MRS", "ARR", "ACG"}, 2, 0, 0, {1, 1, 3},
            {"ARR", "MRS", "ACG"}, {1, 1, 1}, {1, 0, 2}, {1, 0}},
        // Where this rule and the textbook parsimony count differ: a missing cell keeps a
        // singleton from counting as autapomorphic, and three singleton-ish groups count.
        CompressCase{"RuleDiffersFromTextbook", {"AAAGN", "ACGGG", "AYYYY", "ANNNN"}, 1, 2, 1,
            {2, 3, 2, 1}, {"A????", "AAAG?", "ACGGG", "AYYYY"}, {1, 1, 1, 1}, {1, 2, 3, 0}, {1}},
        // Entirely missing columns count as constant, are merged, then dropped with their sites.
        CompressCase{"MissingColumnsDropped", {"N-?N", "ANAA", "nnnn", "ACGG"}, 3, 1, 0,
            {0, 1, 0, 3}, {"A?AA", "ACGG"}, {1, 1}, {-1, 0, -1, 1}, {1}},
        // Ten columns, three of them identical: eight patterns, constants first.
        CompressCase{"TenColumnsThreeIdentical",
            {"AAGGA", "CCCCC", "AAGGA", "ACGTT", "TTTTA", "AAGGA", "GGGGG", "CATTG", "AAAAC",
                "TCTCT"},
            2, 6, 2, {2, 1, 2, 4, 2, 2, 1, 4, 2, 2},
            {"CCCCC", "GGGGG", "AAAAC", "AAGGA", "ACGTT", "CATTG", "TCTCT", "TTTTA"},
            {1, 1, 1, 3, 1, 1, 1, 1}, {3, 0, 3, 4, 7, 3, 1, 5, 2, 6}, {2, 4}},
        // The first taxon decides: A (1) before C (2) before M (3) before G (4).
        CompressCase{"SortsByCodeNotLetter", {"GTT", "MTT", "CTT", "ATT"}, 0, 0, 4, {2, 2, 2, 2},
            {"ATT", "CTT", "MTT", "GTT"}, {1, 1, 1, 1}, {3, 2, 1, 0}, {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(DataTest, ColumnClassesOfSmallTaxonCounts) {
  HKYData data;
  FillFromColumns(data, {"AG", "AA"});  // two taxa: a split of one is autapomorphic
  EXPECT_EQ(data.ClassifyColumn(0), DataMatrix::ColumnClass::kAutapomorphic);
  EXPECT_EQ(data.ClassifyColumn(1), DataMatrix::ColumnClass::kConstant);
  FillFromColumns(data, {"ACG", "AGG", "AAG"});
  EXPECT_EQ(data.ClassifyColumn(0), DataMatrix::ColumnClass::kNeither);
  EXPECT_EQ(data.ClassifyColumn(1), DataMatrix::ColumnClass::kAutapomorphic);
  EXPECT_EQ(data.ClassifyColumn(2), DataMatrix::ColumnClass::kAutapomorphic);
}

TEST_F(DataTest, ConstantProportionOfClassifiedCharacters) {
  HKYData data;
  EXPECT_EQ(data.ConstantProportion(), 0.0);
  FillFromColumns(data, {"AAAA", "ACGT", "AAGG", "CCCC", "AAAC"});  // 2 constant, 1 neither
  data.Summarize();
  EXPECT_DOUBLE_EQ(data.ConstantProportion(), 2.0 / 4);
}

class Resampling : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    FillFromColumns(data, {"AAAAA", "AAAAG", "AAGGG", "ACGTN", "AAGGG", "CCCCC", "AAGGG", "ACGTN",
                              "AAAAA", "TTTTT", "AAGGG", "AAAAG"});
    data.Summarize();
    data.Compress();
    data.FindConstantPatterns();
    data.SaveWeights();
  }
  std::vector<int> Replicate(int32_t seed) {
    random.SetSeed(seed);
    data.ResampleWeights(random);
    return data.Counts();
  }
  HKYData data;
};

TEST_F(Resampling, KeepsTheTotalAndIsReproducibleForASeed) {
  const std::vector<int> original = data.Counts();
  ASSERT_EQ(original, (std::vector<int>{2, 1, 1, 2, 4, 2}));
  bool anyChanged = false;
  for (int32_t seed : {1, 7, 12345}) {
    const std::vector<int> weights = Replicate(seed);
    EXPECT_EQ(std::accumulate(weights.begin(), weights.end(), 0), data.TotalNChar()) << seed;
    EXPECT_EQ(Replicate(seed), weights) << seed;
    anyChanged = anyChanged || weights != original;
    for (int p = 0; p < data.NChar(); ++p) EXPECT_EQ(data.OrigCount(p), original[p]);
  }
  EXPECT_TRUE(anyChanged);
  EXPECT_EQ(data.NChar(), 6);  // patterns without a draw stay, with weight 0
  EXPECT_EQ(data.LastConstant(), 2);
}

// The missing share describes the matrix as read: an entirely missing column counts, and a
// replicate's drawn weights do not (the report of a bootstrap run showed the last replicate's).
TEST_F(DataTest, MissingShareIsThatOfTheMatrixAsRead) {
  HKYData data;
  FillFromColumns(data, {"AAAN", "AC-G", "NNNN", "ACGT"});
  data.Summarize();
  data.Compress();
  data.FindConstantPatterns();
  EXPECT_DOUBLE_EQ(data.MissingCellProportion(), 6.0 / 16);
  data.SaveWeights();
  for (int32_t seed : {1, 2, 3}) {
    random.SetSeed(seed);
    data.ResampleWeights(random);
    EXPECT_DOUBLE_EQ(data.MissingCellProportion(), 6.0 / 16) << seed;
  }
}

TEST_F(Resampling, EachDrawGoesToTheFirstPatternWhoseCumulativeShareReachesIt) {
  // Weights with zeros among them give runs of equal cumulative values: the first pattern of
  // such a run is never chosen, only the one that ends it.
  data.SaveWeights();
  Replicate(3);
  ASSERT_NE(std::find(data.Counts().begin(), data.Counts().end(), 0), data.Counts().end());
  data.SaveWeights();
  const std::vector<int> from = data.Counts();

  random.SetSeed(2024);
  std::vector<int> expected(from.size(), 0);
  for (int draw = 0; draw < data.TotalNChar(); ++draw) {
    const double u = random.Uniform();
    double cumulative = 0;
    size_t j = 0;
    for (; j < from.size(); ++j)
      if (u <= (cumulative += static_cast<double>(from[j]) / data.TotalNChar())) break;
    ++expected[std::min(j, from.size() - 1)];
  }
  EXPECT_EQ(Replicate(2024), expected);
  for (size_t j = 0; j < from.size(); ++j)
    if (from[j] == 0) {
      EXPECT_EQ(expected[j], 0) << j;
    }
}

}  // namespace
