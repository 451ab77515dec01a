#pragma once
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/MessageLog.h"
#include "data/DataMatrix.h"
#include "util/RandomSource.h"

// Fills `data` from column strings (one character per taxon, all of equal length); taxa are
// labelled t1, t2, ...
inline void FillFromColumns(DataMatrix& data, const std::vector<std::string>& columns) {
  const int taxa = columns.empty() ? 0 : static_cast<int>(columns[0].size());
  data.NewMatrix(taxa, static_cast<int>(columns.size()));
  for (int i = 0; i < taxa; ++i) data.SetTaxonLabel(i, "t" + std::to_string(i + 1));
  for (int j = 0; j < static_cast<int>(columns.size()); ++j)
    for (int i = 0; i < taxa; ++i) data.SetDatum(i, j, data.CharToDatum(columns[j][i]));
}

// Fills `data` from row strings, one per taxon.
inline void FillFromRows(DataMatrix& data, const std::vector<std::string>& rows) {
  const int sites = rows.empty() ? 0 : static_cast<int>(rows[0].size());
  data.NewMatrix(static_cast<int>(rows.size()), sites);
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    data.SetTaxonLabel(i, "t" + std::to_string(i + 1));
    for (int j = 0; j < sites; ++j) data.SetDatum(i, j, data.CharToDatum(rows[i][j]));
  }
}

// A column (pattern) as letters, taxon 0 first.
inline std::string ColumnText(const DataMatrix& data, int column) {
  std::string text;
  for (int i = 0; i < data.NTax(); ++i) text.push_back(data.DatumToChar(data.Datum(i, column)));
  return text;
}

inline std::vector<std::string> AllColumns(const DataMatrix& data) {
  std::vector<std::string> columns;
  for (int j = 0; j < data.NChar(); ++j) columns.push_back(ColumnText(data, j));
  return columns;
}

// A seeded random stream for resampling, and the console captured.
class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageLog::Instance().CloseLogFile();
    MessageLog::Instance().SetConsole(&console);
    random.SetSeed(1);
  }
  void TearDown() override { MessageLog::Instance().SetConsole(nullptr); }

  std::ostringstream console;
  RandomSource random;
};
