#pragma once
#include <map>
#include <string>
#include <vector>

class DataMatrix;

// Tree descriptions as other programs write them, made readable by Tree's Newick reader.

// A description ready for Tree: with `numbered`, every tip is a taxon number 1..n.
struct CleanTree {
  std::string newick;
  bool numbered = false;
};

// Takes a Newick description with any of: [comments] (also [&U] and [&R]), blanks and line
// breaks, 'quoted labels' ('' for a quote), support values or names after a ")" (dropped:
// neither is part of a starting tree or a constraint), and reads up to the first ";" outside
// quotes. When every tip names a different taxon of `data` (through `translate` first, then
// by label, with "_" and " " taken as the same, then as a number 1..n), the result has the
// taxa as numbers and `numbered` set. Otherwise only the comments, the blanks around
// unquoted labels, the quotes and the internal labels are gone, so that the reader names the
// tip it cannot place in its own message. Branch lengths stay as written.
CleanTree CleanNewick(const std::string& text, const DataMatrix& data,
    const std::map<std::string, std::string>& translate = {});

// Whether the text starts (after a byte order mark and white space) with #NEXUS, in any case.
bool IsNexusText(const std::string& text);

// Past blanks and [comments] from `at`; the offset of the next character that means something.
size_t SkipTreeSeparators(const std::string& text, size_t at);
// A label from `at`: quoted ('' for a quote) or up to a character with a meaning in Newick,
// trimmed of blanks. Leaves `at` after it.
std::string ReadTreeLabel(const std::string& text, size_t& at);

// One tree command of a Nexus TREES block: the description from its "(" to its ";", and the
// block's translate table (key to label).
struct NexusTreeText {
  std::string newick;
  std::map<std::string, std::string> translate;
};
// Every tree of every TREES block, uncleaned. Raises ErrorException naming `fileName` when
// the file holds no tree or a block cannot be read.
std::vector<NexusTreeText> NexusTreeTexts(const std::string& text, const std::string& fileName);

// The trees of every TREES block of a Nexus file, each cleaned with its block's translate
// table. Raises ErrorException naming `fileName` when the file holds no tree or a block
// cannot be read.
std::vector<CleanTree> NexusTrees(
    const std::string& text, const DataMatrix& data, const std::string& fileName);
