/*
 * Converts nucleotide characters to 4-bit state codes and back: one table built at compile time
 * serves both the throwing and the non-throwing lookup, while base indices and letters come from
 * short strings searched or indexed directly.
 */
#include "data/DNAData.h"

#include <array>
#include <string_view>

#include "base/ErrorException.h"

namespace {

// Free to mark unknown characters because a real code has at least one bit set; the table's zero
// fill relies on it.
constexpr unsigned char kNotACode = 0;

// Data-file character -> state code, both cases; kNotACode for characters outside the table.
constexpr std::array<unsigned char, 256> MakeCodeTable() {
  std::array<unsigned char, 256> table = {};
  const char letters[] = "ACGTUMRSVWYHKDBN-?";
  // Parallel to letters, so both must change together; an ambiguity is the OR of its bases, e.g. R
  // = A 1 | G 4 = 5.
  const unsigned char codes[] = {1, 2, 4, 8, 8, 3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 15, 15};
  for (int i = 0; letters[i] != '\0'; ++i) {
    const char upper = letters[i];
    const char lower =
        (upper >= 'A' && upper <= 'Z') ? static_cast<char>(upper - 'A' + 'a') : upper;
    table[static_cast<unsigned char>(upper)] = codes[i];
    table[static_cast<unsigned char>(lower)] = codes[i];
  }
  return table;
}

constexpr std::array<unsigned char, 256> kCodeOf = MakeCodeTable();

}  // namespace

int DNAData::CharToBaseIndex(char c) const {
  constexpr std::string_view kBases = "ACGT";
  const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  const size_t at = kBases.find(upper);
  // A position, not a code: 'g' gives 2 here but 4 from CharToDatum, and U gives 15 although the
  // table codes it as T.
  return at == std::string_view::npos ? 15 : static_cast<int>(at);
}

unsigned char DNAData::CharToDatum(char c) const {
  const unsigned char code = kCodeOf[static_cast<unsigned char>(c)];
  if (code == kNotACode) throw ErrorException("ERROR: Unknown character!");
  return code;
}

unsigned char DNAData::StateCode(char c) const { return kCodeOf[static_cast<unsigned char>(c)]; }

char DNAData::DatumToChar(unsigned char datum) const {
  // Index = code; U is never produced and gaps come back as missing.
  static constexpr char kLetters[] = "?ACMGRSVTWYHKDB?";
  // 0 and values above 15, such as kUnwritten, skip the lookup, which would otherwise read '?' or
  // run past the string.
  if (datum >= 1 && datum <= 15) return kLetters[datum];
  return static_cast<char>(datum);
}
