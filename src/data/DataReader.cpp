#include "data/DataReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ErrorException.h"
#include "base/Files.h"
#include "base/Format.h"
#include "base/MessageLog.h"
#include "data/DataMatrix.h"

namespace {

// Messages quote at most this much of a word of the data file.
constexpr size_t kQuotedWordLength = 40;

// A data file that is not a regular file is read up to this many bytes.
constexpr size_t kMaxStreamedBytes = size_t{256} << 20;

// The progress of a layout that read every row and then found something wrong after them:
// beyond any other layout's failure, though a layout that reads the file still wins.
constexpr long long kReadEveryRow = LLONG_MAX;

constexpr const char* kCommentsMessage =
    "\nERROR: Confused by comments (i.e. [...]) in datafile.\n"
    "Please remove comments by exporting dataset from PAUP* a similar program.\n";
constexpr const char* kNtaxMessage = "Problem reading ntax on dimensions line of Nexus file!";
constexpr const char* kNcharMessage = "Problem reading nchar on dimensions line of Nexus file!";
constexpr const char* kNoDimensionsMessage =
    "Could not find the dimensions line (dimensions ntax=N nchar=M;) of Nexus file!";

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = Lower(c);
  return lower;
}

// A byte of the file as a message shows it: 'J', or its code when it does not print.
std::string Shown(int c) {
  if (c > ' ' && c < 127) return Format("'%c'", static_cast<char>(c));
  return Format("0x%02X", static_cast<unsigned>(c));
}

// A word a person may have meant as a number (1e5, 2.5, -3): it starts with a digit, a sign or
// a point and holds nothing else but those and exponent letters.
bool LooksLikeANumber(std::string_view word) {
  if (word.empty() || !(IsDigit(word[0]) || word[0] == '-' || word[0] == '+' || word[0] == '.'))
    return false;
  for (const char c : word)
    if (!(IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) return false;
  return true;
}

// The value of the optional sign and digits at the start of text[from..], like atoi but
// clamped to the range of int instead of overflowing; 0 when no digit follows.
int LeadingInt(std::string_view text, size_t from) {
  if (from >= text.size()) return 0;
  text.remove_prefix(from);
  size_t at = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '-' || text[0] == '+') ++at;
  long long value = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at)
    if (value <= INT_MAX) value = value * 10 + (text[at] - '0');
  if (negative) value = -value;
  return static_cast<int>(value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : value);
}

// A word that is an integer and nothing else: an optional sign and at least one digit.
bool IsIntegerWord(std::string_view word) {
  size_t at = (!word.empty() && (word[0] == '-' || word[0] == '+')) ? 1 : 0;
  if (at == word.size()) return false;
  for (; at < word.size(); ++at)
    if (!IsDigit(word[at])) return false;
  return true;
}

// The data file as bytes, with its name for messages. Holding the whole file lets a reader
// compare a declared matrix size with what the file can hold before allocating anything for
// it, and lets every message name the line and column of any byte.
class Source {
 public:
  Source(std::string path, std::string bytes) : name(std::move(path)), text(std::move(bytes)) {}

  const std::string& Name() const { return name; }
  const std::string& Text() const { return text; }
  size_t Size() const { return text.size(); }

  int LineOf(size_t offset) const {
    offset = std::min(offset, text.size());
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + offset, '\n'));
  }
  // "DS1.fa line 14 column 3"
  std::string At(size_t offset) const {
    offset = std::min(offset, text.size());
    const size_t lineStart = text.rfind('\n', offset == 0 ? 0 : offset - 1);
    const size_t column =
        (lineStart == std::string::npos || offset == 0) ? offset + 1 : offset - lineStart;
    return Format("%s line %d column %zu", name.c_str(), LineOf(offset), column);
  }
  // "DS1.fa line 14"
  std::string Line(size_t offset) const {
    return Format("%s line %d", name.c_str(), LineOf(offset));
  }

 private:
  std::string name;
  std::string text;
};

// A layout that did not fit the file: how many cells it read before the problem, and the
// message that names it. When several layouts are possible, the one that got furthest is
// most likely the one the file was written in, so its message is the one shown.
struct Mismatch {
  long long progress;
  std::string message;
};

std::string SameLabel(const Source& source, int first, int second, const std::string& label) {
  return Format("Taxa %d and %d of data file %s have the same label \"%s\"; every taxon needs a "
                "label of its own!",
      first, second, source.Name().c_str(), label.c_str());
}

std::string MoreRows(int taxa, std::string_view next, const std::string& lastLabel) {
  return Format("The data file holds more rows than the %d taxa it declares: \"%s\" follows the "
                "row of taxon %d (%s)!",
      taxa, std::string(next.substr(0, kQuotedWordLength)).c_str(), taxa, lastLabel.c_str());
}

// The characters with a meaning of their own in a matrix. The built-in missing codes (N, '-',
// '?') stay whatever is declared.
struct Symbols {
  char match = '.';  // copies the first row's state
  char missing = 0;
  char gap = 0;
};

// The matrix as the readers build it, before it is known to be complete and rectangular.
class Rows {
 public:
  Rows(const Source& file, const DataMatrix& coding, Symbols marks = Symbols())
      : source(file), data(coding), symbols(marks) {}

  int Count() const { return static_cast<int>(labels.size()); }
  long long Progress() const { return progress; }
  const std::string& Label(int taxon) const { return labels[taxon]; }
  size_t LabelAt(int taxon) const { return labelAt[taxon]; }
  int Sites(int taxon) const { return static_cast<int>(cells[taxon].size()); }
  const std::vector<unsigned char>& Cells(int taxon) const { return cells[taxon]; }

  int AddTaxon(std::string label, size_t at) {
    if (label.empty()) throw Mismatch{progress, source.At(at) + ": a taxon without a label"};
    if (label.size() > DataMatrix::kMaxLabelLength)
      throw Mismatch{progress,
          Format("problem reading data!\nThe label of taxon %d (line %d of data file %s) has %zu "
                 "characters; at most %d are allowed.",
              Count() + 1, source.LineOf(at), source.Name().c_str(), label.size(),
              DataMatrix::kMaxLabelLength)};
    labels.push_back(std::move(label));
    labelAt.push_back(at);
    cells.emplace_back();
    return Count() - 1;
  }

  // Appends the state of the byte at `at` to the row of `taxon`.
  void AddState(int taxon, size_t at) {
    const char c = source.Text()[at];
    cells[taxon].push_back(Code(taxon, c, at));
    ++progress;
  }

  // Appends the union of a set of states such as {AG} or (AG), written from `from` up to the
  // closing bracket at `to`.
  void AddStateSet(int taxon, size_t from, size_t to) {
    unsigned char set = 0;
    for (size_t k = from + 1; k < to; ++k) {
      const unsigned char c = static_cast<unsigned char>(source.Text()[k]);
      if (IsSpace(c) || c == ',') continue;
      set |= Code(taxon, static_cast<char>(c), k);
    }
    if (set == 0) set = DataMatrix::kMissing;
    cells[taxon].push_back(set);
    ++progress;
  }

  // Every row of `sites` states, or the message naming the first one that is not.
  // `weight` ranks this failure among the layouts tried (the progress made, by default).
  void CheckLengths(int sites, long long weight = -1) const {
    for (int t = 0; t < Count(); ++t)
      if (Sites(t) != sites)
        throw Mismatch{weight >= 0 ? weight : progress, Format("%s: taxon %s has %d sites, the others %d",
                                     source.Line(labelAt[t]).c_str(), labels[t].c_str(), Sites(t),
                                     sites)};
  }

  // Refuses two taxa of the same label, naming both rows.
  void CheckUnique() const {
    std::map<std::string_view, int> first;
    for (int t = 0; t < Count(); ++t) {
      const auto [at, inserted] = first.emplace(labels[t], t);
      // Two leaves of one name make every tree, constraint and result ambiguous.
      if (!inserted)
        throw Mismatch{progress, SameLabel(source, at->second + 1, t + 1, labels[t])};
    }
  }

  void CopyInto(DataMatrix& matrix, int sites) const {
    matrix.NewMatrix(Count(), sites);
    for (int t = 0; t < Count(); ++t) {
      matrix.SetTaxonLabel(t, labels[t]);
      for (int j = 0; j < sites; ++j) matrix.SetDatum(t, j, cells[t][j]);
    }
  }

  // Whether a byte reads as a state here (a label made of such bytes cannot be told from a
  // sequence).
  bool IsState(char c) const {
    return c == symbols.match || (c != 0 && (c == symbols.missing || c == symbols.gap)) ||
           data.StateCode(c) != 0;
  }

 private:
  unsigned char Code(int taxon, char c, size_t at) const {
    if (c != 0 && (c == symbols.missing || c == symbols.gap)) return DataMatrix::kMissing;
    if (c == symbols.match) {
      // The first row has no reference state, so there it means missing data.
      const size_t site = cells[taxon].size();
      return (taxon == 0 || site >= cells[0].size()) ? DataMatrix::kMissing : cells[0][site];
    }
    const unsigned char code = data.StateCode(c);
    if (code == 0)
      throw Mismatch{progress,
          Format("ERROR: Unknown character!\nThe character %s at column %zu of taxon %d (%s), line "
                 "%d of data file %s, is not a base, an ambiguity code, a gap or a missing-data "
                 "mark.",
              Shown(static_cast<unsigned char>(c)).c_str(), cells[taxon].size() + 1, taxon + 1,
              labels[taxon].c_str(), source.LineOf(at), source.Name().c_str())};
    return code;
  }

  const Source& source;
  const DataMatrix& data;
  Symbols symbols;
  std::vector<std::string> labels;
  std::vector<size_t> labelAt;
  std::vector<std::vector<unsigned char>> cells;
  long long progress = 0;
};

// A position in the file and the moves every layout shares.
class Cursor {
 public:
  Cursor(const Source& file, size_t from) : text(file.Text()), at(from) {}

  size_t At() const { return at; }
  void Seek(size_t offset) { at = offset; }
  bool AtEnd() const { return at >= text.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(text[at]); }
  void Skip() { ++at; }

  void SkipSpace() {
    while (!AtEnd() && IsSpace(Peek())) ++at;
  }
  // Spaces and tabs only: the line break stays.
  void SkipBlanks() {
    while (!AtEnd() && IsSpace(Peek()) && Peek() != '\n') ++at;
  }

  // The next run of non-white-space bytes; empty at the end of the file.
  std::string_view NextWord() {
    SkipSpace();
    const size_t start = at;
    while (!AtEnd() && !IsSpace(Peek())) ++at;
    return std::string_view(text).substr(start, at - start);
  }

  // Skips through the ']' that closes the comment opened just before; nested comments
  // count. False when the file ends first.
  bool SkipComment() {
    int depth = 1;
    while (!AtEnd()) {
      const char c = text[at++];
      if (c == '[') ++depth;
      if (c == ']' && --depth == 0) return true;
    }
    return false;
  }

  // A leading block starts with '/' and runs through the first empty line; a line holding
  // only a carriage return counts as empty, so files written on Windows behave the same.
  void SkipLeadingCommentBlocks() {
    while (!AtEnd() && Peek() == '/') {
      NextLine();
      while (!AtEnd()) {
        const std::string_view line = NextLine();
        if (line.empty() || line == "\r") break;
      }
    }
  }

  // True when only blanks stand between here and the end of the line (or of the file).
  bool LineEndsBeforeNextWord() const {
    for (size_t k = at; k < text.size(); ++k) {
      if (text[k] == '\n') return true;
      if (!IsSpace(static_cast<unsigned char>(text[k]))) return false;
    }
    return true;
  }

  // The rest of the current line without its line break (and carriage return); moves to the
  // start of the next line.
  std::string_view NextLine() {
    const size_t start = at;
    while (!AtEnd() && text[at] != '\n') ++at;
    size_t end = at;
    if (!AtEnd()) ++at;
    if (end > start && text[end - 1] == '\r') --end;
    return std::string_view(text).substr(start, end - start);
  }

 private:
  const std::string& text;
  size_t at;
};

std::string ReadWholeFile(const std::string& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) throw ErrorException("data file not found: %s!", path.c_str());
  // A regular file ends; a device or a pipe may not (/dev/zero), so those are read only up to
  // a size no alignment sent that way reaches.
  struct stat info;
  const bool regular = ::fstat(::fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode);
  std::string bytes;
  char chunk[1 << 16];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    bytes.append(chunk, got);
    if (!regular && bytes.size() > kMaxStreamedBytes)
      throw ErrorException(
          "data file %s is not a regular file and gives more than %zu megabytes without an end; "
          "copy the data into a file and name that file in datafname",
          path.c_str(), kMaxStreamedBytes >> 20);
  }
  // A folder opens like a file on some systems but cannot be read.
  if (std::ferror(file.get())) throw ErrorException("could not read data file %s!", path.c_str());
  // Some editors start a text file with the byte order mark of UTF-8; it is not part of the
  // first word.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  return bytes;
}

std::string Trimmed(std::string_view text) {
  size_t from = 0, to = text.size();
  while (from < to && IsSpace(static_cast<unsigned char>(text[from]))) ++from;
  while (to > from && IsSpace(static_cast<unsigned char>(text[to - 1]))) --to;
  return std::string(text.substr(from, to - from));
}

bool IsBlank(std::string_view line) {
  return std::all_of(
      line.begin(), line.end(), [](char c) { return IsSpace(static_cast<unsigned char>(c)); });
}

// ---------------------------------------------------------------------------------------
// PHYLIP: "N M", then the rows. The same header serves four layouts: labels up to white space
// (relaxed) or exactly ten characters (strict), each row whole (sequential) or in blocks of
// lines (interleaved). The file itself does not say which, so each is tried.

struct PhylipHeader {
  int taxa = 0, sites = 0;
  size_t afterNumbers = 0;  // just after the number of sites
  size_t firstDataLine = 0;  // the line after the one holding the number of sites
};


// Relaxed sequential, read as a stream of words and characters: the layout this program has
// always read, where line breaks mean nothing, comments may stand inside sequences, and the
// compressed copy's weights may follow. Returns where the matrix ends.
size_t ReadStreamRows(const Source& source, const PhylipHeader& header, Rows& rows) {
  Cursor cursor(source, header.afterNumbers);
  for (int i = 0; i < header.taxa; ++i) {
    cursor.SkipSpace();
    if (cursor.AtEnd())
      throw Mismatch{rows.Progress(), Format("%s: the file ends after %d of the %d taxa it declares",
                                          source.Name().c_str(), i, header.taxa)};
    if (cursor.Peek() == '[') throw Mismatch{rows.Progress(), kCommentsMessage};
    // The label runs up to white space or ']' (consumed, not part of it).
    const size_t labelAt = cursor.At();
    while (!cursor.AtEnd() && !IsSpace(cursor.Peek()) && cursor.Peek() != ']') cursor.Skip();
    const int taxon =
        rows.AddTaxon(source.Text().substr(labelAt, cursor.At() - labelAt), labelAt);
    if (!cursor.AtEnd() && cursor.Peek() == ']') cursor.Skip();

    for (int j = 0; j < header.sites; ++j) {
      cursor.SkipSpace();
      while (!cursor.AtEnd() && cursor.Peek() == '[') {
        cursor.Skip();
        if (!cursor.SkipComment()) break;
        cursor.SkipSpace();
      }
      // A line layout that read the whole file names the short row itself, so it wins a tie.
      if (cursor.AtEnd())
        throw Mismatch{rows.Progress() - 1,
            Format("The data file ends after %d of the %d characters of taxon %d (%s)!", j,
                header.sites, i + 1, rows.Label(taxon).c_str())};
      rows.AddState(taxon, cursor.At());
      cursor.Skip();
    }
  }
  return cursor.At();
}

// The line-based layouts: labels relaxed or strict, rows whole or interleaved. An interleaved
// file's first block holds the labels; the lines after it continue the rows in turn.
enum class LabelRule {
  kWord,       // up to white space
  kTen,        // exactly ten characters (strict PHYLIP), glued to the sequence or padded
  kTwoSpaces,  // up to two spaces or a tab: labels with single spaces, as some writers emit
};

// Returns where the lines of numbers after the rows start, std::string::npos when none do.
size_t ReadLineRows(const Source& source, const PhylipHeader& header, LabelRule rule,
    bool interleaved, Rows& rows) {
  Cursor cursor(source, header.firstDataLine);
  int line = 0;  // non-blank lines read so far
  size_t tailAt = std::string::npos;
  while (!cursor.AtEnd()) {
    const size_t lineAt = cursor.At();
    const std::string_view text = cursor.NextLine();
    if (IsBlank(text)) continue;
    // The compressed copy's weights and state counts follow complete rows.
    const std::string first = Trimmed(text).substr(0, 2);
    if (rows.Count() == header.taxa && (IsDigit(first[0]) || (first[0] == '-' && IsDigit(first[1])))) {
      bool complete = true;
      for (int t = 0; t < rows.Count(); ++t) complete = complete && rows.Sites(t) == header.sites;
      if (complete) {
        tailAt = lineAt;
        break;
      }
    }
    size_t from = 0;
    int taxon;
    if (rows.Count() < header.taxa &&
        (interleaved || rows.Count() == 0 || rows.Sites(rows.Count() - 1) >= header.sites)) {
      // A new row: its label first.
      if (rule == LabelRule::kTen) {
        from = std::min<size_t>(10, text.size());
        taxon = rows.AddTaxon(Trimmed(text.substr(0, from)), lineAt);
      } else if (rule == LabelRule::kTwoSpaces) {
        size_t end = text.find('\t');
        end = std::min(end, text.find("  "));
        from = std::min(end, text.size());
        taxon = rows.AddTaxon(Trimmed(text.substr(0, from)), lineAt);
      } else {
        while (from < text.size() && IsSpace(static_cast<unsigned char>(text[from]))) ++from;
        const size_t start = from;
        while (from < text.size() && !IsSpace(static_cast<unsigned char>(text[from]))) ++from;
        taxon = rows.AddTaxon(std::string(text.substr(start, from - start)), lineAt + start);
      }
      if (rows.Label(taxon).find('[') != std::string::npos) throw Mismatch{0, kCommentsMessage};
    } else if (interleaved) {
      taxon = line % header.taxa;
    } else {
      taxon = rows.Count() - 1;
      if (rows.Sites(taxon) >= header.sites)
        throw Mismatch{rows.Progress(),
            Format("%s: text after the last of the %d taxa", source.Line(lineAt).c_str(),
                header.taxa)};
    }
    // Writers of these layouts start each sequence on its label's line; a label alone on its
    // line means the labels were cut wrongly.
    if (from > 0 && IsBlank(text.substr(from)))
      throw Mismatch{0, Format("%s: taxon %s has no sites", source.Line(lineAt).c_str(),
                            rows.Label(taxon).c_str())};
    for (size_t k = from; k < text.size(); ++k) {
      const unsigned char c = static_cast<unsigned char>(text[k]);
      if (IsSpace(c)) continue;
      // These layouts have no comments, so one makes them a worse fit than the stream layout,
      // whatever they read before it.
      if (c == '[') throw Mismatch{0, kCommentsMessage};
      rows.AddState(taxon, lineAt + k);
    }
    ++line;
  }
  bool allEqual = true;
  for (int t = 0; t < rows.Count(); ++t) {
    allEqual = allEqual && rows.Sites(t) == rows.Sites(0);
    // A row without any state means the labels were cut wrongly: this layout is unlikely.
    if (rows.Sites(t) == 0)
      throw Mismatch{0, Format("%s: taxon %s has no sites", source.Line(rows.LabelAt(t)).c_str(),
                            rows.Label(t).c_str())};
  }
  if (rows.Count() < header.taxa)
    throw Mismatch{rows.Progress(), Format("%s: the file ends after %d of the %d taxa it declares",
                                        source.Name().c_str(), rows.Count(), header.taxa)};
  if (allEqual && rows.Sites(0) != header.sites)
    throw Mismatch{rows.Progress(),
        Format("%s line 1: the file declares %d sites, its rows have %d", source.Name().c_str(),
            header.sites, rows.Sites(0))};
  // One line per taxon, each starting with its label: a row of the wrong length is then the
  // likeliest fault, whatever the stream layout makes of the letters after it.
  rows.CheckLengths(header.sites, line == header.taxa ? LLONG_MAX : -1);
  return tailAt;
}

// What follows the rows of the compressed layout: a weight per column, then a state count per
// column; either may be absent (empty).
struct Tail {
  std::vector<int> weights, counts;
};

// Reads what follows the rows from `at`: nothing, or whole lines of numbers. A row beyond the
// declared taxa or a cut or damaged line would otherwise change the data without a word.
Tail ReadTail(const Source& source, size_t at, int sites, const Rows& rows) {
  Tail tail;
  Cursor text(source, at);
  text.SkipSpace();
  if (text.AtEnd()) return tail;
  const size_t nextAt = text.At();
  const std::string_view next = text.NextWord();
  if (!LooksLikeANumber(next))
    throw Mismatch{kReadEveryRow, MoreRows(rows.Count(), next, rows.Label(rows.Count() - 1))};
  const auto quoted = [](std::string_view word) {
    return std::string(word.substr(0, kQuotedWordLength));
  };
  // Reads one line of `sites` whole numbers, the first of them `start`.
  const auto readLine = [&](std::string_view start, size_t startAt, const char* what,
                            std::vector<int>& values) {
    std::string_view word = start;
    const int line = source.LineOf(startAt);
    for (int j = 0; j < sites; ++j) {
      // The program writes each of the two lines whole; one cut short must not borrow the
      // numbers of the next line.
      if (j > 0) word = text.LineEndsBeforeNextWord() ? std::string_view() : text.NextWord();
      if (word.empty())
        throw Mismatch{kReadEveryRow,
            Format("Line %d of data file %s holds %d of the %d %s of its columns!", line,
                source.Name().c_str(), j, sites, what)};
      if (!IsIntegerWord(word))
        throw Mismatch{kReadEveryRow,
            Format("Column %d of the %s in the data file is \"%s\", not a whole number!", j + 1,
                what, quoted(word).c_str())};
      values.push_back(LeadingInt(word, 0));
      if (&values == &tail.weights && (values.back() < 0 || values.back() == INT_MAX))
        throw Mismatch{kReadEveryRow,
            Format("Column weight %s in data file is not a number of sites!", quoted(word).c_str())};
    }
  };
  readLine(next, nextAt, "weights", tail.weights);
  text.SkipSpace();
  if (text.AtEnd()) return tail;
  const size_t countsAt = text.At();
  readLine(text.NextWord(), countsAt, "state counts", tail.counts);
  text.SkipSpace();
  if (!text.AtEnd())
    throw Mismatch{kReadEveryRow,
        Format("The data file goes on after the state counts of its columns: \"%s\"!",
            quoted(text.NextWord()).c_str())};
  return tail;
}

// ---------------------------------------------------------------------------------------
// FASTA: ">label description" lines, each followed by its sequence on any number of lines.

void ReadFasta(const Source& source, size_t from, Rows& rows) {
  Cursor cursor(source, from);
  int taxon = -1;
  while (!cursor.AtEnd()) {
    const size_t lineAt = cursor.At();
    const std::string_view text = cursor.NextLine();
    if (!text.empty() && text[0] == '>') {
      size_t start = 1;
      while (start < text.size() && IsSpace(static_cast<unsigned char>(text[start]))) ++start;
      size_t end = start;
      while (end < text.size() && !IsSpace(static_cast<unsigned char>(text[end]))) ++end;
      taxon = rows.AddTaxon(std::string(text.substr(start, end - start)), lineAt + start);
      continue;
    }
    // Lines starting with ';' are comments in the oldest FASTA files.
    if (IsBlank(text) || (taxon < 0 && text[0] == ';')) continue;
    if (taxon < 0)
      throw Mismatch{rows.Progress(), source.Line(lineAt) + ": text before the first '>' line"};
    for (size_t k = 0; k < text.size(); ++k)
      if (!IsSpace(static_cast<unsigned char>(text[k]))) rows.AddState(taxon, lineAt + k);
  }
  // The most common length is what the others are measured against.
  std::map<int, int> taxaOfLength;
  for (int t = 0; t < rows.Count(); ++t) ++taxaOfLength[rows.Sites(t)];
  int sites = 0, most = 0;
  for (const auto& [length, taxa] : taxaOfLength)
    if (taxa > most) sites = length, most = taxa;
  if (sites == 0)
    throw Mismatch{rows.Progress(), Format("%s: the sequences hold no sites", source.Name().c_str())};
  rows.CheckLengths(sites);
}

// ---------------------------------------------------------------------------------------
// Nexus: blocks of commands, words separated by white space and punctuation, [comments]
// anywhere, 'quoted words'. TAXA, DATA and CHARACTERS are read; every other block is skipped.

struct Token {
  std::string text;  // lower case unless quoted; empty at the end of the file
  std::string original;
  size_t at = 0;
  bool quoted = false;
};

class NexusReader {
 public:
  NexusReader(const Source& file, const DataMatrix& coding, size_t from)
      : source(file), data(coding), cursor(file, from) {}

  // Reads the file and fills `matrix`; every problem raises ErrorException.
  void Read(DataMatrix& matrix) {
    try {
      ReadBlocks();
    } catch (const Mismatch& mismatch) {
      throw ErrorException("%s", mismatch.message.c_str());
    } catch (const EndAfterMatrix&) {
    }
    if (!haveMatrix)
      throw ErrorException("%s", haveDimensions ? "Could not find data matrix!" : kNoDimensionsMessage);
    rows->CopyInto(matrix, sites);
  }

 private:
  struct EndAfterMatrix {};

  void ReadBlocks() {
    Next();  // #NEXUS
    for (;;) {
      const Token word = Next();
      if (word.text.empty() && !word.quoted) break;
      // Older files give the data commands without a block around them.
      if (!haveMatrix && !word.quoted && CharactersCommand(word, word.at, "DATA")) continue;
      if (word.text != "begin") continue;
      const Token name = Next();
      const size_t blockAt = name.at;
      Expect(";", "after the block name");
      if (name.text == "taxa")
        ReadTaxaBlock(blockAt);
      else if ((name.text == "data" || name.text == "characters") && !haveMatrix)
        ReadCharactersBlock(blockAt, name.original);
      else
        SkipBlock(blockAt, name.original);
    }
  }

  void SkipSeparators() {
    for (;;) {
      cursor.SkipSpace();
      if (cursor.AtEnd() || cursor.Peek() != '[') return;
      const size_t at = cursor.At();
      cursor.Skip();
      if (!cursor.SkipComment())
        throw ErrorException("%s: a comment '[' that is never closed", source.At(at).c_str());
    }
  }

  static bool IsPunctuation(unsigned char c) {
    return c == ';' || c == '=' || c == ',' || c == '[' || c == '\'' || c == '"';
  }

  Token Next() {
    SkipSeparators();
    Token token;
    token.at = cursor.At();
    if (cursor.AtEnd()) return token;
    const unsigned char c = cursor.Peek();
    if (c == '\'' || c == '"') {
      token.quoted = true;
      token.text = ReadQuoted(static_cast<char>(c));
      token.original = token.text;
      return token;
    }
    if (IsPunctuation(c)) {
      cursor.Skip();
      token.text = token.original = std::string(1, static_cast<char>(c));
      return token;
    }
    while (!cursor.AtEnd() && !IsSpace(cursor.Peek()) && !IsPunctuation(cursor.Peek())) {
      token.original.push_back(static_cast<char>(cursor.Peek()));
      cursor.Skip();
    }
    token.text = Lowered(token.original);
    return token;
  }

  // A quoted word from its opening quote; a doubled quote stands for one.
  std::string ReadQuoted(char quote) {
    const size_t at = cursor.At();
    cursor.Skip();
    std::string text;
    for (;;) {
      if (cursor.AtEnd())
        throw ErrorException("%s: a quote %c that is never closed", source.At(at).c_str(), quote);
      const char c = static_cast<char>(cursor.Peek());
      cursor.Skip();
      if (c == quote) {
        if (cursor.AtEnd() || cursor.Peek() != static_cast<unsigned char>(quote)) return text;
        cursor.Skip();
      }
      text.push_back(c);
    }
  }

  void Expect(const char* what, const char* where) {
    const Token token = Next();
    if (token.text != what || token.quoted)
      throw ErrorException("%s: '%s' expected %s, not %s", source.At(token.at).c_str(), what,
          where, token.original.empty() ? "the end of the file" : ("'" + token.original + "'").c_str());
  }

  Token NextInBlock(size_t blockAt, const std::string& name) {
    Token token = Next();
    // Files that stop after the matrix, without "end;", have always been read.
    if (token.text.empty() && !token.quoted && haveMatrix) throw EndAfterMatrix();
    if (token.text.empty() && !token.quoted)
      throw ErrorException("%s: the file ends inside the %s block that starts on line %d",
          source.Name().c_str(), name.c_str(), source.LineOf(blockAt));
    return token;
  }

  void SkipCommand(size_t blockAt, const std::string& name) {
    for (Token token = NextInBlock(blockAt, name); token.text != ";" || token.quoted;
         token = NextInBlock(blockAt, name)) {
    }
  }

  bool IsEnd(const Token& token) const {
    return !token.quoted && (token.text == "end" || token.text == "endblock");
  }

  void SkipBlock(size_t blockAt, const std::string& name) {
    for (Token token = NextInBlock(blockAt, name);; token = NextInBlock(blockAt, name)) {
      if (IsEnd(token)) {
        // "end" may also be a word inside a command, so only "end;" closes the block.
        const Token after = NextInBlock(blockAt, name);
        if (after.text == ";" && !after.quoted) return;
      }
    }
  }

  // The "key = value" items of a command up to its ';', keys in lower case; a key without
  // '=' has an empty value.
  std::vector<std::pair<Token, Token>> Items(size_t blockAt, const std::string& name) {
    std::vector<std::pair<Token, Token>> items;
    for (Token key = NextInBlock(blockAt, name); key.text != ";" || key.quoted;) {
      Token value;
      Token after = NextInBlock(blockAt, name);
      if (after.text == "=" && !after.quoted) {
        value = NextInBlock(blockAt, name);
        after = NextInBlock(blockAt, name);
      }
      items.emplace_back(key, value);
      key = after;
    }
    return items;
  }

  void ReadDimensions(size_t blockAt, const std::string& name, bool taxaBlock) {
    bool newTaxa = false;
    int declaredTaxa = 0, declaredSites = 0;
    bool gotTaxa = false;
    for (const auto& [key, value] : Items(blockAt, name)) {
      if (key.text == "newtaxa") newTaxa = true;
      if (key.text == "ntax") declaredTaxa = LeadingInt(value.original, 0), gotTaxa = true;
      if (key.text == "nchar") declaredSites = LeadingInt(value.original, 0);
    }
    if (taxaBlock) {
      if (declaredTaxa < 1) throw ErrorException("%s", kNtaxMessage);
      taxa = declaredTaxa;
      return;
    }
    haveDimensions = true;
    // A DATA block names its own taxa; a CHARACTERS block those of the TAXA block before it,
    // unless it says NEWTAXA.
    if (gotTaxa || newTaxa || taxonLabels.empty()) {
      taxa = declaredTaxa;
      if (newTaxa || (gotTaxa && declaredTaxa != static_cast<int>(taxonLabels.size())))
        taxonLabels.clear();
    }
    if (taxa < 1) throw ErrorException("%s", kNtaxMessage);
    sites = declaredSites;
    if (sites < 1) throw ErrorException("%s", kNcharMessage);
  }

  void ReadTaxaBlock(size_t blockAt) {
    const std::string name = "TAXA";
    taxonLabels.clear();
    for (;;) {
      const Token command = NextInBlock(blockAt, name);
      if (IsEnd(command)) {
        Expect(";", "after end");
        break;
      }
      if (command.text == "dimensions") {
        ReadDimensions(blockAt, name, true);
      } else if (command.text == "taxlabels") {
        for (Token label = NextInBlock(blockAt, name); label.text != ";" || label.quoted;
             label = NextInBlock(blockAt, name))
          taxonLabels.emplace_back(label.original, label.at);
      } else if (command.text != ";") {
        SkipCommand(blockAt, name);
      }
    }
    if (!taxonLabels.empty() && static_cast<int>(taxonLabels.size()) != taxa)
      throw ErrorException("%s: the TAXA block declares ntax=%d but lists %zu labels",
          source.Line(blockAt).c_str(), taxa, taxonLabels.size());
  }

  static bool IsSingleCharacter(const Token& value) { return value.original.size() == 1; }

  void ReadFormat(size_t blockAt, const std::string& name) {
    for (const auto& [key, value] : Items(blockAt, name)) {
      const std::string& v = value.text;
      if (key.text == "datatype") {
        if (v != "dna" && v != "rna" && v != "nucleotide")
          throw ErrorException("%s: datatype=%s; ORMEL reads DNA and RNA only",
              source.At(value.at).c_str(), value.original.c_str());
      } else if (key.text == "missing" || key.text == "gap" || key.text == "matchchar") {
        if (!IsSingleCharacter(value))
          throw ErrorException("%s: %s needs one character, not '%s'", source.At(value.at).c_str(),
              key.text.c_str(), value.original.c_str());
        const char c = value.original[0];
        if (key.text == "missing") symbols.missing = c;
        if (key.text == "gap") symbols.gap = c;
        if (key.text == "matchchar") symbols.match = c;
      } else if (key.text == "interleave") {
        interleaved = v.empty() || v == "yes" || v == "true";
      } else if (key.text == "transpose" || key.text == "nolabels") {
        throw ErrorException("%s: matrices written with %s are not read; write the matrix with "
                             "one labelled row per taxon",
            source.At(key.at).c_str(), key.text.c_str());
      }
    }
    // A declared missing or gap symbol wins over the default match symbol.
    if (symbols.match == '.' && (symbols.missing == '.' || symbols.gap == '.')) symbols.match = 0;
  }

  void ReadCharactersBlock(size_t blockAt, const std::string& name) {
    for (;;) {
      const Token command = NextInBlock(blockAt, name);
      if (IsEnd(command)) {
        Expect(";", "after end");
        return;
      }
      if (!CharactersCommand(command, blockAt, name) && command.text != ";")
        SkipCommand(blockAt, name);
    }
  }

  // Reads the command when it is one of the data commands read here.
  bool CharactersCommand(const Token& command, size_t blockAt, const std::string& name) {
    if (command.text == "dimensions")
      ReadDimensions(blockAt, name, false);
    else if (command.text == "format")
      ReadFormat(blockAt, name);
    else if (command.text == "matrix")
      ReadMatrix(command.at);
    else
      return false;
    return true;
  }

  // The label that starts a row: a quoted word, or bytes up to white space, a comment or ';'.
  Token RowLabel() {
    Token token;
    token.at = cursor.At();
    const unsigned char c = cursor.Peek();
    if (c == '\'' || c == '"') {
      token.quoted = true;
      token.original = ReadQuoted(static_cast<char>(c));
    } else {
      while (!cursor.AtEnd() && !IsSpace(cursor.Peek()) && cursor.Peek() != '[' &&
             cursor.Peek() != ';') {
        token.original.push_back(static_cast<char>(cursor.Peek()));
        cursor.Skip();
      }
    }
    token.text = token.original;
    return token;
  }

  // Whether the next line starts with a row label rather than more states: a taxon named
  // already, or a word that cannot be a sequence.
  bool NextLineStartsARow(const std::map<std::string, int>& taxonOf) {
    Cursor look = cursor;
    look.SkipSpace();
    if (look.AtEnd()) return true;
    const unsigned char c = look.Peek();
    if (c == ';' || c == '\'' || c == '"') return true;
    std::string word;
    while (!look.AtEnd() && !IsSpace(look.Peek()) && look.Peek() != '[' && look.Peek() != ';') {
      word.push_back(static_cast<char>(look.Peek()));
      look.Skip();
    }
    if (taxonOf.count(word) != 0) return true;
    for (const char k : word)
      if (!rows->IsState(k) && k != '(' && k != ')' && k != '{' && k != '}') return true;
    return false;
  }

  void ReadMatrix(size_t matrixAt) {
    if (!haveDimensions) throw ErrorException("%s", kNoDimensionsMessage);
    // Every label and every cell takes at least one byte of the file.
    if (static_cast<long long>(taxa) * (static_cast<long long>(sites) + 1) >
        static_cast<long long>(source.Size() - cursor.At()))
      throw ErrorException(
          "The data file is too short for the %d taxa and %d characters it declares!", taxa, sites);
    rows = std::make_unique<Rows>(source, data, symbols);
    std::map<std::string, int> taxonOf;
    const bool fixedTaxa = !taxonLabels.empty();
    if (fixedTaxa)
      for (const auto& [label, at] : taxonLabels) {
        const int taxon = rows->AddTaxon(label, at);
        if (!taxonOf.emplace(label, taxon).second)
          throw ErrorException("%s: taxa %d and %d of the TAXA block have the same label %s",
              source.Line(at).c_str(), taxonOf[label] + 1, taxon + 1, label.c_str());
      }
    std::vector<bool> started(static_cast<size_t>(taxa), false);
    for (;;) {
      SkipSeparators();
      if (cursor.AtEnd())
        throw ErrorException("%s: the file ends inside the matrix that starts on line %d",
            source.Name().c_str(), source.LineOf(matrixAt));
      if (cursor.Peek() == ';') {
        cursor.Skip();
        break;
      }
      const Token label = RowLabel();
      int taxon;
      const auto known = taxonOf.find(label.original);
      if (known != taxonOf.end()) {
        taxon = known->second;
        if (!interleaved && started[taxon])
          throw ErrorException("%s",
              SameLabel(source, taxon + 1,
                  static_cast<int>(std::count(started.begin(), started.end(), true)) + 1,
                  label.original)
                  .c_str());
      } else {
        if (fixedTaxa)
          throw ErrorException("%s: taxon %s is not among the labels of the TAXA block",
              source.At(label.at).c_str(), label.original.c_str());
        if (rows->Count() == taxa)
          throw ErrorException(
              "%s", MoreRows(taxa, label.original, rows->Label(taxa - 1)).c_str());
        taxon = rows->AddTaxon(label.original, label.at);
        taxonOf.emplace(label.original, taxon);
      }
      started[taxon] = true;
      ReadRowStates(taxon, taxonOf);
    }
    if (rows->Count() < taxa)
      throw ErrorException("%s: the matrix has %d rows, but ntax=%d",
          source.Line(matrixAt).c_str(), rows->Count(), taxa);
    for (int t = 0; t < taxa; ++t)
      if (!started[t])
        throw ErrorException("%s: taxon %s of the TAXA block has no row in the matrix",
            source.Line(matrixAt).c_str(), rows->Label(t).c_str());
    rows->CheckLengths(sites);
    haveMatrix = true;
  }

  // The states of one row (or, interleaved, of one line of it).
  void ReadRowStates(int taxon, const std::map<std::string, int>& taxonOf) {
    for (;;) {
      cursor.SkipBlanks();
      if (cursor.AtEnd()) return;
      const unsigned char c = cursor.Peek();
      if (c == ';') return;
      if (c == '\n') {
        if (interleaved) return;
        if (rows->Sites(taxon) >= sites || NextLineStartsARow(taxonOf)) return;
        cursor.Skip();
        continue;
      }
      if (!interleaved && rows->Sites(taxon) >= sites) return;
      if (c == '[') {
        SkipSeparatorsOnLine();
        continue;
      }
      const size_t at = cursor.At();
      if (c == '(' || c == '{') {
        const char close = c == '(' ? ')' : '}';
        const size_t end = source.Text().find(close, at);
        if (end == std::string::npos)
          throw ErrorException("%s: a state set %c that is never closed", source.At(at).c_str(), c);
        rows->AddStateSet(taxon, at, end);
        cursor.Seek(end + 1);
      } else {
        rows->AddState(taxon, at);
        cursor.Skip();
      }
      if (interleaved && rows->Sites(taxon) > sites)
        throw ErrorException("%s, taxon %s: more than the %d sites declared",
            source.At(at).c_str(), rows->Label(taxon).c_str(), sites);
    }
  }

  void SkipSeparatorsOnLine() {
    const size_t at = cursor.At();
    cursor.Skip();
    if (!cursor.SkipComment())
      throw ErrorException("%s: a comment '[' that is never closed", source.At(at).c_str());
  }

  const Source& source;
  const DataMatrix& data;
  Cursor cursor;
  std::vector<std::pair<std::string, size_t>> taxonLabels;  // of the TAXA block, with offsets
  int taxa = 0, sites = 0;
  bool haveDimensions = false, haveMatrix = false, interleaved = false;
  Symbols symbols;
  std::unique_ptr<Rows> rows;
};

}  // namespace

namespace {

enum class Layout { kNexus, kFasta, kPhylip, kUnknown };

// The content decides; the extension only names what the file was meant to be when its
// content fits no layout.
std::string ExpectedLayout(const std::string& path) {
  const size_t dot = path.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : Lowered(path.substr(dot + 1));
  if (extension == "fa" || extension == "fasta" || extension == "fas" || extension == "fna")
    return " (a FASTA file starts with '>')";
  if (extension == "phy" || extension == "phylip")
    return " (a PHYLIP file starts with the numbers of taxa and sites)";
  if (extension == "nex" || extension == "nexus" || extension == "nxs")
    return " (a Nexus file starts with #NEXUS)";
  return " (FASTA starts with '>', PHYLIP with the numbers of taxa and sites, Nexus with #NEXUS)";
}

// Reads the PHYLIP family into `data`; returns the weights and state counts that followed the
// rows (the compressed copy's).
Tail ReadPhylip(const Source& source, size_t from, DataMatrix& data) {
  Cursor cursor(source, from);
  PhylipHeader header;
  header.taxa = LeadingInt(cursor.NextWord(), 0);
  const std::string_view second = cursor.NextWord();
  header.sites = LeadingInt(second, 0);
  header.afterNumbers = cursor.At();
  if (header.taxa < 1)
    throw ErrorException("%s line 1: the number of taxa must be at least 1", source.Name().c_str());
  if (!IsIntegerWord(second) || header.sites < 1)
    throw ErrorException("%s: the number of sites after the number of taxa must be at least 1",
        source.Line(header.afterNumbers).c_str());
  // Every label and every cell takes at least one byte of the file.
  if (static_cast<long long>(header.taxa) * (static_cast<long long>(header.sites) + 1) >
      static_cast<long long>(source.Size() - cursor.At()))
    throw ErrorException("The data file is too short for the %d taxa and %d characters it declares!",
        header.taxa, header.sites);
  cursor.NextLine();
  header.firstDataLine = cursor.At();

  int dataLines = 0;
  for (Cursor lines(source, header.firstDataLine); !lines.AtEnd();)
    if (!IsBlank(lines.NextLine())) ++dataLines;
  // When the lines can be blocks of one line per taxon, that reading comes first: a short
  // row is then reported as short rather than as the next label read as its states, and
  // labels made of state letters (a, b, c) are not taken for sequence.
  enum Kind {
    kStream,
    kRelaxedInterleaved,
    kStrictSequential,
    kStrictInterleaved,
    kSpacedInterleaved
  };
  const std::vector<Kind> order = dataLines % header.taxa == 0 ?
      std::vector<Kind>{kRelaxedInterleaved, kStream, kStrictInterleaved, kStrictSequential,
          kSpacedInterleaved} :
      std::vector<Kind>{kStream, kRelaxedInterleaved, kStrictSequential, kStrictInterleaved,
          kSpacedInterleaved};
  Mismatch best{-1, ""};
  for (const Kind kind : order) {
    Rows rows(source, data);
    try {
      size_t tailAt = 0;
      if (kind == kStream)
        tailAt = ReadStreamRows(source, header, rows);
      else
        tailAt = ReadLineRows(source, header,
            kind == kSpacedInterleaved ? LabelRule::kTwoSpaces :
            kind == kRelaxedInterleaved ? LabelRule::kWord :
                                          LabelRule::kTen,
            kind != kStrictSequential, rows);
      const Tail tail = tailAt == std::string::npos ? Tail() :
                                                      ReadTail(source, tailAt, header.sites, rows);
      rows.CheckUnique();
      rows.CopyInto(data, header.sites);
      return tail;
    } catch (const Mismatch& mismatch) {
      if (mismatch.progress > best.progress) best = mismatch;
    }
  }
  throw ErrorException("%s", best.message.c_str());
}

}  // namespace

bool ReadDataFile(const std::string& path, DataMatrix& data) {
  const Source source(path, ReadWholeFile(path));
  data.NewMatrix(0, 0);
  Cursor text(source, 0);
  text.SkipLeadingCommentBlocks();
  text.SkipSpace();
  if (text.AtEnd()) throw ErrorException("The data file %s is empty!", path.c_str());
  const size_t start = text.At();
  const std::string first = Lowered(Cursor(source, start).NextWord());
  Layout layout = Layout::kUnknown;
  if (first.compare(0, 6, "#nexus") == 0)
    layout = Layout::kNexus;
  else if (text.Peek() == '>')
    layout = Layout::kFasta;
  else if (IsDigit(first[0]) || ((first[0] == '-' || first[0] == '+') && first.size() > 1 &&
                                    IsDigit(first[1])))
    layout = Layout::kPhylip;

  Tail tail;
  switch (layout) {
    case Layout::kNexus:
      NexusReader(source, data, start).Read(data);
      return true;
    case Layout::kFasta: {
      Rows rows(source, data);
      try {
        ReadFasta(source, start, rows);
        rows.CheckUnique();
      } catch (const Mismatch& mismatch) {
        throw ErrorException("%s", mismatch.message.c_str());
      }
      rows.CopyInto(data, rows.Sites(0));
      return true;
    }
    case Layout::kPhylip:
      tail = ReadPhylip(source, start, data);
      break;
    case Layout::kUnknown:
      throw ErrorException("%s is not an alignment ORMEL reads%s", path.c_str(),
          ExpectedLayout(path).c_str());
  }
  if (tail.weights.empty()) return true;

  // The compressed layout: the patterns' weights, and their state counts.
  data.count = tail.weights;
  data.dense = true;
  long long total = 0;
  for (const int weight : data.count) total += weight;
  if (total >= INT_MAX)
    throw ErrorException("Column weights in data file add up to more sites than can be counted!");
  if (total == 0)
    throw ErrorException("Every column weight in data file %s is 0: there are no sites to analyse!",
        path.c_str());
  data.totalNChar = static_cast<int>(total);
  if (!tail.counts.empty()) data.numStates = tail.counts;
  return true;
}

int ReadData(
    DataMatrix& data, const std::string& path, const std::string& outputPrefix, bool saveCompressed) {
  if (!FileExists(path)) throw ErrorException("data file not found: %s!", path.c_str());
  MessageLog::Print("Reading data file: %s...", path.c_str());
  if (!ReadDataFile(path, data) || data.NChar() < 1) throw ErrorException("problem reading data!");

  data.Summarize();
  MessageLog::Print(" %d constant characters.", data.NConstant());
  MessageLog::Print(" %d parsimony-informative characters.", data.NInformative());
  MessageLog::Print(" %d autapomorphic characters.", data.NAutapomorphic());
  MessageLog::Print(
      " %d total characters.", data.NConstant() + data.NInformative() + data.NAutapomorphic());

  if (!data.Dense()) {
    MessageLog::Print("Compressing data matrix...");
    data.Compress();
    MessageLog::Print("%d columns in data matrix after compression.", data.NChar());
    if (data.NChar() < 1) throw ErrorException("Every column of the data matrix is missing data!");
  } else {
    MessageLog::Print("Datafile already compressed.");
    MessageLog::Print("%d columns in compressed data matrix.\n", data.NChar());
  }
  data.FindConstantPatterns();
  if (!data.Dense() && saveCompressed) data.SaveCompressed(path, outputPrefix);
  return 0;
}
