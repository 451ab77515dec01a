// What the likelihood and the model read from the data: tip strings, base frequencies, labels.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <vector>

#include "DataTestSupport.h"
#include "data/HKYData.h"

namespace {

using Tip = std::vector<signed char>;

TEST(HKYData, TipStringsCodeSingleBasesAmbiguitiesAndMissing) {
  HKYData data;
  FillFromRows(data, {"ACGTN", "RYVH-", "MKSW?", "DBaut"});
  data.MakeTipStrings();
  EXPECT_EQ(data.TipString(0), (Tip{0, 1, 2, 3, -4}));
  EXPECT_EQ(data.TipString(1), (Tip{-2, 0, 2, -2, 1, 3, -3, 0, 1, 2, -3, 0, 1, 3, -4}));
  EXPECT_EQ(data.TipString(2), (Tip{-2, 0, 1, -2, 2, 3, -2, 1, 2, -2, 0, 3, -4}));
  EXPECT_EQ(data.TipString(3), (Tip{-3, 0, 2, 3, -3, 1, 2, 3, 0, 3, 3}));
  // Rebuilding gives the same strings instead of appending a second set.
  data.MakeTipStrings();
  EXPECT_EQ(data.TipString(0), (Tip{0, 1, 2, 3, -4}));
}

TEST(HKYData, EmpiricalFrequenciesSplitAmbiguitiesAndIgnoreMissing) {
  HKYData data;
  // A: 1 + 1/2 (R) + 1/3 (V); C: 1 + 1/3 (V); G: 1/2 (R) + 1/3 (V); T: none. The total is the
  // 4 cells that hold a base: N and '-' count for nothing.
  FillFromRows(data, {"ACN", "RV-"});
  data.CalcEmpiricalFreqs();
  const double a = 1 + 0.5 + 1.0 / 3, c = 1 + 1.0 / 3, g = 0.5 + 1.0 / 3;
  EXPECT_DOUBLE_EQ(data.EmpiricalFreqs()[0], a / 4);
  EXPECT_DOUBLE_EQ(data.EmpiricalFreqs()[1], c / 4);
  EXPECT_DOUBLE_EQ(data.EmpiricalFreqs()[2], g / 4);
  EXPECT_DOUBLE_EQ(data.EmpiricalFreqs()[3], 0.0);
}

TEST(HKYData, EmpiricalFrequenciesWeighPatternsByTheirCounts) {
  // The same sites before and after merging must give the same frequencies.
  HKYData sites, patterns;
  const std::vector<std::string> rows = {"AACAGTT", "AAGAGTA", "AACRGTC"};
  FillFromRows(sites, rows);
  FillFromRows(patterns, rows);
  patterns.Summarize();
  patterns.Compress();
  ASSERT_LT(patterns.NChar(), sites.NChar());
  sites.CalcEmpiricalFreqs();
  patterns.CalcEmpiricalFreqs();
  for (int b = 0; b < 4; ++b)
    EXPECT_DOUBLE_EQ(patterns.EmpiricalFreqs()[b], sites.EmpiricalFreqs()[b]);
}

TEST(HKYData, NoBaseAtAllGivesEqualFrequencies) {
  HKYData data;
  FillFromRows(data, {"NN", "?-"});
  data.CalcEmpiricalFreqs();
  for (int b = 0; b < 4; ++b) EXPECT_EQ(data.EmpiricalFreqs()[b], 0.25);
}

TEST(HKYData, TranslateTableUsesUnderscoresAndEndsWithSemicolon) {
  HKYData data;
  FillFromRows(data, {"A", "C", "G"});
  data.SetTaxonLabel(0, "Homo sapiens");
  data.SetTaxonLabel(2, "a  b");
  std::ostringstream out;
  data.WriteTranslateTable(out);
  EXPECT_EQ(
      out.str(), "#NEXUS\n\nbegin trees;\ntranslate\n  1  Homo_sapiens,\n  2  t2,\n  3  a__b;\n");
}

TEST(HKYData, CellsAndLabelsOutsideTheMatrixAreHarmless) {
  HKYData data;
  FillFromRows(data, {"AC", "GT"});
  data.SetDatum(2, 0, 1);
  data.SetDatum(0, 2, 1);
  data.SetDatum(-1, 0, 1);
  data.SetTaxonLabel(5, "x");
  EXPECT_EQ(data.Datum(2, 0), DataMatrix::kUnwritten);
  EXPECT_EQ(data.Datum(0, -1), DataMatrix::kUnwritten);
  EXPECT_EQ(data.TaxonLabel(-1), "");
  EXPECT_EQ(data.TaxonLabel(2), "");
  EXPECT_EQ(data.NumStates(5), 4);
  EXPECT_EQ(data.DataMatrix::NumStates(5), 0);
  // A new matrix starts unwritten, unlabelled, with unit weights.
  data.NewMatrix(2, 3);
  EXPECT_EQ(data.Datum(1, 2), DataMatrix::kUnwritten);
  EXPECT_EQ(data.TaxonLabel(0), "");
  EXPECT_EQ(data.Count(2), 1);
  EXPECT_EQ(data.TotalNChar(), 3);
  data.NewMatrix(0, 0);
  EXPECT_EQ(data.NTax(), 0);
  EXPECT_EQ(data.NChar(), 0);
}


// IQ-TREE 2's "+F" of small alignments with ambiguity codes, gaps and N, as printed (four
// significant digits) by `iqtree2 -s X.phy -st DNA -te T -m F81+F -T 1` with the rows below and
// T = ((t1,t2),(t3,t4)); (the tree does not enter the counts).
struct ProportionalCase {
  const char* name;
  std::vector<std::string> rows;
  std::array<double, 4> iqtree;
};
class ProportionalShare : public ::testing::TestWithParam<ProportionalCase> {};
TEST_P(ProportionalShare, CountsAmbiguitiesAsIqTreeDoes) {
  HKYData data;
  FillFromRows(data, GetParam().rows);
  data.CalcEmpiricalFreqs(HKYData::AmbiguityShare::kProportional);
  const std::array<double, 4> f = data.EmpiricalFreqs();
  for (int b = 0; b < 4; ++b) EXPECT_NEAR(f[b], GetParam().iqtree[static_cast<size_t>(b)], 6e-5) << b;
  // The fixed point: shared in proportion to themselves, the frequencies come back unchanged,
  // and they still sum to 1.
  EXPECT_NEAR(f[0] + f[1] + f[2] + f[3], 1.0, 1e-14);
  HKYData even;
  FillFromRows(even, GetParam().rows);
  even.CalcEmpiricalFreqs();
  double evenDistance = 0.0;
  for (int b = 0; b < 4; ++b) evenDistance = std::max(evenDistance, std::fabs(even.EmpiricalFreqs()[b] - f[b]));
  EXPECT_GT(evenDistance, 0.01);  // the fixtures tell the two ways apart
}
INSTANTIATE_TEST_SUITE_P(IqTree, ProportionalShare,
    ::testing::Values(
        ProportionalCase{"gapsAndN",
            {"AAAAAAAAAAAA", "CCCCCCCCC-NN", "GGGGTTTTTTTT", "RRRRMMMMMMMM"},
            {0.4504, 0.2660, 0.1058, 0.1778}},
        ProportionalCase{"threeBaseCode",
            {"AAAAAAAAAAAA", "CCCCCCCCCCCC", "GGGGTTTTTTTT", "RRRRMMMMBBBB"},
            {0.3553, 0.3334, 0.1198, 0.1914}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(HKYData, ProportionalShareOfOnlyAmbiguousBasesAndOfNothing) {
  // G is held by nothing but R, whose every share goes to A in the end: G tends to 0.
  HKYData onlyAmbiguous;
  FillFromRows(onlyAmbiguous, {"AAR", "ACR"});
  onlyAmbiguous.CalcEmpiricalFreqs(HKYData::AmbiguityShare::kProportional);
  EXPECT_NEAR(onlyAmbiguous.EmpiricalFreqs()[0], 5.0 / 6, 1e-12);
  EXPECT_NEAR(onlyAmbiguous.EmpiricalFreqs()[1], 1.0 / 6, 1e-12);
  EXPECT_NEAR(onlyAmbiguous.EmpiricalFreqs()[2], 0.0, 1e-12);
  HKYData missing;
  FillFromRows(missing, {"NN", "?-"});
  missing.CalcEmpiricalFreqs(HKYData::AmbiguityShare::kProportional);
  for (int b = 0; b < 4; ++b) EXPECT_EQ(missing.EmpiricalFreqs()[b], 0.25);
}

}  // namespace
