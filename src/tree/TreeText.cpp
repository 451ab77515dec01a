/*
 * Turns Newick descriptions, bare or inside Nexus TREES blocks, into text with one uniform way of
 * writing tips. The Nexus side walks the file word by word, cuts out each tree command with its
 * raw text and pairs it with the translate table read so far in that block. The Newick side splits
 * a description into pieces, looks up each tip and joins the pieces only at the end. Both sides
 * share the same skipping of blanks and comments and the same label reader, so quotes and brackets
 * mean the same in each.
 */
#include "tree/TreeText.h"

#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/ErrorException.h"
#include "data/DataMatrix.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// False for an empty text, so that taxonOf never hands std::stoi a label without digits, which
// would throw.
bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string Underscored(std::string label) {
  for (char& c : label)
    if (c == ' ') c = '_';
  return label;
}

// Skips a [comment] that starts at `at` (nested ones count); returns the offset after it, the
// end of the text when it is never closed.
size_t SkipComment(const std::string& text, size_t at) {
  int depth = 0;
  for (; at < text.size(); ++at) {
    if (text[at] == '[') ++depth;
    // In "[a[b]c]" the depth runs 1, 2, 1, 0, so the inner bracket does not end the comment and
    // the result is offset 7.
    if (text[at] == ']' && --depth == 0) return at + 1;
  }
  return at;
}

size_t SkipSeparators(const std::string& text, size_t at) {
  for (;;) {
    while (at < text.size() && IsSpace(text[at])) ++at;
    if (at < text.size() && text[at] == '[') {
      // Blanks and further comments may follow, hence another round; each comment moves `at` by at
      // least one character, so the loop ends.
      at = SkipComment(text, at);
      continue;
    }
    return at;
  }
}

// A label from `at`: quoted ('' for a quote) or up to a character with a meaning in Newick,
// trimmed of blanks. Leaves `at` after it.
std::string ReadLabel(const std::string& text, size_t& at) {
  std::string label;
  if (at < text.size() && text[at] == '\'') {
    for (++at; at < text.size(); ++at) {
      if (text[at] == '\'') {
        // 'it''s' is read as it's. A quote that is never closed takes the rest of the text.
        if (at + 1 < text.size() && text[at + 1] == '\'') {
          label.push_back('\'');
          ++at;
          continue;
        }
        ++at;
        break;
      }
      label.push_back(text[at]);
    }
    return label;
  }
  while (at < text.size() && std::string_view("():,;[").find(text[at]) == std::string_view::npos)
    label.push_back(text[at++]);
  while (!label.empty() && IsSpace(label.back())) label.pop_back();
  return label;
}

}  // namespace

size_t SkipTreeSeparators(const std::string& text, size_t at) { return SkipSeparators(text, at); }

std::string ReadTreeLabel(const std::string& text, size_t& at) { return ReadLabel(text, at); }

CleanTree CleanNewick(const std::string& text, const DataMatrix& data,
    const std::map<std::string, std::string>& translate) {
  const int n = data.NTax();
  std::unordered_map<std::string, int> byLabel, byUnderscored;
  for (int t = 1; t <= n; ++t) {
    // emplace keeps the first taxon of a repeated key. "A b" and "A_b" share one underscored key,
    // but the exact table is asked first, so each is still found by its own spelling.
    byLabel.emplace(data.TaxonLabel(t - 1), t);
    byUnderscored.emplace(Underscored(data.TaxonLabel(t - 1)), t);
  }
  const auto taxonOf = [&](const std::string& label) {
    const auto exact = byLabel.find(label);
    if (exact != byLabel.end()) return exact->second;
    const auto loose = byUnderscored.find(Underscored(label));
    if (loose != byUnderscored.end()) return loose->second;
    // Nine digits at most fit an int, so std::stoi cannot overflow. Labels go before numbers: if
    // taxon 1 is labelled "3", a tip "3" is taxon 1.
    if (IsDigits(label) && label.size() < 10) {
      const int number = std::stoi(label);
      if (number >= 1 && number <= n) return number;
    }
    return 0;
  };

  // The description as literal pieces and tips, joined once it is known how tips are written.
  struct Piece {
    std::string text;
    int taxon = -1;  // a tip: its taxon, 0 when unknown; -1 for literal text
  };
  std::vector<Piece> pieces;
  // True where a tip or a subtree may begin: at the start and after "(" or ",". A finished tip or
  // a ")" clears it.
  bool expectMember = true;
  size_t at = SkipSeparators(text, 0);
  while (at < text.size()) {
    const char c = text[at];
    if (c == ';') {
      pieces.push_back({";"});
      break;
    }
    if (c == '(' || c == ',') {
      pieces.push_back({std::string(1, c)});
      expectMember = true;
      at = SkipSeparators(text, at + 1);
      continue;
    }
    if (c == ')') {
      pieces.push_back({")"});
      expectMember = false;
      at = SkipSeparators(text, at + 1);
      // A support value or a clade's name: not part of the topology or its lengths.
      if (at < text.size() && std::string_view("():,;[").find(text[at]) == std::string_view::npos)
        ReadLabel(text, at);
      at = SkipSeparators(text, at);
      continue;
    }
    if (c == ':') {
      // A comment between the colon and the number is dropped: ":[x]0.1" becomes ":0.1". The
      // digits are copied as text, so no precision is lost.
      size_t end = SkipSeparators(text, at + 1);
      const size_t start = end;
      while (end < text.size() && std::string_view("(),;[").find(text[end]) == std::string_view::npos &&
             !IsSpace(text[end]))
        ++end;
      pieces.push_back({":" + text.substr(start, end - start)});
      at = SkipSeparators(text, end);
      continue;
    }
    if (expectMember) {
      // This program's own internal node numbers stand right before their "(".
      size_t digits = at;
      while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
      // In "7(1,2)" the 7 is kept as literal text, not looked up as a tip, and expectMember stays
      // true for the "(" that follows. Digits without a "(" go on as a label.
      if (digits > at && digits < text.size() && text[digits] == '(') {
        pieces.push_back({text.substr(at, digits - at)});
        at = digits;
        continue;
      }
      std::string label = ReadLabel(text, at);
      const auto translated = translate.find(label);
      // Translated once only: the value is looked up as a taxon, not as another key.
      if (translated != translate.end()) label = translated->second;
      const int taxon = taxonOf(label);
      pieces.push_back({label, taxon});
      expectMember = false;
      at = SkipSeparators(text, at);
      continue;
    }
    // Anything else is left for the reader to report where it stands.
    pieces.push_back({std::string(1, c)});
    at = SkipSeparators(text, at + 1);
  }

  // All or nothing: one unknown or repeated tip leaves every tip as a label, so numbers and labels
  // are not mixed. With taxa A, B, C, "(A,C,B)" gives "(1,3,2)", while "(A,X)" keeps its labels.
  // Taxa absent from the tree do not clear the flag.
  std::set<int> seen;
  bool numbered = true;
  for (const Piece& piece : pieces)
    if (piece.taxon == 0 || (piece.taxon > 0 && !seen.insert(piece.taxon).second)) numbered = false;
  CleanTree clean;
  clean.numbered = numbered;
  for (const Piece& piece : pieces)
    clean.newick += (numbered && piece.taxon > 0) ? std::to_string(piece.taxon) : piece.text;
  return clean;
}

bool IsNexusText(const std::string& text) {
  size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (at < text.size() && IsSpace(text[at])) ++at;
  static constexpr std::string_view kWord = "#nexus";
  if (text.size() - at < kWord.size()) return false;
  for (size_t k = 0; k < kWord.size(); ++k)
    if (Lower(text[at + k]) != kWord[k]) return false;
  return true;
}

namespace {

// Words of a Nexus file: white space and [comments] separate them, ";" "," and "=" stand
// alone, quoted words keep their blanks. Lower case unless quoted.
class NexusWords {
 public:
  // Keeps a reference, so the string must outlive this object.
  explicit NexusWords(const std::string& file) : text(file) {}

  size_t At() const { return at; }
  void Seek(size_t offset) { at = offset; }
  // Also moves the position past blanks and comments, which Next relies on to stand on the first
  // character of a word.
  bool AtEnd() { return (at = SkipSeparators(text, at)) >= text.size(); }

  std::string Next(bool* quoted = nullptr) {
    if (quoted != nullptr) *quoted = false;
    // At the end of the text each call gives an empty word, so loops over words have to test for
    // it. Words come back as written; keywords are compared through Lowered, while translate keys
    // and labels keep their case.
    if (AtEnd()) return "";
    const char c = text[at];
    if (c == ';' || c == ',' || c == '=') {
      ++at;
      return std::string(1, c);
    }
    if (c == '\'') {
      if (quoted != nullptr) *quoted = true;
      return ReadLabel(text, at);
    }
    std::string word;
    while (at < text.size() && !IsSpace(text[at]) &&
           std::string_view(";,=['").find(text[at]) == std::string_view::npos)
      word.push_back(text[at++]);
    return word;
  }

  // The text up to the next ";" outside quotes and comments, and past it.
  std::string UpToSemicolon() {
    // The piece keeps its quotes and comments, since CleanNewick parses them later; the ";" itself
    // is left out.
    const size_t start = at;
    while (at < text.size() && text[at] != ';') {
      if (text[at] == '[')
        at = SkipComment(text, at);
      else if (text[at] == '\'') {
        ReadLabel(text, at);
      } else {
        ++at;
      }
    }
    const std::string piece = text.substr(start, at - start);
    if (at < text.size()) ++at;
    return piece;
  }

 private:
  const std::string& text;
  size_t at = 0;
};

std::string Lowered(std::string word) {
  for (char& c : word) c = Lower(c);
  return word;
}

}  // namespace

std::vector<NexusTreeText> NexusTreeTexts(const std::string& text, const std::string& fileName) {
  std::vector<NexusTreeText> trees;
  NexusWords words(text);
  words.Next();  // #NEXUS
  while (!words.AtEnd()) {
    // Words outside a TREES block are passed over one at a time until the next "begin".
    if (Lowered(words.Next()) != "begin") continue;
    const std::string block = Lowered(words.Next());
    words.Next();  // ;
    if (block != "trees") continue;
    std::map<std::string, std::string> translate;
    for (;;) {
      // Without this test a block lacking its end would loop for ever, as Next no longer advances
      // there.
      if (words.AtEnd())
        throw ErrorException("The TREES block of %s ends without \"end;\"!", fileName.c_str());
      const std::string command = Lowered(words.Next());
      if (command == "end" || command == "endblock") {
        words.Next();
        break;
      }
      if (command == "translate") {
        for (;;) {
          const std::string key = words.Next();
          // A ";" in place of a key allows a comma after the last entry. An empty key at the end
          // of the text leaves the table, and the block loop then raises the error.
          if (key == ";" || key.empty()) break;
          const std::string value = words.Next();
          if (value.empty() || value == ";")
            throw ErrorException("The translate table of %s ends after the key %s!",
                fileName.c_str(), key.c_str());
          translate[key] = value;
          const std::string after = words.Next();
          if (after == ";") break;
          if (after != ",")
            throw ErrorException("The translate table of %s lacks a comma after %s %s!",
                fileName.c_str(), key.c_str(), value.c_str());
        }
      } else if (command == "tree" || command == "utree") {
        // "tree [*] name = [&U] (...);": the description starts at its "(".
        const std::string rest = words.UpToSemicolon();
        const size_t equals = rest.find('=');
        if (equals == std::string::npos)
          throw ErrorException("A tree command of %s has no \"=\": %.60s", fileName.c_str(),
              rest.c_str());
        // Puts back the ";" that UpToSemicolon dropped. The table is copied as it stands now, so a
        // translate command acts only on the trees after it in its block.
        trees.push_back({rest.substr(equals + 1) + ";", translate});
      } else if (command != ";") {
        // Other commands are skipped whole, so their words are not taken for commands; a lone ";"
        // has nothing left to skip.
        words.UpToSemicolon();
      }
    }
  }
  if (trees.empty()) throw ErrorException("No tree found in the Nexus file %s!", fileName.c_str());
  return trees;
}

std::vector<CleanTree> NexusTrees(
    const std::string& text, const DataMatrix& data, const std::string& fileName) {
  std::vector<CleanTree> trees;
  for (const NexusTreeText& tree : NexusTreeTexts(text, fileName))
    trees.push_back(CleanNewick(tree.newick, data, tree.translate));
  return trees;
}
