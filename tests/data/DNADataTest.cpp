// The nucleotide coding: every data-file character, both cases, and the letters written back.
#include <gtest/gtest.h>

#include <string>

#include "base/ErrorException.h"
#include "data/DNAData.h"

namespace {

TEST(DNAData, CodesEveryTableCharacterInBothCases) {
  const std::string letters = "ACGTUMRSVWYHKDBN";
  // The codes are bit sets with A = 1, C = 2, G = 4 and T = 8, so M (A or C) is 3 and Y (C or T)
  // is 10. U shares the 8 of T.
  const int codes[] = {1, 2, 4, 8, 8, 3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15};
  DNAData data;
  for (size_t k = 0; k < letters.size(); ++k) {
    const char upper = letters[k], lower = static_cast<char>(upper - 'A' + 'a');
    EXPECT_EQ(data.CharToDatum(upper), codes[k]) << upper;
    EXPECT_EQ(data.CharToDatum(lower), codes[k]) << lower;
  }
  EXPECT_EQ(data.CharToDatum('-'), 15);
  EXPECT_EQ(data.CharToDatum('?'), 15);
}

TEST(DNAData, RejectsCharactersOutsideTheTable) {
  DNAData data;
  // The zero byte is appended as a single character because a string built from a literal would
  // end there. The last two bytes are negative where char is signed.
  for (const char c : std::string("XxJjOo0123.*;[]#\x7f") + '\0' + "\x80\xff") {
    try {
      data.CharToDatum(c);
      ADD_FAILURE() << "accepted character " << static_cast<int>(static_cast<unsigned char>(c));
    } catch (const ErrorException& error) {
      EXPECT_STREQ(error.Message(), "ERROR: Unknown character!");
    }
  }
}

TEST(DNAData, WritesLettersBackWithMissingAsQuestionMark) {
  DNAData data;
  const std::string expected = "ACMGRSVTWYHKDB?";
  // Code 1 is at index 0, hence the shift by one; code 15, the set of all four bases, comes back
  // as '?'.
  for (int code = 1; code <= 15; ++code)
    EXPECT_EQ(data.DatumToChar(code), expected[code - 1]) << code;
  // Every character of the table survives a round trip up to U -> T and gaps/N -> '?'.
  for (const char c : std::string("acgtumrsvwyhkdbn-?"))
    EXPECT_EQ(data.DatumToChar(data.CharToDatum(c)),
        std::string("ACGTTMRSVWYHKDB???")[std::string("acgtumrsvwyhkdbn-?").find(c)]);
  EXPECT_EQ(data.DatumToChar(0), '\0');  // values outside the codes come back unchanged
  EXPECT_EQ(data.DatumToChar(200), static_cast<char>(200));
}

TEST(DNAData, BaseIndexOnlyForTheFourBases) {
  DNAData data;
  EXPECT_EQ(data.CharToBaseIndex('a'), 0);
  EXPECT_EQ(data.CharToBaseIndex('C'), 1);
  EXPECT_EQ(data.CharToBaseIndex('g'), 2);
  EXPECT_EQ(data.CharToBaseIndex('T'), 3);
  // U is refused here although CharToDatum gives it the code of T, and 15 stands for anything that
  // is not one of the four bases.
  for (const char c : std::string("URN-?x")) EXPECT_EQ(data.CharToBaseIndex(c), 15) << c;
  EXPECT_EQ(data.CharToBaseIndex('\0'), 15);
  EXPECT_EQ(data.MaxStateIndex(), 3);
  EXPECT_FALSE(data.TypeFlag());
  EXPECT_EQ(data.MaxNumStates(), 4);
  EXPECT_EQ(data.DatatypeName(), "DNA");
}

}  // namespace
