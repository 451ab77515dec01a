#pragma once
#include <vector>

class HKYData;

// The state sets the likelihood reads for the data: per taxon one set per pattern, decoded
// once from the data's coded tip strings, and per constant pattern the states that every
// taxon shares. Each likelihood context keeps its own copy, made at set-up.
struct TipMasks {
  // Taxon t at index t (index 0 unused); missing data is 15, all four states.
  std::vector<std::vector<unsigned char>> byTaxon;
  // Patterns 0 .. LastConstant().
  std::vector<int> constantStates;

  // Decodes every taxon of `data` (its tip strings must have been made); raises
  // ErrorException for a tip string that cannot be decoded.
  void Decode(const HKYData& data);
};
