#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A set of taxa (numbered from 1) as a fixed-size bit set: the split that one branch of an
// unrooted tree makes. A split and its complement describe the same branch, so sets that are
// compared are first brought into the standard orientation, in which taxon 1 is inside.
//
// Taxon t is bit highBit >> ((t - 1) % 32) of word (t - 1) / 32, so taxon 1 is the highest
// bit of the first word. Bits after taxon n in the last word carry no meaning (complementing
// sets them); every comparison masks the last word with partialBlockMask.
//
// The sizes are process-wide: SetSizes runs once per run, as soon as the number of taxa is
// known and before any Bipartition is created. A Bipartition keeps the number of words it was
// created with; every Bipartition of one run has nBlocks words.
class Bipartition {
 public:
  static constexpr int blockBits = 32;
  static constexpr uint32_t highBit = 0x80000000u;
  static constexpr uint32_t allBits = 0xFFFFFFFFu;
  static inline int nTax = 0;
  static inline int nBlocks = 0;
  static inline uint32_t partialBlockMask = allBits;

  // nTaxa >= 1.
  static void SetSizes(int nTaxa);

  // The empty set with nBlocks words.
  Bipartition();

  void Zero();
  // All words 0, then taxon t (1..nTax).
  void SetTip(int t);
  void AddTaxon(int t);
  bool ContainsTaxon(int t) const;
  // Word-wise OR with `other`.
  void UnionWith(const Bipartition& other);
  void Complement();
  // Complements when taxon 1 is outside, so that it is inside afterwards.
  void Standardize();
  bool IsStandardized() const { return (words[0] & highBit) != 0; }
  // Taxa in the set (1..nTax); 0 when the set is empty.
  int LowestTaxon() const;
  // Lowest taxon not in the set; 0 when every taxon is in it.
  int LowestTaxonOutside() const;
  int CountTaxa() const;

  // One character per taxon 1..nTax, '*' for members and '-' for the others.
  std::string Output() const;
  // Every '*' at position i (from 0) puts taxon i + 1 into the set; other characters are
  // ignored, as are positions past nTax. The result is standardized.
  static Bipartition FromString(const std::string& text);

  // The split made when node set p is attached on the branch above node set t: the
  // complement of (t XOR p).
  static Bipartition MoveSplit(const Bipartition& t, const Bipartition& p);

  // All comparisons look only at taxa 1..nTax.
  static bool Equals(const Bipartition& a, const Bipartition& b);
  static bool ComplementEquals(const Bipartition& a, const Bipartition& b);
  // Every taxon of b is in a.
  static bool ContainsAll(const Bipartition& a, const Bipartition& b);
  // The two splits can stand in one tree: disjoint, nested, or together covering every taxon.
  static bool IsCompatible(const Bipartition& a, const Bipartition& b);
  // x and a are compatible once both are restricted to the taxa of m.
  static bool IsCompatibleWithin(const Bipartition& x, const Bipartition& a, const Bipartition& m);
  // As IsCompatibleWithin, and also true when x restricted to m is empty or all of m.
  static bool IsCompatibleWithinOrTrivial(
      const Bipartition& x, const Bipartition& a, const Bipartition& m);
  // Orders sets by their words as unsigned numbers from the first word (last word masked):
  // negative, 0 or positive.
  static int Compare(const Bipartition& a, const Bipartition& b);

  const std::vector<uint32_t>& Words() const { return words; }

 private:
  // The mask that applies to word i of a set of n words.
  static uint32_t MaskOf(size_t i, size_t n) { return i + 1 == n ? partialBlockMask : allBits; }

  std::vector<uint32_t> words;
};
