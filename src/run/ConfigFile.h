#pragma once
#include <map>
#include <string>

// A settings file of named sections holding "key = value" lines, loaded whole and then
// asked typed questions. There is no comment syntax, quoting or case folding: names, keys
// and values are exact byte strings after runs of spaces are collapsed and one space is
// trimmed at each end.
class ConfigFile {
 public:
  // Replaces everything loaded before; raises ErrorException when the file cannot be opened.
  int Load(const std::string& path);

  // 0 when the section exists, -1 when not; the name is stored either way.
  int SetCurrentSection(const std::string& name);

  // Results: 0 found; -1 missing and optional; -2 (strings only) the current section does not
  // exist. A required key that is missing raises ErrorException. `out` changes only on success.
  int GetString(const std::string& key, bool optional, std::string& out) const;
  int GetBool(const std::string& key, bool optional, bool& out) const;
  int GetInt(const std::string& key, bool optional, int& out) const;
  int GetDouble(const std::string& key, bool optional, double& out) const;

  // Collapses each run of two or more spaces to one, then trims one space at each end.
  static std::string ApplySpaceRule(const std::string& text);

 private:
  using Section = std::map<std::string, std::string>;
  std::map<std::string, Section> sections;
  std::string currentSection;
};
