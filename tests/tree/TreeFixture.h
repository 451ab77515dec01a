#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "data/HKYData.h"
#include "tree/Bipartition.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

// Runs a block in another working directory: diagnostic files are appended to there.
class InDirectory {
 public:
  explicit InDirectory(const std::string& path) : previous(getcwd(nullptr, 0)) {
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  ~InDirectory() {
    EXPECT_EQ(chdir(previous), 0);
    std::free(previous);
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  char* previous;
};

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
    taxaData = MakeTaxa(n);
    return *taxaData;
  }
  std::unique_ptr<HKYData> taxaData;
};
