#pragma once
#include <iosfwd>
#include <string>
#include <vector>

class RandomSource;

// The aligned characters of a run: one row per taxon, one column per site and a weight per
// column. Once compressed, a column and a weighted site pattern are the same thing, constant
// patterns first (columns 0..LastConstant()), and every later computation loops over
// patterns and multiplies by Count(p).
//
// Indices: taxa are 0..NTax()-1 here (taxon number t of trees and output files is index
// t - 1), patterns 0..NChar()-1. Cells hold 4-bit state codes: A 1, C 2, G 4, T 8, an
// ambiguity the union of its bases, 15 for missing or gap, 255 for a cell never written.
//
// Abstract: the character coding belongs to the data type (DNAData). Not copyable.
class DataMatrix {
 public:
  // The three classes of Summarize; a column classed kNeither is in none of the totals.
  enum class ColumnClass { kConstant, kInformative, kAutapomorphic, kNeither };

  static constexpr int kMaxLabelLength = 78;
  static constexpr unsigned char kUnwritten = 255;
  static constexpr unsigned char kMissing = 15;

  virtual ~DataMatrix() = default;
  DataMatrix(const DataMatrix&) = delete;
  DataMatrix& operator=(const DataMatrix&) = delete;

  // The character coding, in the order of the data type's operations.
  // A 0, C 1, G 2, T 3 (either case), 15 for anything else.
  virtual int CharToBaseIndex(char c) const = 0;
  // The state code of a data-file character; raises ErrorException for a character outside
  // the coding table.
  virtual unsigned char CharToDatum(char c) const = 0;
  // The state code of a data-file character, 0 for a character outside the coding table (the
  // readers check every character without raising).
  virtual unsigned char StateCode(char c) const = 0;
  // The letter of a state code ('?' for missing); other values come back unchanged.
  virtual char DatumToChar(unsigned char datum) const = 0;
  virtual bool TypeFlag() const = 0;
  virtual int MaxStateIndex() const = 0;
  virtual double CharacterValue(int column) const;
  // The column's numStates, 0 outside the matrix (DNAData answers 4 for every column).
  virtual int NumStates(int column) const;

  // Empties the matrix and makes an nTax x nChar one: labels unset, cells kUnwritten,
  // weights and numStates 1, origPos the identity. When either count is below 1 the matrix
  // is left empty (0 x 0). A caller reading a file checks first that the file can hold it.
  void NewMatrix(int nTax, int nChar);
  void SetTaxonLabel(int taxon, const std::string& text);
  // Writes outside the matrix are ignored; reads outside it give kUnwritten.
  void SetDatum(int taxon, int column, unsigned char datum);
  unsigned char Datum(int taxon, int column) const;

  // Sets the column's numStates and returns its class. Codes are grouped by overlap with a
  // running reference in sorted order, so an ambiguity overlapping a base joins its group.
  ColumnClass ClassifyColumn(int column);
  // Classifies every column and totals the weights of each class.
  void Summarize();
  // Sorts the columns (constant ones first, then by the codes of taxon 0, 1, ...), merges
  // identical ones into weighted patterns and drops the entirely missing pattern (its sites
  // leave TotalNChar()) and any of weight 0. Call after Summarize (the sort reads
  // numStates); not for data read in compressed form.
  void Compress();
  // Finds the leading run of constant patterns and their shared states.
  void FindConstantPatterns();
  // Writes the compressed copy to dataPath + ".comp" (plain layout with weights and state
  // counts); when that cannot be created and an output prefix is given, to the same file name
  // in the prefix's folder. Raises ErrorException when no copy can be created; returns false
  // when one could not be written completely (after a message on standard error) or when a
  // label would not read back from the plain layout (after a note: the run needs no copy).
  bool SaveCompressed(const std::string& dataPath, const std::string& outputPrefix = "") const;
  // The first taxon whose label the plain layout cannot hold (white space runs, brackets), or
  // -1 when every label fits.
  int FirstLabelUnfitForPlainLayout() const;
  // Keeps the current weights as the originals that ResampleWeights draws from.
  void SaveWeights();
  // The saved originals in place again (nothing when none were saved).
  void RestoreWeights();
  // A bootstrap replicate: TotalNChar() draws from the original weights, so the weights
  // sum to TotalNChar() again; patterns may get weight 0. Call SaveWeights first.
  void ResampleWeights(RandomSource& random);
  // The Nexus translate table that starts tree files: taxon numbers from 1, labels with
  // spaces as underscores, quoted as TreeLabel quotes them.
  void WriteTranslateTable(std::ostream& out) const;
  // A label as Newick and Nexus text must hold it: as it is when it is a plain word that is
  // not a number; otherwise in single quotes, a quote inside doubled ('it''s'). Punctuation
  // of the tree text would cut an unquoted label, and a number would be read as the taxon
  // of that number.
  static std::string TreeLabel(const std::string& label);

  int NTax() const { return nTax; }
  int NChar() const { return nChar; }
  int TotalNChar() const { return totalNChar; }
  int OrigNChar() const { return origNChar; }
  bool Dense() const { return dense; }
  // Empty when the taxon is outside the matrix or its label was never set.
  const std::string& TaxonLabel(int taxon) const;
  int Count(int pattern) const { return count[pattern]; }
  const std::vector<int>& Counts() const { return count; }
  // Valid after SaveWeights.
  int OrigCount(int pattern) const { return origCount[pattern]; }
  // The pattern an input column was merged into, -1 when it was dropped as missing.
  int OrigPos(int inputColumn) const { return origPos[inputColumn]; }
  // The field behind NumStates: 0 for an entirely missing column, 1 for a constant one.
  int PatternNumStates(int pattern) const { return numStates[pattern]; }
  int NConstant() const { return nConstant; }
  int NInformative() const { return nInformative; }
  int NAutapomorphic() const { return nAutapomorphic; }
  // The share of the matrix's cells that are gaps or missing data: the columns as read
  // (whatever weights a bootstrap replicate has drawn), the entirely missing ones included.
  double MissingCellProportion() const;
  // The largest admissible proportion of invariable sites; 0 before Summarize.
  double ConstantProportion() const;
  // Valid after FindConstantPatterns: patterns 0..LastConstant() are constant, -1 for none.
  int LastConstant() const { return lastConstant; }
  // The AND of the codes of all taxa in constant pattern p (0 when the codes only overlap
  // pairwise, as in M R S).
  int ConstantStates(int pattern) const { return constantStates[pattern]; }
  int MaxNumStates() const { return maxNumStates; }
  const std::string& DatatypeName() const { return datatypeName; }

 protected:
  DataMatrix(int maxStates, const char* typeName)
      : maxNumStates(maxStates), datatypeName(typeName) {}

  // Row `taxon`, NChar() bytes.
  const unsigned char* Row(int taxon) const {
    return matrix.data() + static_cast<size_t>(taxon) * nChar;
  }

 private:
  friend bool ReadDataFile(const std::string& path, DataMatrix& data);

  int nTax = 0;
  int nChar = 0;
  int totalNChar = 0;
  int origNChar = 0;
  bool dense = false;
  std::vector<unsigned char> matrix;  // row-major: cell (i, j) at i * nChar + j
  std::vector<int> count;
  std::vector<int> origCount;
  bool weightsSaved = false;       // origCount holds the weights to resample from
  std::vector<double> cumulative;  // ResampleWeights' distribution, kept to reuse its memory
  std::vector<int> origPos;
  std::vector<std::string> taxonLabels;  // empty string: not set
  std::vector<int> numStates;
  int nConstant = 0;
  int nInformative = 0;
  int nAutapomorphic = 0;
  int lastConstant = -1;
  std::vector<int> constantStates;
  int maxNumStates;
  std::string datatypeName;
};
