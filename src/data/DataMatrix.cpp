#include "data/DataMatrix.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <numeric>
#include <ostream>
#include <sstream>

#include "base/DurableWrite.h"
#include "base/ErrorException.h"
#include "base/MessageLog.h"
#include "util/RandomSource.h"

double DataMatrix::CharacterValue(int) const { return 0.0; }

int DataMatrix::NumStates(int column) const {
  return (column >= 0 && column < nChar) ? numStates[column] : 0;
}

void DataMatrix::NewMatrix(int taxa, int sites) {
  // A matrix without rows or without columns holds nothing; keeping both counts at 0 then
  // means no loop elsewhere can index an array that was never made.
  if (taxa <= 0 || sites <= 0) taxa = sites = 0;
  matrix.assign(static_cast<size_t>(taxa) * sites, kUnwritten);
  count.assign(sites, 1);
  numStates.assign(sites, 1);
  origPos.resize(sites);
  std::iota(origPos.begin(), origPos.end(), 0);
  origCount.clear();
  weightsSaved = false;
  taxonLabels.assign(taxa, std::string());
  constantStates.clear();
  nTax = taxa;
  nChar = totalNChar = origNChar = sites;
  dense = false;
  nConstant = nInformative = nAutapomorphic = 0;
  lastConstant = -1;
}

void DataMatrix::SetTaxonLabel(int taxon, const std::string& text) {
  if (taxon >= 0 && taxon < nTax) taxonLabels[taxon] = text;
}

const std::string& DataMatrix::TaxonLabel(int taxon) const {
  static const std::string kNoLabel;
  return (taxon >= 0 && taxon < nTax) ? taxonLabels[taxon] : kNoLabel;
}

void DataMatrix::SetDatum(int taxon, int column, unsigned char datum) {
  if (taxon >= 0 && taxon < nTax && column >= 0 && column < nChar)
    matrix[static_cast<size_t>(taxon) * nChar + column] = datum;
}

unsigned char DataMatrix::Datum(int taxon, int column) const {
  if (taxon >= 0 && taxon < nTax && column >= 0 && column < nChar)
    return matrix[static_cast<size_t>(taxon) * nChar + column];
  return kUnwritten;
}

double DataMatrix::ConstantProportion() const {
  const int classified = nConstant + nInformative + nAutapomorphic;
  return classified > 0 ? static_cast<double>(nConstant) / classified : 0.0;
}

DataMatrix::ColumnClass DataMatrix::ClassifyColumn(int column) {
  // Walking the codes in ascending order is the same as sorting the column; a histogram
  // does it without a copy.
  std::array<int, 256> taxaWithCode = {};
  for (int i = 0; i < nTax; ++i) ++taxaWithCode[Row(i)[column]];

  int first = 0;
  while (first < 256 && taxaWithCode[first] == 0) ++first;
  if (first == 256) {  // no taxa
    numStates[column] = 0;
    return ColumnClass::kConstant;
  }
  // The reference moves only to a larger code, so every copy of the lowest code is met
  // while it is still the reference: its multiplicity is simply its number of taxa.
  const int firstMultiplicity = taxaWithCode[first];
  int reference = first, groups = 1;
  bool allMissing = first == kMissing;
  for (int code = first + 1; code < 256; ++code) {
    if (taxaWithCode[code] == 0) continue;
    allMissing = false;
    if ((code & reference) == 0) {  // no base in common: a new group
      reference = code;
      ++groups;
    }
  }
  numStates[column] = allMissing ? 0 : groups;

  if (groups == 1) return ColumnClass::kConstant;
  if (groups == 2) {
    if (firstMultiplicity == 1 || firstMultiplicity == nTax - 1) return ColumnClass::kAutapomorphic;
    return nTax > 2 ? ColumnClass::kInformative : ColumnClass::kNeither;
  }
  return groups < nTax ? ColumnClass::kInformative : ColumnClass::kNeither;
}

void DataMatrix::Summarize() {
  nConstant = nInformative = nAutapomorphic = 0;
  for (int j = 0; j < nChar; ++j) {
    switch (ClassifyColumn(j)) {
      case ColumnClass::kConstant:
        nConstant += count[j];
        break;
      case ColumnClass::kInformative:
        nInformative += count[j];
        break;
      case ColumnClass::kAutapomorphic:
        nAutapomorphic += count[j];
        break;
      case ColumnClass::kNeither:
        break;
    }
  }
}

void DataMatrix::Compress() {
  if (nTax == 0 || nChar == 0) return;
  // Columns are compared many times during the sort, so each is first made contiguous.
  std::vector<unsigned char> columns(matrix.size());
  for (int i = 0; i < nTax; ++i)
    for (int j = 0; j < nChar; ++j) columns[static_cast<size_t>(j) * nTax + i] = Row(i)[j];
  auto column = [&](int j) { return columns.data() + static_cast<size_t>(j) * nTax; };
  auto sameColumn = [&](int a, int b) { return std::memcmp(column(a), column(b), nTax) == 0; };

  std::vector<int> order(nChar);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    const bool aConstant = numStates[a] == 1, bConstant = numStates[b] == 1;
    if (aConstant != bConstant) return aConstant;
    return std::memcmp(column(a), column(b), nTax) < 0;  // unsigned bytes, first difference decides
  });

  // Each run of identical columns becomes one pattern that carries the run's total weight.
  std::vector<int> patternOf(nChar);  // input column -> pattern
  std::vector<int> firstColumn, weight;
  for (int k = 0; k < nChar; ++k) {
    const int j = order[k];
    if (k == 0 || !sameColumn(j, order[k - 1])) {
      firstColumn.push_back(j);
      weight.push_back(0);
    }
    patternOf[j] = static_cast<int>(firstColumn.size()) - 1;
    weight.back() += count[j];
  }

  // Entirely missing columns sort last and were merged into one; they say nothing about the
  // tree, so that pattern is dropped and no longer counts as input. A pattern of weight 0
  // stands for no site and goes too.
  const int merged = static_cast<int>(firstColumn.size());
  if (numStates[firstColumn.back()] == 0) {
    totalNChar -= weight.back();
    weight.back() = 0;
  }
  std::vector<int> keptIndex(merged, -1);
  int kept = 0;
  for (int p = 0; p < merged; ++p)
    if (weight[p] != 0) keptIndex[p] = kept++;

  std::vector<unsigned char> packed(static_cast<size_t>(nTax) * kept);
  std::vector<int> packedWeight(kept), packedStates(kept);
  for (int p = 0; p < merged; ++p) {
    const int to = keptIndex[p];
    if (to < 0) continue;
    const unsigned char* source = column(firstColumn[p]);
    for (int i = 0; i < nTax; ++i) packed[static_cast<size_t>(i) * kept + to] = source[i];
    packedWeight[to] = weight[p];
    packedStates[to] = numStates[firstColumn[p]];
  }
  for (int& position : origPos)
    if (position >= 0) position = keptIndex[patternOf[position]];

  matrix.swap(packed);
  count.swap(packedWeight);
  numStates.swap(packedStates);
  nChar = kept;
  origCount.clear();
  weightsSaved = false;
  constantStates.clear();
  lastConstant = -1;
}

void DataMatrix::FindConstantPatterns() {
  lastConstant = -1;
  while (lastConstant + 1 < nChar && numStates[lastConstant + 1] == 1) ++lastConstant;
  constantStates.assign(lastConstant + 1, kMissing);
  for (int p = 0; p <= lastConstant; ++p)
    for (int i = 0; i < nTax; ++i) constantStates[p] &= Row(i)[p];
  origCount.resize(nChar, 0);
}

namespace {

// The plain layout has no quoting: its readers end a label at white space (or at two spaces
// or a tab) and take '[' or ']' for a comment, so such a label would not read back as itself.
bool ReadsBackFromPlainLayout(const std::string& label) {
  return !label.empty() && label.find_first_of("[]\t\n\r") == std::string::npos &&
         label.find("  ") == std::string::npos && label.front() != ' ' && label.back() != ' ';
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int DataMatrix::FirstLabelUnfitForPlainLayout() const {
  for (int i = 0; i < nTax; ++i)
    if (!ReadsBackFromPlainLayout(taxonLabels[i])) return i;
  return -1;
}

bool DataMatrix::SaveCompressed(const std::string& dataPath, const std::string& outputPrefix) const {
  const int unfit = FirstLabelUnfitForPlainLayout();
  if (unfit >= 0) {
    MessageLog::Print("The compressed copy of the data is not written: the label \"%s\" would "
                      "not read back from its plain layout.",
        taxonLabels[unfit].c_str());
    return false;
  }

  std::ostringstream out;
  std::string line;
  out << nTax << "  " << nChar << '\n';
  for (int i = 0; i < nTax; ++i) {
    line.assign(taxonLabels[i]).append("  ");
    for (int p = 0; p < nChar; ++p) line.push_back(DatumToChar(Row(i)[p]));
    out << line << '\n';
  }
  for (int p = 0; p < nChar; ++p) out << count[p] << ' ';
  out << '\n';
  for (int p = 0; p < nChar; ++p) out << NumStates(p) << ' ';
  out << '\n';

  std::string name = dataPath + ".comp";
  MessageLog::Print("Opening file \"%s\" for saving...", name.c_str());
  // A durable write, so that a failure never leaves a truncated copy that a later run would
  // read as valid data, through a temporary of this process's own: other runs on the same
  // data file write the same copy at the same time.
  WriteFailure failure;
  bool written = WriteDurablyBesideOthers(name, out.str(), failure);
  // A data file in a folder the run may not write to (a shared, read-only collection) is
  // still analysed: its copy goes beside the output files instead.
  const std::string besideOutput = FolderOf(outputPrefix) + FileNameOf(name);
  if (!written && failure.step == WriteFailure::kCreate && !outputPrefix.empty() &&
      besideOutput != name) {
    MessageLog::Print("Could not create \"%s\" (%s); saving the compressed copy beside the "
                      "output files instead.",
        name.c_str(), std::strerror(failure.error));
    name = besideOutput;
    MessageLog::Print("Opening file \"%s\" for saving...", name.c_str());
    written = WriteDurablyBesideOthers(name, out.str(), failure);
  }
  if (!written) {
    if (failure.step == WriteFailure::kCreate)
      throw ErrorException("Error: could not open file \"%s\"", name.c_str());
    std::cerr << "\nError saving data to file '" << name << "':  disk full?" << std::endl;
    return false;
  }
  return true;
}

void DataMatrix::SaveWeights() {
  origCount = count;
  weightsSaved = true;
}

void DataMatrix::RestoreWeights() {
  if (weightsSaved) count = origCount;
}

void DataMatrix::ResampleWeights(RandomSource& random) {
  if (!weightsSaved) SaveWeights();
  if (nChar == 0 || totalNChar <= 0) return;
  cumulative.resize(nChar);
  double sum = 0.0;
  for (int p = 0; p < nChar; ++p)
    cumulative[p] = sum += static_cast<double>(origCount[p]) / totalNChar;
  std::fill(count.begin(), count.end(), 0);
  for (int draw = 0; draw < totalNChar; ++draw) {
    const double u = random.Uniform();
    // The first pattern with u <= its cumulative value: cumulative values never decrease, so
    // a binary search finds the same one a scan from pattern 0 would. A u above the last
    // value (only by rounding) goes to the last pattern.
    const auto at = std::lower_bound(cumulative.begin(), cumulative.end(), u);
    ++count[at == cumulative.end() ? nChar - 1 : static_cast<int>(at - cumulative.begin())];
  }
}

void DataMatrix::WriteTranslateTable(std::ostream& out) const {
  out << "#NEXUS\n\nbegin trees;\ntranslate\n";
  for (int i = 0; i < nTax; ++i) {
    std::string label = taxonLabels[i];
    std::replace(label.begin(), label.end(), ' ', '_');
    out << "  " << i + 1 << "  " << TreeLabel(label) << (i + 1 < nTax ? ",\n" : ";\n");
  }
}

std::string DataMatrix::TreeLabel(const std::string& label) {
  bool plain = !label.empty();
  bool number = true;  // digits, signs, points and exponents only
  for (const char c : label) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 127 || std::strchr("()[]{}':;,\"=", c) != nullptr) plain = false;
    if (!std::strchr("0123456789+-.eE", c)) number = false;
  }
  if (plain && !number) return label;
  std::string quoted = "'";
  for (const char c : label) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

double DataMatrix::MissingCellProportion() const {
  // The matrix as read: a bootstrap replicate's resampled weights are not the data, and the
  // columns missing in every taxon, dropped from the patterns, are part of it.
  const std::vector<int>& weights = weightsSaved ? origCount : count;
  double missing = 0.0, columns = 0.0;
  for (int p = 0; p < nChar; ++p) {
    int inColumn = 0;
    for (int t = 0; t < nTax; ++t)
      if (Row(t)[p] == kMissing) ++inColumn;
    missing += static_cast<double>(inColumn) * weights[p];
    columns += weights[p];
  }
  // A compressed file read back holds no dropped columns (and fewer columns than sites).
  const double dropped = std::max(0, origNChar - totalNChar);
  missing += dropped * nTax;
  const double cells = (columns + dropped) * nTax;
  return cells > 0 ? missing / cells : 0.0;
}
