#pragma once
#include "data/DataMatrix.h"

// Nucleotide data: the IUPAC coding of bases and ambiguities as sets of A 1, C 2, G 4, T 8.
// U codes like T; N, '-' and '?' are 15 (gaps are treated as missing data).
class DNAData : public DataMatrix {
 public:
  DNAData() : DataMatrix(4, "DNA") {}

  int CharToBaseIndex(char c) const override;
  // Raises ErrorException "ERROR: Unknown character!" for anything outside the table.
  unsigned char CharToDatum(char c) const override;
  unsigned char StateCode(char c) const override;
  char DatumToChar(unsigned char datum) const override;
  bool TypeFlag() const override { return false; }
  int MaxStateIndex() const override { return 3; }
  int NumStates(int) const override { return 4; }
};
