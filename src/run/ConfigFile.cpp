#include "run/ConfigFile.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <iterator>

#include "base/ErrorException.h"

std::string ConfigFile::ApplySpaceRule(const std::string& text) {
  if (text.empty()) return text;
  std::string collapsed;
  collapsed.reserve(text.size());
  for (char c : text)
    if (!(c == ' ' && !collapsed.empty() && collapsed.back() == ' ')) collapsed.push_back(c);
  if (!collapsed.empty() && collapsed.front() == ' ') collapsed.erase(0, 1);
  if (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  return collapsed;
}

int ConfigFile::Load(const std::string& path) {
  sections.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ErrorException("error opening file \"%s\".", path.c_str());
  std::string bytes;
  try {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // The library throws from the read itself, whatever the stream's exception mask, when the
    // path opens but cannot be read (a folder, a failing device): a file the run cannot use.
    throw ErrorException("error opening file \"%s\".", path.c_str());
  }

  // The first header only names the group being collected, so entries above it belong to
  // the first section; each later header closes the group. A repeated section name keeps
  // the first group, and within a group the first line of a key wins.
  std::string groupName;
  Section group;
  bool seenHeader = false;
  auto closeGroup = [&]() {
    sections.emplace(groupName, std::move(group));
    group.clear();
  };
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    const std::string line = bytes.substr(start, end - start);
    const size_t equals = line.find('=');
    if (equals != std::string::npos) {
      group.emplace(ApplySpaceRule(line.substr(0, equals)), ApplySpaceRule(line.substr(equals + 1)));
    } else if (line.find('[') != std::string::npos && line.find(']') != std::string::npos) {
      std::string name = line;
      name.erase(name.find('['), 1);
      name.erase(name.find(']'), 1);
      name = ApplySpaceRule(name);
      if (seenHeader) closeGroup();
      groupName = name;
      seenHeader = true;
    }
    if (end == bytes.size()) break;
    start = end + 1;
  }
  closeGroup();
  return 0;
}

int ConfigFile::SetCurrentSection(const std::string& name) {
  currentSection = ApplySpaceRule(name);
  return sections.count(currentSection) ? 0 : -1;
}

int ConfigFile::GetString(const std::string& key, bool optional, std::string& out) const {
  const auto section = sections.find(currentSection);
  if (section == sections.end()) return -2;
  const std::string spaced = ApplySpaceRule(key);
  const auto entry = section->second.find(spaced);
  if (entry == section->second.end()) {
    if (optional) return -1;
    throw ErrorException("could not find string configuration entry \"%s\"", spaced.c_str());
  }
  out = entry->second;
  return 0;
}

namespace {
// The C library's decimal conversion, held to the int range so that a huge number of
// digits saturates instead of overflowing.
int ToInt(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Shared tail of the typed getters: a missing section or optional key is -1, or the
// getter's own message when the key was required.
int TypedMissing(bool optional, const char* typeName, const std::string& key) {
  if (optional) return -1;
  throw ErrorException("error: could not find %s configuration entry \"%s\"", typeName, key.c_str());
}
}  // namespace

int ConfigFile::GetBool(const std::string& key, bool optional, bool& out) const {
  std::string text;
  if (GetString(key, optional, text) != 0) return TypedMissing(optional, "boolean", key);
  std::transform(text.begin(), text.end(), text.begin(),
      [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text == "true")
    out = true;
  else if (text == "false")
    out = false;
  else
    out = ToInt(text) != 0;
  return 0;
}

int ConfigFile::GetInt(const std::string& key, bool optional, int& out) const {
  std::string text;
  if (GetString(key, optional, text) != 0) return TypedMissing(optional, "integer", key);
  out = ToInt(text);
  return 0;
}

int ConfigFile::GetDouble(const std::string& key, bool optional, double& out) const {
  std::string text;
  if (GetString(key, optional, text) != 0) return TypedMissing(optional, "float", key);
  out = std::strtod(text.c_str(), nullptr);
  return 0;
}
