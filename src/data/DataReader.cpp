#include "data/DataReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/ErrorException.h"
#include "base/Files.h"
#include "base/MessageLog.h"
#include "data/DataMatrix.h"

namespace {

// Messages quote at most this much of a word of the data file.
constexpr size_t kQuotedWordLength = 40;

// A data file that is not a regular file is read up to this many bytes.
constexpr size_t kMaxStreamedBytes = size_t{256} << 20;

constexpr const char* kCommentsMessage =
    "\nERROR: Confused by comments (i.e. [...]) in datafile.\n"
    "Please remove comments by exporting dataset from PAUP* a similar program.\n";

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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

// A byte of the file as a message shows it: 'J', or its code when it does not print.
std::string Shown(int c) {
  char text[16];
  if (c > ' ' && c < 127)
    std::snprintf(text, sizeof text, "'%c'", static_cast<char>(c));
  else
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(c));
  return text;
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

// A word that is an integer and nothing else: an optional sign and at least one digit.
bool IsIntegerWord(std::string_view word) {
  size_t at = (!word.empty() && (word[0] == '-' || word[0] == '+')) ? 1 : 0;
  if (at == word.size()) return false;
  for (; at < word.size(); ++at)
    if (!IsDigit(word[at])) return false;
  return true;
}

// The data file as bytes, read front to back. Holding the whole file lets the reader compare
// a declared matrix size with what the file can hold before allocating anything for it, and
// any byte (binary content included) is just another character.
class DataText {
 public:
  explicit DataText(std::string bytes) : text(std::move(bytes)) {}

  bool AtEnd() const { return at >= text.size(); }
  size_t Remaining() const { return text.size() - at; }
  unsigned char Peek() const { return static_cast<unsigned char>(text[at]); }

  void SkipSpace() {
    while (!AtEnd() && IsSpace(Peek())) ++at;
  }

  // The next run of non-white-space bytes; empty at the end of the file.
  std::string_view NextWord() {
    SkipSpace();
    const size_t start = at;
    while (!AtEnd() && !IsSpace(Peek())) ++at;
    return std::string_view(text).substr(start, at - start);
  }

  // The next non-white-space byte, -1 at the end of the file.
  int NextStateChar() {
    SkipSpace();
    return AtEnd() ? -1 : static_cast<unsigned char>(text[at++]);
  }

  // Skips through the next ']'; false when the file ends first.
  bool SkipComment() {
    while (!AtEnd())
      if (text[at++] == ']') return true;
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

  // Lines from 1, for messages: that of the next byte, and that of the byte last read.
  size_t LineAhead() const { return LineOf(at); }
  size_t LineRead() const { return LineOf(at == 0 ? 0 : at - 1); }

  // The label that starts here: bytes up to white space or ']' (consumed, not part of it).
  std::string_view NextLabel() {
    const size_t start = at;
    while (!AtEnd() && !IsSpace(Peek()) && Peek() != ']') ++at;
    const std::string_view label = std::string_view(text).substr(start, at - start);
    if (!AtEnd() && Peek() == ']') ++at;
    return label;
  }

 private:
  std::string_view NextLine() {
    const size_t start = at;
    while (!AtEnd() && text[at] != '\n') ++at;
    const std::string_view line = std::string_view(text).substr(start, at - start);
    if (!AtEnd()) ++at;
    return line;
  }

  size_t LineOf(size_t position) const {
    const auto end = text.begin() + static_cast<std::ptrdiff_t>(position);
    return 1 + static_cast<size_t>(std::count(text.begin(), end, '\n'));
  }

  std::string text;
  size_t at = 0;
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

bool IsWordOf(std::string_view word, std::string_view lower, std::string_view capital,
    std::string_view upper) {
  return word == lower || word == capital || word == upper;
}

// Reads the Nexus header up to and including the word "matrix".
void ReadNexusHeader(DataText& text, int& taxa, int& sites) {
  for (;;) {
    const std::string_view word = text.NextWord();
    if (word.empty())
      throw ErrorException(
          "Could not find the dimensions line (dimensions ntax=N nchar=M;) of Nexus file!");
    if (IsWordOf(word, "dimensions", "Dimensions", "DIMENSIONS")) break;
  }
  taxa = sites = 0;
  // Only the letter after 'n' tells the two words apart, so they may come in either order.
  for (int k = 0; k < 2; ++k) {
    const std::string_view word = text.NextWord();
    if (word.size() < 2) continue;
    if (word[1] == 't' || word[1] == 'T')
      taxa = LeadingInt(word, 5);  // ntax=
    else if (word[1] == 'c' || word[1] == 'C')
      sites = LeadingInt(word, 6);  // nchar=
  }
  if (taxa < 1) throw ErrorException("Problem reading ntax on dimensions line of Nexus file!");
  if (sites < 1) throw ErrorException("Problem reading nchar on dimensions line of Nexus file!");
  for (;;) {
    const std::string_view word = text.NextWord();
    if (word.empty()) throw ErrorException("Could not find data matrix!");
    if (IsWordOf(word, "matrix", "Matrix", "MATRIX")) break;
  }
}

}  // namespace

bool ReadDataFile(const std::string& path, DataMatrix& data) {
  DataText text(ReadWholeFile(path));
  text.SkipLeadingCommentBlocks();

  int taxa = 0, sites = 0;
  const std::string_view first = text.NextWord();
  const bool nexus = first == "#NEXUS" || first == "#nexus" || first == "#Nexus";
  if (nexus) {
    ReadNexusHeader(text, taxa, sites);
  } else {
    taxa = LeadingInt(first, 0);
    sites = LeadingInt(text.NextWord(), 0);
  }
  // Every label and every cell takes at least one byte of the file.
  if (taxa > 0 && sites > 0 &&
      static_cast<long long>(taxa) * (static_cast<long long>(sites) + 1) >
          static_cast<long long>(text.Remaining()))
    throw ErrorException(
        "The data file is too short for the %d taxa and %d characters it declares!", taxa, sites);
  data.NewMatrix(taxa, sites);
  if (data.nChar == 0) return true;  // nothing to read; ReadData reports the empty matrix

  for (int i = 0; i < data.nTax; ++i) {
    text.SkipSpace();
    if (!text.AtEnd() && text.Peek() == '[') throw ErrorException("%s", kCommentsMessage);
    const size_t labelLine = text.LineAhead();
    const std::string_view label = text.NextLabel();
    if (label.empty()) {
      data.NewMatrix(0, 0);
      return false;
    }
    if (label.size() > DataMatrix::kMaxLabelLength)
      throw ErrorException(
          "problem reading data!\nThe label of taxon %d (line %zu of data file %s) has %zu "
          "characters; at most %d are allowed.",
          i + 1, labelLine, path.c_str(), label.size(), DataMatrix::kMaxLabelLength);
    // Two leaves of one name make every tree, constraint and result ambiguous.
    for (int k = 0; k < i; ++k)
      if (data.taxonLabels[static_cast<size_t>(k)] == label)
        throw ErrorException("Taxa %d and %d of data file %s have the same label \"%s\"; every "
                             "taxon needs a label of its own!",
            k + 1, i + 1, path.c_str(), data.taxonLabels[static_cast<size_t>(k)].c_str());
    data.SetTaxonLabel(i, std::string(label));

    unsigned char* row = data.matrix.data() + static_cast<size_t>(i) * data.nChar;
    for (int j = 0; j < data.nChar; ++j) {
      int c = text.NextStateChar();
      while (c == '[') c = text.SkipComment() ? text.NextStateChar() : -1;
      if (c < 0)
        throw ErrorException("The data file ends after %d of the %d characters of taxon %d (%s)!",
            j, data.nChar, i + 1, data.taxonLabels[i].c_str());
      // The first row has no reference state for '.', so there it means missing data.
      if (c == '.')
        row[j] = i == 0 ? DataMatrix::kMissing : data.matrix[j];
      else
        try {
          row[j] = data.CharToDatum(static_cast<char>(c));
        } catch (const ErrorException& unknown) {
          // The coding knows the character, the reader where it stands.
          throw ErrorException(
              "%s\nThe character %s at column %d of taxon %d (%s), line %zu of data file %s, is "
              "not a base, an ambiguity code, a gap or a missing-data mark.",
              unknown.Message(), Shown(c).c_str(), j + 1, i + 1,
              data.taxonLabels[static_cast<size_t>(i)].c_str(), text.LineRead(), path.c_str());
        }
    }
  }

  // What follows the rows is the end of the matrix (Nexus), or nothing, or (compressed
  // layout) a weight per column and then a state count per column, each complete: a row
  // beyond ntax or a cut or damaged line would otherwise change the data without a word.
  const auto quoted = [](std::string_view word) {
    return std::string(word.substr(0, kQuotedWordLength));
  };
  text.SkipSpace();
  if (nexus) {
    if (!text.AtEnd() && text.Peek() != ';')
      throw ErrorException(
          "The data file holds more rows than the %d taxa it declares: \"%s\" follows the row "
          "of taxon %d (%s)!",
          data.nTax, quoted(text.NextWord()).c_str(), data.nTax,
          data.taxonLabels[static_cast<size_t>(data.nTax - 1)].c_str());
    return true;
  }
  if (text.AtEnd()) return true;
  const std::string_view next = text.NextWord();
  if (!LooksLikeANumber(next))
    throw ErrorException(
        "The data file holds more rows than the %d taxa it declares: \"%s\" follows the row of "
        "taxon %d (%s)!",
        data.nTax, quoted(next).c_str(), data.nTax,
        data.taxonLabels[static_cast<size_t>(data.nTax - 1)].c_str());
  // Reads one line of nChar whole numbers (the first word of the weights is already taken).
  const auto readLine = [&](std::string_view start, const char* what, auto store) {
    std::string_view word = start;
    const size_t line = text.LineRead();
    for (int j = 0; j < data.nChar; ++j) {
      // The program writes each of the two lines whole; one cut short must not borrow the
      // numbers of the next line.
      if (j > 0) word = text.LineEndsBeforeNextWord() ? std::string_view() : text.NextWord();
      if (word.empty())
        throw ErrorException("Line %zu of data file %s holds %d of the %d %s of its columns!",
            line, path.c_str(), j, data.nChar, what);
      if (!IsIntegerWord(word))
        throw ErrorException("Column %d of the %s in the data file is \"%s\", not a whole number!",
            j + 1, what, quoted(word).c_str());
      store(j, word);
    }
  };
  readLine(next, "weights", [&](int j, std::string_view word) {
    const int weight = LeadingInt(word, 0);
    if (weight < 0 || weight == INT_MAX)
      throw ErrorException("Column weight %s in data file is not a number of sites!",
          quoted(word).c_str());
    data.count[static_cast<size_t>(j)] = weight;
  });
  data.dense = true;
  long long total = 0;
  for (const int weight : data.count) total += weight;
  if (total >= INT_MAX)
    throw ErrorException("Column weights in data file add up to more sites than can be counted!");
  if (total == 0)
    throw ErrorException("Every column weight in data file %s is 0: there are no sites to analyse!",
        path.c_str());
  data.totalNChar = static_cast<int>(total);
  text.SkipSpace();
  if (text.AtEnd()) return true;
  readLine(text.NextWord(), "state counts", [&](int j, std::string_view word) {
    data.numStates[static_cast<size_t>(j)] = LeadingInt(word, 0);
  });
  text.SkipSpace();
  if (!text.AtEnd())
    throw ErrorException("The data file goes on after the state counts of its columns: \"%s\"!",
        quoted(text.NextWord()).c_str());
  return true;
}

int ReadData(DataMatrix& data, const std::string& path) {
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
  if (!data.Dense()) data.SaveCompressed(path);
  return 0;
}
