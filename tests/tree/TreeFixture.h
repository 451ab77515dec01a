#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "data/HKYData.h"
#include "tree/Bipartition.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

// A data matrix with the given taxon labels and one column of A: enough for trees, which
// read the number of taxa, the labels and the tip strings.
inline std::unique_ptr<HKYData> MakeTaxa(const std::vector<std::string>& labels) {
  auto data = std::make_unique<HKYData>();
  const int n = static_cast<int>(labels.size());
  data->NewMatrix(n, 1);
  for (int i = 0; i < n; ++i) {
    data->SetTaxonLabel(i, labels[static_cast<size_t>(i)]);
    data->SetDatum(i, 0, 1);
  }
  data->MakeTipStrings();
  return data;
}

inline std::unique_ptr<HKYData> MakeTaxa(int n) {
  std::vector<std::string> labels;
  for (int i = 1; i <= n; ++i) labels.push_back("t" + std::to_string(i));
  return MakeTaxa(labels);
}

// Resets every process-wide value a tree reads; SetTaxa sizes the bipartitions for n taxa.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TreeSettings::Instance().Reset();
    RandomSource::Instance().SetSeed(12345);
    Bipartition::SetSizes(5);
  }
  const HKYData& SetTaxa(int n) {
    Bipartition::SetSizes(n);
    data = MakeTaxa(n);
    return *data;
  }
  std::unique_ptr<HKYData> data;
};
