#include "run/ConfigFile.h"

#include <gtest/gtest.h>

#include "base/ErrorException.h"
#include "support/RunProgram.h"

namespace {

// Loads `text` as a settings file and returns the string getter's result for key in section.
struct Lookup {
  int result;
  std::string value;
};
Lookup LookUp(const std::string& text, const std::string& section, const std::string& key) {
  ScratchDir dir;
  dir.Write("settings.conf", text);
  ConfigFile file;
  file.Load(dir.File("settings.conf"));
  file.SetCurrentSection(section);
  Lookup found{0, "<untouched>"};
  found.result = file.GetString(key, true, found.value);
  return found;
}

struct ParseCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  int result;
  const char* value;
};
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }
class ConfigFileParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ConfigFileParsing, FindsExactlyWhatTheGrammarSays) {
  const ParseCase& c = GetParam();
  const Lookup found = LookUp(c.text, c.section, c.key);
  EXPECT_EQ(found.result, c.result);
  EXPECT_EQ(found.value, c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigFileParsing,
    ::testing::Values(
        ParseCase{"spacesCollapse", "[general]\n   my   key   =   two    words  \n", "general", "my key", 0, "two words"},
        ParseCase{"secondEqualsStaysInValue", "[general]\na = b = c\n", "general", "a", 0, "b = c"},
        ParseCase{"caseSensitiveKey", "[general]\nLogevery = 3\n", "general", "logevery", -1, "<untouched>"},
        ParseCase{"tabKeptInKey", "[general]\n\tlogevery = 3\n", "general", "logevery", -1, "<untouched>"},
        ParseCase{"tabbedKeyFoundWithTab", "[general]\n\tlogevery = 3\n", "general", "\tlogevery", 0, "3"},
        ParseCase{"headerWithCommentIsAnotherName", "[general] ; note\nx = 1\n", "general", "x", -2, "<untouched>"},
        ParseCase{"headerWithCommentName", "[general] ; note\nx = 1\n", "general ; note", "x", 0, "1"},
        ParseCase{"bracketsInAnyOrder", "]master[\nx = 1\n", "master", "x", 0, "1"},
        ParseCase{"secondSectionOfSameNameDiscarded", "[master]\nx = 1\n[master]\nx = 2\ny = 3\n", "master", "y", -1, "<untouched>"},
        ParseCase{"firstSectionOfSameNameKept", "[master]\nx = 1\n[master]\nx = 2\n", "master", "x", 0, "1"},
        ParseCase{"firstLineOfKeyWins", "[general]\nx = 1\nx = 2\n", "general", "x", 0, "1"},
        ParseCase{"entryAboveFirstHeaderBelongsToIt", "x = 1\n[general]\ny = 2\n", "general", "x", 0, "1"},
        ParseCase{"noHeaderGivesEmptyName", "x = 1\n", "", "x", 0, "1"},
        ParseCase{"emptyValue", "[general]\nx =\n", "general", "x", 0, ""},
        ParseCase{"carriageReturnsEndLines", "[general]\r\nx = 1\r\ny = 2", "general", "y", 0, "2"},
        ParseCase{"commentWithEqualsIsEntry", "[general]\n# note = here\n", "general", "# note", 0, "here"},
        ParseCase{"missingSection", "[general]\nx = 1\n", "master", "x", -2, "<untouched>"}),
    [](const auto& row) { return std::string(row.param.name); });

struct ConvertCase {
  const char* name;
  const char* value;
  bool asBool;
  int asInt;
  double asDouble;
};
void PrintTo(const ConvertCase& c, std::ostream* out) { *out << c.name; }
class ConfigFileConversion : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConfigFileConversion, FollowsTheCLibraryRules) {
  const ConvertCase& c = GetParam();
  ScratchDir dir;
  dir.Write("s.conf", std::string("[general]\nk = ") + c.value + "\n");
  ConfigFile file;
  file.Load(dir.File("s.conf"));
  ASSERT_EQ(file.SetCurrentSection("general"), 0);
  bool b = !c.asBool;
  int i = -12345;
  double d = -12345;
  EXPECT_EQ(file.GetBool("k", false, b), 0);
  EXPECT_EQ(file.GetInt("k", false, i), 0);
  EXPECT_EQ(file.GetDouble("k", false, d), 0);
  EXPECT_EQ(b, c.asBool);
  EXPECT_EQ(i, c.asInt);
  EXPECT_DOUBLE_EQ(d, c.asDouble);
}

INSTANTIATE_TEST_SUITE_P(Values, ConfigFileConversion,
    ::testing::Values(ConvertCase{"lowerTrue", "true", true, 0, 0},
        ConvertCase{"upperTrue", "TRUE", true, 0, 0}, ConvertCase{"mixedTrue", "True", true, 0, 0},
        ConvertCase{"falseWord", "False", false, 0, 0}, ConvertCase{"one", "1", true, 1, 1},
        ConvertCase{"two", "2", true, 2, 2}, ConvertCase{"zero", "0", false, 0, 0},
        ConvertCase{"yesIsFalse", "yes", false, 0, 0},
        ConvertCase{"fractionTruncates", "3.7", true, 3, 3.7},
        ConvertCase{"exponent", "1e-3", true, 1, 0.001},
        ConvertCase{"trailingLetters", "12abc", true, 12, 12},
        ConvertCase{"negative", "-5", true, -5, -5},
        ConvertCase{"hugeSaturates", "99999999999999999999", true, 2147483647, 1e20}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ConfigFile, MissingFileRaisesOpeningMessage) {
  ConfigFile file;
  try {
    file.Load("/nonexistent/dir/x.conf");
    FAIL();
  } catch (const ErrorException& e) {
    EXPECT_STREQ(e.Message(), "error opening file \"/nonexistent/dir/x.conf\".");
  }
}

TEST(ConfigFile, MissingKeysRaiseTheirMessages) {
  ScratchDir dir;
  dir.Write("s.conf", "[general]\nx = 1\n");
  ConfigFile file;
  file.Load(dir.File("s.conf"));
  int value = 7;
  file.SetCurrentSection("general");
  try {
    file.GetInt("  missing  key ", false, value);
    FAIL();
  } catch (const ErrorException& e) {
    EXPECT_STREQ(e.Message(), "could not find string configuration entry \"missing key\"");
  }
  EXPECT_EQ(file.GetInt("missing", true, value), -1);
  // A required key asked for in a missing section gets the typed message, with the key as passed.
  EXPECT_EQ(file.SetCurrentSection("master"), -1);
  const char* messages[] = {"error: could not find boolean configuration entry \"x\"",
      "error: could not find integer configuration entry \"x\"",
      "error: could not find float configuration entry \"x\""};
  for (int type = 0; type < 3; ++type) {
    try {
      bool b;
      double d;
      if (type == 0) file.GetBool("x", false, b);
      if (type == 1) file.GetInt("x", false, value);
      if (type == 2) file.GetDouble("x", false, d);
      FAIL() << type;
    } catch (const ErrorException& e) {
      EXPECT_STREQ(e.Message(), messages[type]);
    }
  }
  EXPECT_EQ(value, 7);
}

}  // namespace
