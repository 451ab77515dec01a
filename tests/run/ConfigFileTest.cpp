/*
 * Checks settings on their way from text to a typed record and back. ConfigFile splits the text
 * into sections and keys and leaves values as strings; the setting fields then convert each string
 * to the type of its member, or raise an error with a message. The last tests write a record out,
 * read it in again through both steps, and look up the nearest key for a mistyped one. Grammar and
 * conversion have separate tables, so a failure shows which of the two changed.
 */
#include "run/ConfigFile.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/ErrorException.h"
#include "run/SettingsTable.h"
#include "support/RunProgram.h"

namespace {

// Loads `text` as a settings file and returns the string getter's result for key in section.
struct Lookup {
  // In the cases below, 0 means the key was found, -1 that the section lacks it, and -2 that there
  // is no such section.
  int result;
  std::string value;
};
// Goes through a real file rather than Parse, so that reading from disk and handling line ends are
// covered too.
Lookup LookUp(const std::string& text, const std::string& section, const std::string& key) {
  ScratchDir dir;
  dir.Write("settings.conf", text);
  ConfigFile file;
  file.Load(dir.File("settings.conf"));
  file.SetCurrentSection(section);
  // A marker that no case has as a value: if it is still there afterwards, the getter did not
  // write to its output.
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

// A # starts a comment only at the start of a line or after a blank or tab, so run#2.nex stays
// whole. A semicolon starts none, which makes "general ; note" a section name of its own. Section
// names ignore case but keys do not, and a tab before a key is part of the key. Where a key or
// section is repeated, the first one counts, and the later section is dropped whole: y is not
// found in it.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigFileParsing,
    ::testing::Values(
        ParseCase{"spacesCollapse", "[general]\n   my   key   =   two    words  \n", "general", "my key", 0, "two words"},
        ParseCase{"secondEqualsStaysInValue", "[general]\na = b = c\n", "general", "a", 0, "b = c"},
        ParseCase{"caseSensitiveKey", "[general]\nLogevery = 3\n", "general", "logevery", -1, "<untouched>"},
        ParseCase{"sectionNameAnyCase", "[General]\nx = 1\n", "general", "x", 0, "1"},
        ParseCase{"commentAfterBlank", "[general]\nx = run # note\n", "general", "x", 0, "run"},
        ParseCase{"commentAfterTab", "[general]\nx = run\t# note = 2\n", "general", "x", 0, "run"},
        ParseCase{"hashInsideWordKept", "[general]\nx = run#2.nex\n", "general", "x", 0, "run#2.nex"},
        ParseCase{"commentLineWithEquals", "[general]\n# x = 1\nx = 2\n", "general", "x", 0, "2"},
        ParseCase{"commentedHeader", "[general]\n# [master]\nx = 1\n", "general", "x", 0, "1"},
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
        ParseCase{"missingSection", "[general]\nx = 1\n", "master", "x", -2, "<untouched>"}),
    [](const auto& row) { return std::string(row.param.name); });

// Values as the settings reader converts them: the whole text must be the number or switch.
struct ConvertCase {
  const char* name;
  const char* value;
  const char* asBool;  // "1", "0" or the message
  const char* asInt;
  const char* asDouble;
};
void PrintTo(const ConvertCase& c, std::ostream* out) { *out << c.name; }
class SettingConversion : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(SettingConversion, AcceptsOnlyWholeValues) {
  const ConvertCase& c = GetParam();
  RunSettings s;
  // Gives the same text to one field and returns either the value as it reads back or the error
  // message, so each expected column is a single string. It looks at the field's key at run time,
  // so one helper serves the switch, the whole number and the decimal.
  const auto convert = [&](const char* key) -> std::string {
    for (const SettingField& f : SettingFields(s))
      if (std::string(f.key) == key) {
        try {
          // The last argument is added to the end of any message and tells the user where the
          // value came from.
          SetSettingValue(f, c.value, " (here)");
          return SettingValueText(f);
        } catch (const ErrorException& e) {
          return e.Message();
        }
      }
    // Reached when a key has been renamed; the comparison then fails with this text.
    return "no such key";
  };
  EXPECT_EQ(convert("restart"), c.asBool);
  EXPECT_EQ(convert("stopgen"), c.asInt);
  EXPECT_EQ(convert("minoptprec"), c.asDouble);
}

// The pieces are joined as adjacent string literals, so the argument must itself be a literal.
#define NOT_SWITCH(v) "restart = " v " is not a switch: give true, false, yes, no, 1 or 0 (here)"
#define NOT_WHOLE(v) "stopgen = " v " is not a whole number (here)"
#define NOT_NUMBER(v) "minoptprec = " v " is not a number (here)"
// Blanks around a number are accepted but not around a switch. A number too large for an int has
// its own message with the limits, while the decimal field takes the same text and shows it as
// 1e+20.
INSTANTIATE_TEST_SUITE_P(Values, SettingConversion,
    ::testing::Values(ConvertCase{"lowerTrue", "true", "1", NOT_WHOLE("true"), NOT_NUMBER("true")},
        ConvertCase{"mixedTrue", "True", "1", NOT_WHOLE("True"), NOT_NUMBER("True")},
        ConvertCase{"falseWord", "FALSE", "0", NOT_WHOLE("FALSE"), NOT_NUMBER("FALSE")},
        ConvertCase{"yes", "Yes", "1", NOT_WHOLE("Yes"), NOT_NUMBER("Yes")},
        ConvertCase{"no", "no", "0", NOT_WHOLE("no"), NOT_NUMBER("no")},
        ConvertCase{"one", "1", "1", "1", "1"},
        ConvertCase{"zero", "0", "0", "0", "0"},
        ConvertCase{"twoIsNoSwitch", "2", NOT_SWITCH("2"), "2", "2"},
        ConvertCase{"blanksAround", " 7\t", NOT_SWITCH(" 7\t"), "7", "7"},
        ConvertCase{"fraction", "3.7", NOT_SWITCH("3.7"), NOT_WHOLE("3.7"), "3.7"},
        ConvertCase{"exponent", "1e-3", NOT_SWITCH("1e-3"), NOT_WHOLE("1e-3"), "0.001"},
        ConvertCase{"trailingLetters", "12abc", NOT_SWITCH("12abc"), NOT_WHOLE("12abc"),
            NOT_NUMBER("12abc")},
        ConvertCase{"empty", "", NOT_SWITCH(""), NOT_WHOLE(""), NOT_NUMBER("")},
        ConvertCase{"negative", "-5", NOT_SWITCH("-5"), "-5", "-5"},
        ConvertCase{"huge", "99999999999999999999", NOT_SWITCH("99999999999999999999"),
            "stopgen = 99999999999999999999 is out of range: give a whole number from "
            "-2147483648 to 2147483647 (here)",
            "1e+20"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ConfigFile, MissingFileRaisesOpeningMessage) {
  ConfigFile file;
  try {
    file.Load("/nonexistent/dir/x.conf");
    // Reached only if Load returns without raising an error.
    FAIL();
  } catch (const ErrorException& e) {
    EXPECT_STREQ(e.Message(), "error opening file \"/nonexistent/dir/x.conf\".");
  }
}

// A settings file written out reads back as the same record, pairs and all.
TEST(SettingsFileText, ReadsBackAsTheSameSettings) {
  RunSettings s;
  s.datafname = "my data.fasta";
  s.minoptprec = 0.1 + 0.2;  // needs 17 digits
  s.megsclamemory = 300;
  s.megsclamemoryGiven = true;
  s.precreductionfactor = 0.03;
  s.refinestart = true;
  ConfigFile file;
  // Parses the text directly, with no file in between.
  file.Parse(SettingsFileText(s));
  RunSettings back;
  std::vector<SettingField> fields = SettingFields(back);
  int read = 0;
  for (const auto& [sectionName, section] : file.Sections())
    for (const auto& [key, entry] : section)
      for (const SettingField& f : fields)
        if (key == f.key && sectionName == f.section) {
          // Writes through the field into the record called back, which held only defaults until
          // now.
          SetSettingValue(f, entry.value, "");
          ++read;
        }
  // A setting missing from the written text, or written under another section, would lower this
  // count even if its default happened to match.
  EXPECT_EQ(read, static_cast<int>(fields.size()) - 1);  // numberofprecreductions left out
  RunSettings original = s;
  std::vector<SettingField> mine = SettingFields(original);
  // Both lists come from the same function, so the same index means the same key in each.
  for (size_t k = 0; k < fields.size(); ++k)
    EXPECT_EQ(SettingValueText(fields[k]), SettingValueText(mine[k])) << fields[k].key;
}

// The closest key is offered for a missing letter, and case is ignored. A word that resembles no
// key gets no suggestion, so the user is not sent to an unrelated setting.
TEST(NearestSettingKey, SuggestsTyposAndNothingForOtherWords) {
  EXPECT_EQ(NearestSettingKey("bootstraprep"), "bootstrapreps");
  EXPECT_EQ(NearestSettingKey("inferinternalstateprob"), "inferinternalstateprobs");
  EXPECT_EQ(NearestSettingKey("DataFName"), "datafname");
  EXPECT_EQ(NearestSettingKey("ofprefx"), "ofprefix");
  EXPECT_EQ(NearestSettingKey("colour"), "");
}

}  // namespace
