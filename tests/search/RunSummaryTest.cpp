#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/ModelSpecification.h"
#include "search/RunSummary.h"

namespace {

// IQ-TREE's own report of its ML tree, branch lengths and model optimised, under seven models
// on two alignments (tests/data_files/README.md has the command): the same model from our five
// settings must get IQ-TREE's name and free parameters, and its score the same criteria.
TEST(RunSummary, NamesCountsAndCriteriaAgreeWithIqtree) {
  std::ifstream in(TEST_DATA_DIR "/peers/reference/criteria.tsv");
  ASSERT_TRUE(in) << "criteria.tsv missing";
  std::string line;
  std::getline(in, line);  // header
  int rows = 0;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string dataset, model, ratematrix, frequencies, ratehet, invariant;
    int categories = 0, taxa = 0, sites = 0, free = 0;
    double lnL = 0, aic = 0, aicc = 0, bic = 0;
    row >> dataset >> model >> ratematrix >> frequencies >> ratehet >> categories >> invariant >>
        taxa >> sites >> lnL >> free >> aic >> aicc >> bic;
    ASSERT_TRUE(row) << line;
    SCOPED_TRACE(dataset + " " + model);
    const ModelSpecification modelSpec =
        ModelSpecification::FromSettings(frequencies, ratematrix, invariant, ratehet, categories);
    EXPECT_EQ(ModelName(modelSpec), model);
    EXPECT_EQ(FreeParameters(modelSpec, taxa), free);
    double ourAic, ourAicc, ourBic;
    InformationCriteria(lnL, free, sites, ourAic, ourAicc, ourBic);
    // lnL and the criteria are printed with four decimals: -2 lnL carries up to 1e-4 of the
    // rounding, the printed criterion another 5e-5.
    EXPECT_NEAR(ourAic, aic, 1.5e-4);
    EXPECT_NEAR(ourAicc, aicc, 1.5e-4);
    EXPECT_NEAR(ourBic, bic, 1.5e-4);
    ++rows;
  }
  EXPECT_EQ(rows, 14);
}

TEST(RunSummary, FixedValuesAreNotFreeParameters) {
  const ModelSpecification modelSpec =
      ModelSpecification::FromSettings("fixed", "fixed", "fixed", "gammafixed", 4);
  EXPECT_EQ(FreeParameters(modelSpec, 10), 17);  // the branches alone
  EXPECT_EQ(ModelName(modelSpec), "GTR+FU+I+G4");
}

TEST(RunSummary, CorrectedCriterionNeedsMoreSitesThanParameters) {
  double aic, aicc, bic;
  InformationCriteria(-100, 9, 10, aic, aicc, bic);
  EXPECT_DOUBLE_EQ(aic, 218);
  EXPECT_TRUE(std::isinf(aicc));
}

}  // namespace
