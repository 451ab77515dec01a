#include "run/ConfigFile.h"

#include <algorithm>
#include <cctype>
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

std::string ConfigFile::StripComment(const std::string& line) {
  for (size_t at = line.find('#'); at != std::string::npos; at = line.find('#', at + 1))
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t') {
      // The blanks that set the comment apart are not part of the value.
      const size_t keep = at == 0 ? std::string::npos : line.find_last_not_of(" \t", at - 1);
      return keep == std::string::npos ? std::string() : line.substr(0, keep + 1);
    }
  return line;
}

namespace {
std::string LowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
      [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}
}  // namespace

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
  Parse(bytes);
  return 0;
}

void ConfigFile::Parse(const std::string& bytes) {
  sections.clear();
  repeatedSectionLine = 0;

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
  int lineNumber = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    const std::string line = StripComment(bytes.substr(start, end - start));
    ++lineNumber;
    const size_t equals = line.find('=');
    if (equals != std::string::npos) {
      group.emplace(ApplySpaceRule(line.substr(0, equals)),
          Entry{ApplySpaceRule(line.substr(equals + 1)), lineNumber});
    } else if (line.find('[') != std::string::npos && line.find(']') != std::string::npos) {
      std::string name = line;
      name.erase(name.find('['), 1);
      name.erase(name.find(']'), 1);
      name = LowerCase(ApplySpaceRule(name));
      if (seenHeader) closeGroup();
      if ((sections.count(name) || (seenHeader && name == groupName)) && repeatedSectionLine == 0)
        repeatedSectionLine = lineNumber;
      groupName = name;
      seenHeader = true;
    }
    if (end == bytes.size()) break;
    // A carriage return and line feed pair ends one line, so line numbers match an editor's.
    start = end + (bytes.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  closeGroup();
}

int ConfigFile::SetCurrentSection(const std::string& name) {
  currentSection = LowerCase(ApplySpaceRule(name));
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
  out = entry->second.value;
  return 0;
}
