/*
 * Checks the set of taxa that stands for a branch of a tree: how it is stored in 32-bit words, how
 * it is written and read as marks, and how two sets are compared or tested for compatibility. Most
 * tests build their sets from taxon numbers counted from 1 and compare them with results worked
 * out by hand. Sizes on both sides of a word boundary recur, because the unused bits of the last
 * word must not affect an answer.
 */
#include "tree/Bipartition.h"

#include <gtest/gtest.h>

#include <vector>
#include <string>

namespace {

Bipartition Set(int n, const std::vector<int>& taxa) {
  Bipartition b(n);
  for (int t : taxa) b.AddTaxon(t);
  return b;
}

struct SizeCase {
  int nTax;
  int nBlocks;
  uint32_t mask;
};
// googletest finds this through the argument's type, so it must stay in the same namespace as the
// struct.
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.nTax << " taxa"; }

class BipartitionSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(BipartitionSizes, BlocksAndMaskFollowTheTaxonCount) {
  const Bipartition b(GetParam().nTax);
  EXPECT_EQ(b.NTax(), GetParam().nTax);
  EXPECT_EQ(b.Words().size(), static_cast<size_t>(GetParam().nBlocks));
  EXPECT_EQ(b.LastWordMask(), GetParam().mask);
  EXPECT_EQ(b.CountTaxa(), 0);
}

// The word count is the taxon count over 32, rounded up, and the mask covers the used high bits of
// the last word. 1000 taxa fill 31 words (992) and leave 8 for the last one, hence 32 words and
// 0xFF000000.
INSTANTIATE_TEST_SUITE_P(Counts, BipartitionSizes,
    ::testing::Values(SizeCase{4, 1, 0xF0000000u}, SizeCase{31, 1, 0xFFFFFFFEu},
        SizeCase{32, 1, 0xFFFFFFFFu}, SizeCase{33, 2, 0x80000000u}, SizeCase{64, 2, 0xFFFFFFFFu},
        SizeCase{65, 3, 0x80000000u}, SizeCase{1000, 32, 0xFF000000u}),
    [](const auto& row) { return "Taxa" + std::to_string(row.param.nTax); });

TEST(Bipartition, TaxonOneIsTheHighestBitOfTheFirstWord) {
  const int n = 40;
  Bipartition b = Set(n, {1, 33, 40});
  EXPECT_EQ(b.Words()[0], 0x80000000u);
  // Taxon 33 opens the second word and taxon 40 lies seven places further down.
  EXPECT_EQ(b.Words()[1], 0x80000000u | (0x80000000u >> 7));
  // SetTip replaces the whole content, so the second word must be empty afterwards.
  b.SetTip(2);
  EXPECT_EQ(b.Words()[0], 0x40000000u);
  EXPECT_EQ(b.Words()[1], 0u);
}

TEST(Bipartition, OutputAndFromStringUseOneCharacterPerTaxon) {
  const int n = 4;
  EXPECT_EQ(Set(n, {1, 3}).Output(), "*-*-");
  // The marks name {2}, which lacks taxon 1, so reading turns it into the complement {1, 3, 4}.
  const Bipartition b = Bipartition::FromString("-*--", n);
  EXPECT_TRUE(Bipartition::Equals(b, Set(n, {1, 3, 4})));
  EXPECT_EQ(b.Output(), "*-**");
  // Characters past the last taxon are ignored, not written past the set.
  EXPECT_EQ(Bipartition::FromString("**-*****", n).Output(), "**-*");
}

TEST(Bipartition, StandardOrientationPutsTaxonOneInside) {
  const int n = 5;
  Bipartition b = Set(n, {3, 4});
  b.Standardize();
  EXPECT_EQ(b.Output(), "**--*");
  Bipartition same = b;
  same.Standardize();  // already standard: unchanged
  EXPECT_TRUE(Bipartition::Equals(b, same));
}

TEST(Bipartition, ComparisonsIgnoreTheBitsAfterTheLastTaxon) {
  // Every size made first: sets of different sizes live side by side, each with its own mask.
  std::vector<std::pair<Bipartition, Bipartition>> pairs;
  for (int n : {5, 32, 33, 70}) {
    // The complement of the other taxa: the first set again, but with every unused bit set.
    Bipartition withNoise(n);
    // For n = 5 this adds 3 and 4, and the complement is then {1, 2, 5} plus the 27 unused bits.
    // At n = 32 there are no unused bits.
    for (int t = 3; t < n; ++t) withNoise.AddTaxon(t);
    withNoise.Complement();
    pairs.emplace_back(Set(n, {1, 2, n}), withNoise);
  }
  for (const auto& [a, withNoise] : pairs) {
    const int n = a.NTax();
    EXPECT_TRUE(Bipartition::Equals(a, withNoise)) << n;
    EXPECT_EQ(Bipartition::Compare(a, withNoise), 0) << n;
    EXPECT_TRUE(Bipartition::ContainsAll(a, withNoise)) << n;
    Bipartition complement = a;
    complement.Complement();
    // Both sets have their unused bits set here, so inverting whole words without the mask would
    // report a difference.
    EXPECT_TRUE(Bipartition::ComplementEquals(withNoise, complement)) << n;
    EXPECT_FALSE(Bipartition::Equals(a, complement)) << n;
    // Counting must skip the unused bits too: for n = 5 an unmasked count would be 30.
    EXPECT_EQ(withNoise.CountTaxa(), 3) << n;
  }
}

struct CompatCase {
  const char* name;
  int nTax;
  std::vector<int> a, b;
  bool compatible;
};
void PrintTo(const CompatCase& c, std::ostream* out) { *out << c.name; }

class BipartitionCompatibility : public ::testing::TestWithParam<CompatCase> {};

// Two splits conflict only when all four groups hold a taxon: in both sets, only in the first,
// only in the second, and in neither. One empty group makes them compatible.
TEST_P(BipartitionCompatibility, MatchesTheFourCases) {
  const int n = GetParam().nTax;
  const Bipartition a = Set(n, GetParam().a), b = Set(n, GetParam().b);
  EXPECT_EQ(Bipartition::IsCompatible(a, b), GetParam().compatible);
  EXPECT_EQ(Bipartition::IsCompatible(b, a), GetParam().compatible);
  // A split and its complement are one branch: compatibility does not depend on orientation.
  Bipartition ca = a;
  ca.Complement();
  EXPECT_EQ(Bipartition::IsCompatible(ca, b), GetParam().compatible);
}

// "coverAll" shares taxon 3 but leaves no taxon outside both sets, so it is compatible. In
// "overlapAcrossWords" taxon 1 is in the first word and 35 and 36 in the second, so no single word
// shows all four groups; they must be gathered over the whole set.
INSTANTIATE_TEST_SUITE_P(Pairs, BipartitionCompatibility,
    ::testing::Values(CompatCase{"overlapping", 4, {1, 2}, {1, 3}, false},
        CompatCase{"nested", 4, {1, 2}, {1, 2, 3}, true},
        CompatCase{"disjoint", 6, {1, 2}, {4, 5}, true},
        CompatCase{"coverAll", 5, {1, 2, 3}, {3, 4, 5}, true},
        CompatCase{"overlapAcrossWords", 40, {1, 35}, {35, 36}, false},
        CompatCase{"nestedAcrossWords", 70, {2, 66}, {2, 40, 66}, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Bipartition, CompatibilityWithinASubsetOfTaxa) {
  const int n = 6;
  const Bipartition x = Set(n, {1, 2}), a = Set(n, {1, 3});
  // All four groups are filled inside the subset: 1 in both, 2 only in x, 3 only in a, 4 in
  // neither.
  EXPECT_FALSE(Bipartition::IsCompatibleWithin(x, a, Set(n, {1, 2, 3, 4})));
  // Without taxon 2, x is {1} and sits inside a.
  EXPECT_TRUE(Bipartition::IsCompatibleWithin(x, a, Set(n, {1, 3, 4})));
  // Without taxon 3 they are nested ({1} inside {1, 2}).
  EXPECT_TRUE(Bipartition::IsCompatibleWithin(x, a, Set(n, {1, 2, 4})));
  // Trivial: x holds none of m, or all of it.
  const Bipartition m = Set(n, {3, 4, 5});
  EXPECT_TRUE(Bipartition::IsCompatibleWithinOrTrivial(x, Set(n, {3, 6}), m));
  EXPECT_TRUE(Bipartition::IsCompatibleWithinOrTrivial(Set(n, {3, 4, 5, 6}), Set(n, {1, 4}), m));
  // Neither set is trivial here, and within {3, 4, 5, 6} taxon 4 is in both, 3 and 5 in one each
  // and 6 in neither, so the conflict stands.
  EXPECT_FALSE(Bipartition::IsCompatibleWithinOrTrivial(
      Set(n, {3, 4}), Set(n, {4, 5}), Set(n, {3, 4, 5, 6})));
}

TEST(Bipartition, MoveSplitIsTheComplementOfTargetXorPruned) {
  const int n = 6;
  // Attaching {5, 6} above {3}: the new branch separates {3, 5, 6} from the rest.
  Bipartition s = Bipartition::MoveSplit(Set(n, {3}), Set(n, {5, 6}));
  // {3} xor {5, 6} is {3, 5, 6}, whose complement is {1, 2, 4}. It already holds taxon 1, so
  // Standardize leaves it alone.
  EXPECT_EQ(s.Output(), "**-*--");
  s.Standardize();
  EXPECT_TRUE(Bipartition::Equals(s, Set(n, {1, 2, 4})));
}

// For unequal sets only the sign of the result is checked, not its size.
TEST(Bipartition, CompareOrdersByWordsFromTheFirst) {
  const int n = 40;
  EXPECT_LT(Bipartition::Compare(Set(n, {2}), Set(n, {1})), 0);      // 0x40000000 < 0x80000000
  EXPECT_GT(Bipartition::Compare(Set(n, {1, 40}), Set(n, {1})), 0);  // second word decides
  EXPECT_EQ(Bipartition::Compare(Set(n, {3, 39}), Set(n, {3, 39})), 0);
}

}  // namespace
