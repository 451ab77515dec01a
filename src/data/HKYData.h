#pragma once
#include <array>
#include <vector>

#include "data/DNAData.h"

// The data of a run: nucleotides plus what the likelihood and the model read from them,
// the coded tip strings and the empirical base frequencies. One instance per run, owned by
// the entry point; everything else holds references to it.
class HKYData : public DNAData {
 public:
  // Tip string bytes: a base index 0..3 for a single base, kTipAllStates for all four, and
  // for two or three bases the negated count followed by their indices in increasing order.
  static constexpr signed char kTipAllStates = -4;

  // Builds one tip string per taxon from the current (compressed) matrix; calling it again
  // rebuilds them.
  void MakeTipStrings();
  // How a cell of two or three bases shares its weight among them.
  enum class AmbiguityShare {
    kEven,  // 1/k to each of its k bases
    // In proportion to the frequencies themselves, the shares and the frequencies iterated
    // to their fixed point from the even shares: the frequencies of greatest likelihood when
    // every taxon's bases are drawn from them, the way IQ-TREE counts its "+F".
    kProportional,
  };

  // Base frequencies A, C, G, T over all taxa and patterns, weighted by Count(p); an
  // ambiguity spreads the weight over its bases as `share` says, missing cells (all four
  // bases) count for nothing. All four are 0.25 when no cell holds a base.
  void CalcEmpiricalFreqs(AmbiguityShare share = AmbiguityShare::kEven);

  // Taxon index from 0; valid after MakeTipStrings. NChar() bytes plus 2 for every two-base
  // and 3 for every three-base code, read pattern by pattern.
  const std::vector<signed char>& TipString(int taxon) const { return tipStrings[taxon]; }
  // Valid after CalcEmpiricalFreqs.
  const std::array<double, 4>& EmpiricalFreqs() const { return empiricalFreqs; }

 private:
  std::vector<std::vector<signed char>> tipStrings;
  std::array<double, 4> empiricalFreqs = {0.0, 0.0, 0.0, 0.0};
};
