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
// sets them); every comparison masks the last word with LastWordMask().
//
// Each set knows its number of taxa, fixed when it is made; the operations on two or three
// sets take sets of the same number.
class Bipartition {
 public:
  static constexpr int blockBits = 32;
  static constexpr uint32_t highBit = 0x80000000u;
  static constexpr uint32_t allBits = 0xFFFFFFFFu;

  // A set of no taxa, which only an assignment makes useful (a tree node's, before its tree
  // sizes it).
  Bipartition() = default;
  // The empty set of taxa 1..nTaxa, nTaxa >= 1.
  explicit Bipartition(int nTaxa);

  int NTax() const { return nTax; }
  // The bits of taxa in the last word.
  uint32_t LastWordMask() const { return lastWordMask; }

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
  // A set of nTaxa taxa: every '*' at position i (from 0) puts taxon i + 1 into it; other
  // characters are ignored, as are positions past nTaxa. The result is standardized.
  static Bipartition FromString(const std::string& text, int nTaxa);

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
  // The mask that applies to word i of this set's n words.
  uint32_t MaskOf(size_t i, size_t n) const { return i + 1 == n ? lastWordMask : allBits; }

  std::vector<uint32_t> words;
  int nTax = 0;
  uint32_t lastWordMask = allBits;
};
