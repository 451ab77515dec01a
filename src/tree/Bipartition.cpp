/*
 * Implements the split operations as plain arithmetic on 32-bit words. The constructor fixes the
 * word count and the mask of the last word, and everything else builds on those two. Methods that
 * go taxon by taxon stop at nTax, so they never see the spare bits of the last word. Methods that
 * go word by word may leave those bits set, which is why the comparisons mask them out.
 */
#include "tree/Bipartition.h"

#include <algorithm>

// Rounds the word count up: 40 taxa give (40 + 31) / 32 = 2 words and a mask of allBits << 24, the
// top 8 bits. A multiple of 32 is handled apart because its shift would be by 32, which is
// undefined for a 32-bit value.
Bipartition::Bipartition(int nTaxa)
    : words(static_cast<size_t>((nTaxa + blockBits - 1) / blockBits), 0u),
      nTax(nTaxa),
      lastWordMask(nTaxa % blockBits == 0 ? allBits : allBits << (blockBits - nTaxa % blockBits)) {}

void Bipartition::Zero() {
  for (auto& w : words) w = 0u;
}

void Bipartition::SetTip(int t) {
  Zero();
  AddTaxon(t);
}

void Bipartition::AddTaxon(int t) {
  words[static_cast<size_t>((t - 1) / blockBits)] |= highBit >> ((t - 1) % blockBits);
}

bool Bipartition::ContainsTaxon(int t) const {
  return (words[static_cast<size_t>((t - 1) / blockBits)] & (highBit >> ((t - 1) % blockBits))) != 0;
}

void Bipartition::UnionWith(const Bipartition& other) {
  for (size_t i = 0; i < words.size(); ++i) words[i] |= other.words[i];
}

void Bipartition::Complement() {
  for (auto& w : words) w = ~w;
}

// Reads the first word, so the set must already have been sized.
void Bipartition::Standardize() {
  if (!IsStandardized()) Complement();
}

int Bipartition::LowestTaxon() const {
  for (int t = 1; t <= nTax; ++t)
    if (ContainsTaxon(t)) return t;
  return 0;
}

int Bipartition::LowestTaxonOutside() const {
  for (int t = 1; t <= nTax; ++t)
    if (!ContainsTaxon(t)) return t;
  return 0;
}

int Bipartition::CountTaxa() const {
  int count = 0;
  for (int t = 1; t <= nTax; ++t) count += ContainsTaxon(t) ? 1 : 0;
  return count;
}

std::string Bipartition::Output() const {
  std::string text(static_cast<size_t>(nTax), '-');
  for (int t = 1; t <= nTax; ++t)
    if (ContainsTaxon(t)) text[static_cast<size_t>(t - 1)] = '*';
  return text;
}

Bipartition Bipartition::FromString(const std::string& text, int nTaxa) {
  Bipartition b(nTaxa);
  // A shorter text leaves the remaining taxa outside.
  const size_t limit = std::min(text.size(), static_cast<size_t>(nTaxa));
  for (size_t i = 0; i < limit; ++i)
    if (text[i] == '*') b.AddTaxon(static_cast<int>(i) + 1);
  // With four taxa "--**" first gives {3, 4}, and this turns it into {1, 2}.
  b.Standardize();
  return b;
}

Bipartition Bipartition::MoveSplit(const Bipartition& t, const Bipartition& p) {
  Bipartition s = t;
  // Keeps the taxa on which t and p agree. If both hold taxon 1, so does the result, which is then
  // already standardized.
  for (size_t i = 0; i < s.words.size(); ++i) s.words[i] = ~(t.words[i] ^ p.words[i]);
  return s;
}

bool Bipartition::Equals(const Bipartition& a, const Bipartition& b) {
  const size_t n = a.words.size();
  for (size_t i = 0; i < n; ++i)
    if (((a.words[i] ^ b.words[i]) & a.MaskOf(i, n)) != 0) return false;
  return true;
}

bool Bipartition::ComplementEquals(const Bipartition& a, const Bipartition& b) {
  const size_t n = a.words.size();
  for (size_t i = 0; i < n; ++i)
    if (((~a.words[i] ^ b.words[i]) & a.MaskOf(i, n)) != 0) return false;
  return true;
}

bool Bipartition::ContainsAll(const Bipartition& a, const Bipartition& b) {
  const size_t n = a.words.size();
  for (size_t i = 0; i < n; ++i)
    if ((b.words[i] & ~a.words[i] & a.MaskOf(i, n)) != 0) return false;
  return true;
}

// Each flag says that one of the four overlaps of the sides is empty, and one empty overlap is
// enough. Of four taxa, {1, 2} and {2, 3} fail: 2 is shared, 1 and 3 are in one set each, and 4 is
// in neither.
bool Bipartition::IsCompatible(const Bipartition& a, const Bipartition& b) {
  const size_t n = a.words.size();
  bool disjoint = true, aInB = true, bInA = true, coverAll = true;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t mask = a.MaskOf(i, n), x = a.words[i], y = b.words[i];
    disjoint = disjoint && (x & y & mask) == 0;
    aInB = aInB && (x & ~y & mask) == 0;
    bInA = bInA && (y & ~x & mask) == 0;
    coverAll = coverAll && (~(x | y) & mask) == 0;
  }
  return disjoint || aInB || bInA || coverAll;
}

bool Bipartition::IsCompatibleWithin(
    const Bipartition& x, const Bipartition& a, const Bipartition& m) {
  const size_t n = x.words.size();
  bool disjoint = true, xInA = true, aInX = true, coverM = true;
  for (size_t i = 0; i < n; ++i) {
    // Taxa outside m drop out of all four tests: {1, 2} and {2, 3} become compatible within {1, 2,
    // 3}, since together they cover it.
    const uint32_t mask = x.MaskOf(i, n) & m.words[i], xw = x.words[i], aw = a.words[i];
    disjoint = disjoint && (xw & aw & mask) == 0;
    xInA = xInA && (xw & ~aw & mask) == 0;
    aInX = aInX && (aw & ~xw & mask) == 0;
    coverM = coverM && (~(xw | aw) & mask) == 0;
  }
  return disjoint || xInA || aInX || coverM;
}

bool Bipartition::IsCompatibleWithinOrTrivial(
    const Bipartition& x, const Bipartition& a, const Bipartition& m) {
  const size_t n = x.words.size();
  bool outside = true, coverM = true;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t mask = x.MaskOf(i, n) & m.words[i];
    outside = outside && (x.words[i] & mask) == 0;
    coverM = coverM && (~x.words[i] & mask) == 0;
  }
  return outside || coverM || IsCompatibleWithin(x, a, m);
}

int Bipartition::Compare(const Bipartition& a, const Bipartition& b) {
  const size_t n = a.words.size();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t mask = a.MaskOf(i, n), x = a.words[i] & mask, y = b.words[i] & mask;
    // The lowest taxon on which the sets differ decides, and the set holding it is the greater:
    // {1, 3} sorts before {1, 2}.
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}
