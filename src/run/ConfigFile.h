#pragma once
#include <map>
#include <string>

// A settings file of named sections holding "key = value" lines, loaded whole. A `#` at the
// start of a line or after a blank starts a comment that runs to the end of the line (so a
// file name such as run#2.nex keeps its `#`). Section names are folded to lower case; keys
// and values are exact byte strings after runs of spaces are collapsed and one space is
// trimmed at each end. Lines without `=` that are not headers are ignored.
class ConfigFile {
 public:
  struct Entry {
    std::string value;
    int line = 0;  // from 1, for messages
  };
  using Section = std::map<std::string, Entry>;

  // Replaces everything loaded before; raises ErrorException when the file cannot be opened.
  int Load(const std::string& path);
  // The same from the text of a file.
  void Parse(const std::string& bytes);

  // 0 when the section exists, -1 when not; the name is stored either way.
  int SetCurrentSection(const std::string& name);

  // Results: 0 found; -1 missing and optional; -2 the current section does not exist. A
  // required key that is missing raises ErrorException. `out` changes only on success.
  int GetString(const std::string& key, bool optional, std::string& out) const;

  // Every section by its (lower-case) name; entries above the first header belong to it.
  const std::map<std::string, Section>& Sections() const { return sections; }
  // The line of the first header that repeats an earlier section's name (its group is
  // discarded), 0 when none does.
  int RepeatedSectionLine() const { return repeatedSectionLine; }

  // Collapses each run of two or more spaces to one, then trims one space at each end.
  static std::string ApplySpaceRule(const std::string& text);
  // The line without its comment, if it has one.
  static std::string StripComment(const std::string& line);

 private:
  std::map<std::string, Section> sections;
  std::string currentSection;
  int repeatedSectionLine = 0;
};
