#include "search/StartingConditions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/ErrorException.h"
#include "base/MessageLog.h"
#include "data/HKYData.h"
#include "likelihood/CondLikePool.h"
#include "model/Model.h"
#include "model/ModelOutput.h"
#include "model/ModelSpecification.h"
#include "model/RateHeterogeneity.h"
#include "search/SearchContext.h"
#include "tree/Constraint.h"
#include "tree/StepwiseAddition.h"
#include "tree/Tree.h"
#include "tree/TreeSettings.h"
#include "tree/TreeText.h"

namespace {

constexpr int kEndOfFile = -1;

// Letters by their ASCII codes: bytes of a binary or UTF-8 file are not letters whatever the
// locale says.
bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
// Separators inside a line; "\r" and "\n" end the line instead.
bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// The bytes of the file through a buffer, so that reaching a line deep in a checkpoint is
// one pass without a library call per byte. A UTF-8 byte order mark, which some editors put
// first, is not part of the first line.
class ByteReader {
 public:
  ByteReader(std::FILE* opened, const std::string& name) : file(opened), fileName(name) {
    Rewind();
  }

  int Peek() {
    if (at == filled) Fill();
    return at < filled ? static_cast<unsigned char>(buffer[at]) : kEndOfFile;
  }
  int Get() {
    const int c = Peek();
    if (c != kEndOfFile) ++at;
    return c;
  }
  void Rewind() {
    std::rewind(file);
    at = filled = 0;
    static constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
    Fill();
    if (filled >= 3 && std::equal(kByteOrderMark, kByteOrderMark + 3, buffer)) at = 3;
  }

 private:
  void Fill() {
    at = 0;
    filled = std::fread(buffer, 1, sizeof buffer, file);
    // A folder opens like a file on some systems, but reading it fails.
    if (filled == 0 && std::ferror(file))
      throw ErrorException(
          "starting model/tree file \"%s\" could not be opened!", fileName.c_str());
    // Text never holds a zero byte; binary data (a compressed file, UTF-16 text) nearly
    // always does, within the first block.
    if (std::memchr(buffer, 0, filled) != nullptr)
      throw ErrorException(
          "starting model/tree file \"%s\" holds binary data, not text!", fileName.c_str());
  }

  std::FILE* file;
  const std::string& fileName;
  char buffer[1 << 16];
  size_t at = 0;
  size_t filled = 0;
};

// A line ends at "\r" or "\n" together with every "\r" and "\n" right after it, so empty
// lines between others do not count. `keep` receives the line's text when given.
void ReadLine(ByteReader& in, std::string* keep) {
  for (int c = in.Peek(); c != kEndOfFile && c != '\r' && c != '\n'; c = in.Peek()) {
    if (keep != nullptr) keep->push_back(static_cast<char>(c));
    in.Get();
  }
  while (in.Peek() == '\r' || in.Peek() == '\n') in.Get();
}

// Line `index` from 0; past the last line the count wraps to the first, so an index beyond
// the end selects index modulo the number of lines, and `index` becomes that line's. An
// empty file has one empty line.
std::string LineAt(ByteReader& in, long long& index) {
  in.Rewind();
  long long passed = 0;
  for (;;) {
    if (in.Peek() == kEndOfFile) {
      if (passed == 0) return std::string();
      index %= passed;
      passed = 0;
      in.Rewind();
    }
    if (passed == index) break;
    ReadLine(in, nullptr);
    ++passed;
  }
  std::string line;
  ReadLine(in, &line);
  return line;
}

// What the first line of a starting-conditions file promises.
struct Classification {
  bool modelFound = false;
  bool treeFound = false;
  bool numericalTaxa = true;
};

Classification Classify(const std::string& firstLine, const std::string& fileName) {
  // Nexus tree files are read before this; "not yet read" would send the user the wrong way.
  if (!firstLine.empty() && firstLine[0] == '#')
    throw ErrorException("The starting-conditions file %s starts with \"#\" but not with "
                         "\"#NEXUS\": it is neither a Nexus tree file nor a model line and/or "
                         "Newick tree.  See manual for starting tree/model format.",
        fileName.c_str());
  Classification found;
  for (const char c : firstLine) {
    if (c == ';') break;
    if (found.treeFound) {
      // e and E occur in branch lengths written with an exponent.
      // A quoted label is a name, whatever it holds.
      if ((IsLetter(c) && c != 'e' && c != 'E') || c == '\'') found.numericalTaxa = false;
    } else if (c == '(') {
      found.treeFound = true;
    } else if (!found.modelFound && IsLetter(c)) {
      if (std::string_view("rRbBaApPnf").find(c) == std::string_view::npos)
        throw ErrorException("Unknown model parameter specification! \"%c\"", c);
      found.modelFound = true;
    }
  }
  return found;
}

// Reading position in the selected line.
class LineCursor {
 public:
  explicit LineCursor(const std::string& text) : line(text) {}

  bool AtEnd() const { return at == line.size(); }
  char Peek() const { return line[at]; }
  char Take() { return line[at++]; }
  size_t Position() const { return at; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek())) ++at;
  }
  // The next blank-delimited word; empty at the end of the line.
  std::string Word() {
    SkipBlanks();
    const size_t start = at;
    while (!AtEnd() && !IsBlank(Peek())) ++at;
    return line.substr(start, at - start);
  }
  // The next character after blanks starts a number.
  bool ValueFollows() {
    SkipBlanks();
    return !AtEnd() && (IsDigit(Peek()) || Peek() == '.');
  }

 private:
  const std::string& line;
  size_t at = 0;
};

// A value is one word that begins with a digit or "." and is a number as a whole: a word
// with anything after the number (a tree written straight after it, a decimal comma, a
// second value glued on) is refused rather than cut short.
bool ReadValue(LineCursor& cursor, double& value) {
  const std::string word = cursor.Word();
  if (word.empty() || !(IsDigit(word[0]) || word[0] == '.')) return false;
  char* end = nullptr;
  value = std::strtod(word.c_str(), &end);
  return end == word.c_str() + word.size();
}

// Each value item's reading problem; the file name takes the place of %s.
constexpr const char* kRatesProblem =
    "Problem reading rate matrix parameters in file %s!\nExamine file and check manual for "
    "format.\n";
constexpr const char* kFreqsProblem =
    "Problem reading base frequency parameters in file %s!\nExamine file and check manual for "
    "format.\n";
constexpr const char* kAlphaProblem =
    "Problem reading alpha parameter in file %s!\nExamine file and check manual for format.\n";
constexpr const char* kPinvProblem =
    "Problem reading proportion of invariant sites parameter in file %s!\nExamine file and "
    "check manual for format.\n";

[[noreturn]] void ThrowNamingFile(const char* format, const std::string& fileName) {
  throw ErrorException(format, fileName.c_str());
}

void ReadValues(LineCursor& cursor, double* values, int count, const char* problem,
    const std::string& fileName) {
  for (int i = 0; i < count; ++i)
    if (!ReadValue(cursor, values[i])) ThrowNamingFile(problem, fileName);
}

void ReadRates(
    LineCursor& cursor, Model& model, ModelSpecification& modelSpec, const std::string& fileName) {
  double rates[5];
  ReadValues(cursor, rates, 5, kRatesProblem, fileName);
  // The rates are relative to G-T; a G-T value other than 1 scales them all, so that six
  // values describe the same matrix as the five the model keeps.
  if (cursor.ValueFollows()) {
    double gt = 0.0;
    if (!ReadValue(cursor, gt) || !(gt > 0.0 && std::isfinite(gt)))
      ThrowNamingFile(kRatesProblem, fileName);
    for (double& rate : rates) rate /= gt;
  }
  model.SetRmat(rates);
  modelSpec.gotRmatFromFile = true;
}

// `checkpoint`: T as written, where it is what A, C and G leave but for rounding.
void ReadFreqs(LineCursor& cursor, Model& model, ModelSpecification& modelSpec,
    const std::string& fileName, bool checkpoint) {
  double freqs[3];
  ReadValues(cursor, freqs, 3, kFreqsProblem, fileName);
  // T is whatever A, C and G leave; a fourth value is only read past.
  bool withT = false;
  double t = 0.0;
  if (cursor.ValueFollows()) {
    if (!ReadValue(cursor, t)) ThrowNamingFile(kFreqsProblem, fileName);
    withT = checkpoint;
  }
  if (withT)
    model.SetPis(freqs, t);
  else
    model.SetPis(freqs);
  modelSpec.gotStateFreqsFromFile = true;
}

void ReadAlpha(
    LineCursor& cursor, Model& model, ModelSpecification& modelSpec, const std::string& fileName) {
  if (modelSpec.flexRates)
    throw ErrorException(
        "Config file specifies ratehetmodel = flex, but starting model contains alpha!\n");
  double alpha = 0.0;
  ReadValues(cursor, &alpha, 1, kAlphaProblem, fileName);
  // The discrete gamma categories take time growing with the square root of the shape, lose
  // their order above about 1e9 and are never found beyond 2^53, where the series behind them
  // stops moving; at 1e9 every category is already 1 to four digits.
  constexpr double kLargestAlpha = 1e9;
  if (alpha > kLargestAlpha)
    throw ErrorException(
        "Starting model contains alpha = %g, but the rate categories cannot be computed for an "
        "alpha above %g!\n",
        alpha, kLargestAlpha);
  model.SetAlpha(alpha);
  modelSpec.gotAlphaFromFile = true;
}

void ReadPinv(
    LineCursor& cursor, Model& model, ModelSpecification& modelSpec, const std::string& fileName) {
  double pinv = 0.0;
  ReadValues(cursor, &pinv, 1, kPinvProblem, fileName);
  model.SetPinv(pinv);
  modelSpec.gotPinvFromFile = true;
}

void ReadFlexRates(LineCursor& cursor, Model& model, ModelSpecification& modelSpec) {
  const int k = model.NRateCats();
  double rates[Model::kMaxRateCats], probs[Model::kMaxRateCats];
  constexpr const char* kProblem =
      "Problem with flex rates specification in starting condition file";
  for (int c = 0; c < k; ++c)
    if (!ReadValue(cursor, rates[c]) || !ReadValue(cursor, probs[c]))
      throw ErrorException("%s", kProblem);
  if (modelSpec.flexRates) {
    // The likelihood needs proportions that sum to 1 and a mean rate of 1; values from a
    // file are brought there as every flex mutation does, which leaves normalised values
    // (a checkpoint's) as they were.
    double probSum = 0.0, rateSum = 0.0;
    for (int c = 0; c < k; ++c) {
      probSum += probs[c];
      rateSum += probs[c] * rates[c];
    }
    if (!(probSum > 0.0 && std::isfinite(probSum) && rateSum > 0.0 && std::isfinite(rateSum)))
      throw ErrorException("%s", kProblem);
    NormalizeRates(rates, probs, k, modelSpec.includeInvariantSites, model.PropInvar());
  }
  model.SetFlexRates(rates, probs);
  modelSpec.gotFlexFromFile = true;
}

// Reads model items until the tree's "(" (left unread) or the end of the line, and records
// in `modelSpec` which values it found. Characters other than letters between items are
// passed over.
void ReadModelItems(LineCursor& cursor, Model& model, ModelSpecification& modelSpec,
    const std::string& fileName, bool checkpoint) {
  while (!cursor.AtEnd() && cursor.Peek() != '(') {
    const char c = cursor.Take();
    switch (c) {
      case 'r':
      case 'R':
        ReadRates(cursor, model, modelSpec, fileName);
        break;
      case 'b':
      case 'B':
        ReadFreqs(cursor, model, modelSpec, fileName, checkpoint);
        break;
      case 'a':
      case 'A':
        ReadAlpha(cursor, model, modelSpec, fileName);
        break;
      case 'p':
      case 'P':
        ReadPinv(cursor, model, modelSpec, fileName);
        break;
      case 'f':
      case 'F':
        ReadFlexRates(cursor, model, modelSpec);
        break;
      case 'n':
        break;
      default:
        if (IsLetter(c))
          ThrowNamingFile(
              "Unknown model parameter specification in file %s!\nExamine file and check "
              "manual for format.\n",
              fileName);
    }
  }
}

// Values that each pass their setter can still describe no substitution process: rates that
// change no base that occurs (a mean rate of 0), rates so far apart that the eigen system
// overflows, a two-rate model without purines or without pyrimidines. Every tree would then
// score as NaN, so the model is refused while the file can still be named.
void CheckTransitionProbabilities(Model& model, const std::string& fileName) {
  constexpr double kTolerance = 1e-6;  // rounding of the eigen system, far below any signal
  std::vector<double> pmats(static_cast<size_t>(16 * model.NRateCats()));
  for (const double length : {TreeSettings::minBrlen, TreeSettings::maxBrlen}) {
    model.CalcPmat(length, pmats.data());
    for (size_t row = 0; row < pmats.size(); row += 4) {
      bool valid = true;
      double sum = 0.0;
      for (size_t j = row; j < row + 4; ++j) {
        valid = valid && pmats[j] >= -kTolerance && pmats[j] <= 1.0 + kTolerance;
        sum += pmats[j];
      }
      if (!valid || !(std::fabs(sum - 1.0) <= kTolerance))
        ThrowNamingFile(
            "Starting model in file %s cannot be used: its rates and base frequencies give no "
            "valid transition probabilities!\nExamine file and check manual for format.\n",
            fileName);
    }
  }
}

// Fixed parts of the model can only come from the file.
void CheckFixedValuesGiven(const ModelSpecification& modelSpec, const std::string& fileName) {
  const struct {
    bool missing;
    const char* message;
  } checks[] = {
      {modelSpec.fixRelativeRates && !modelSpec.gotRmatFromFile,
          "ratematrix = fixed in conf file, but parameter values not found in %s."},
      {modelSpec.fixStateFreqs && !modelSpec.equalStateFreqs && !modelSpec.empiricalStateFreqs &&
              !modelSpec.gotStateFreqsFromFile,
          "statefrequencies = fixed in conf file, but parameter values not found in %s."},
      {modelSpec.fixAlpha && !modelSpec.gotAlphaFromFile,
          "ratehetmodel = gammafixed in conf file, but no parameter value for alpha found in %s."},
      {modelSpec.fixInvariantSites && !modelSpec.gotPinvFromFile,
          "invariantsites = fixed in conf file, but no parameter value found in %s."},
  };
  for (const auto& check : checks)
    if (check.missing) ThrowNamingFile(check.message, fileName);
}

// The model's values as the start of a run reports them: in the console's number format, and
// the same text in the screen log.
void PrintModel(const Model& model) {
  MessageLog& log = MessageLog::Instance();
  std::ostringstream text;
  text.copyfmt(log.Console());
  OutputModel(model, text);
  log.Console() << text.str();
  if (log.LogToFile()) log.LogFile() << text.str();
  MessageLog::Print("\n");
}

std::string WholeFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof())
    throw ErrorException("starting model/tree file \"%s\" could not be read!", fileName.c_str());
  return text.str();
}

// Whether the file starts with #NEXUS; reads only its first bytes.
bool StartsAsNexus(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  std::string head(64, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return IsNexusText(head);
}

// A tree whose tips did not all resolve keeps its labels; letters other than the exponent's
// e and E mean names.
bool HasLetterInTree(const std::string& newick) {
  for (const char c : newick)
    if (IsLetter(c) && c != 'e' && c != 'E') return true;
  return false;
}

void GiveBackHolders(CondLikePool& pool, Tree* tree) {
  if (tree != nullptr) pool.ReturnAllHolders(*tree);
}

// A tree from the line: the word that starts at its "(".
void ReadTree(SearchContext& context, const std::string& newick, bool numericalTaxa,
    std::unique_ptr<Tree>& tree, const HKYData& data) {
  CondLikePool& pool = context.likelihood.pool;
  // A starting tree must be binary: scoring and the moves of the search assume it, and a
  // checkpoint's trees are never checked again before they are scored.
  auto fresh = std::make_unique<Tree>(data, newick, numericalTaxa, false);
  fresh->CalcBipartitions();
  fresh->StandardizeBipartitions();
  CheckStartingTreeConstraints(context.moves.constraints, *fresh);
  GiveBackHolders(pool, tree.get());
  tree = std::move(fresh);
  pool.AssignFreshHolders(*tree);
}

}  // namespace

void BuildRandomStartingTree(
    SearchContext& context, std::unique_ptr<Tree>& tree, const HKYData& data) {
  CondLikePool& pool = context.likelihood.pool;
  if (tree == nullptr)
    tree = std::make_unique<Tree>(data);
  else
    GiveBackHolders(pool, tree.get());
  tree->BuildRandomTree(context.moves.random, context.moves.constraints);
  tree->CalcBipartitions();
  tree->StandardizeBipartitions();
  pool.AssignFreshHolders(*tree);
}

int64_t BuildStepwiseStartingTree(
    SearchContext& context, std::unique_ptr<Tree>& tree, const HKYData& data) {
  CondLikePool& pool = context.likelihood.pool;
  GiveBackHolders(pool, tree.get());
  // The builder starts from a tree with no taxon attached, which only a new object is.
  tree = std::make_unique<Tree>(data);
  const int64_t steps = BuildStepwiseTree(*tree, context.moves.random, context.moves.constraints);
  tree->CalcBipartitions();
  tree->StandardizeBipartitions();
  pool.AssignFreshHolders(*tree);
  return steps;
}

namespace {

StartingConditions ReadOpened(SearchContext& context, Model& model, std::unique_ptr<Tree>& tree,
    const HKYData& data, std::FILE* opened, const std::string& fileName, int lineIndex,
    bool restart) {
  ByteReader in(opened, fileName);

  Classification found;
  long long index = std::max(lineIndex, 0);
  if (!restart && StartsAsNexus(fileName)) {
    // A Nexus tree file (IQ-TREE, MrBayes, PAUP* write them): its trees in turn, no model.
    CheckFixedValuesGiven(context.modelSpec, fileName);
    const std::vector<CleanTree> trees = NexusTrees(WholeFile(fileName), data, fileName);
    const CleanTree& chosen = trees[static_cast<size_t>(index) % trees.size()];
    ReadTree(context, chosen.newick, !chosen.numbered ? !HasLetterInTree(chosen.newick) : true,
        tree, data);
    tree->mod = &model;
    MessageLog::Print("Obtained starting tree from file %s", fileName.c_str());
    MessageLog::Print(
        "No starting model found in %s\nUsing default parameter values:", fileName.c_str());
    PrintModel(model);
    model.UpdateQ();
    return StartingConditions{false, true};
  }
  if (restart) {
    // A checkpoint: a header line, then one individual per line with a numbered tree.
    index += 1;
    found.modelFound = found.treeFound = true;
    // A model string leaves "p" out exactly when the proportion is 0, so a checkpoint line
    // without it holds 0, not the starting value the model had before.
    if (context.modelSpec.includeInvariantSites) model.SetPinv(0.0);
  } else {
    long long first = 0;
    found = Classify(LineAt(in, first), fileName);
  }
  const std::string line = LineAt(in, index);
  LineCursor cursor(line);

  if (found.modelFound) {
    ReadModelItems(cursor, model, context.modelSpec, fileName, restart);
    CheckTransitionProbabilities(model, fileName);
  }
  CheckFixedValuesGiven(context.modelSpec, fileName);

  if (found.treeFound) {
    if (cursor.AtEnd() || cursor.Peek() != '(')
      throw ErrorException("No tree found on line %lld of starting model/tree file \"%s\"!",
          index + 1, fileName.c_str());
    if (restart) {
      ReadTree(context, cursor.Word(), found.numericalTaxa, tree, data);
    } else {
      // Trees written by other programs: support values, quotes, comments; the rest of the
      // line is the tree.
      const CleanTree clean = CleanNewick(line.substr(cursor.Position()), data);
      ReadTree(context, clean.newick, clean.numbered || found.numericalTaxa, tree, data);
    }
  } else {
    BuildRandomStartingTree(context, tree, data);
  }
  tree->mod = &model;

  if (!restart) {
    if (found.treeFound)
      MessageLog::Print("Obtained starting tree from file %s", fileName.c_str());
    else
      MessageLog::Print(
          "No starting tree found in file %s, creating random tree", fileName.c_str());
    if (found.modelFound)
      MessageLog::Print("Obtained starting model from file %s:", fileName.c_str());
    else
      MessageLog::Print(
          "No starting model found in %s\nUsing default parameter values:", fileName.c_str());
    PrintModel(model);
  }
  model.UpdateQ();
  return StartingConditions{found.modelFound, found.treeFound};
}

}  // namespace

StartingConditions ReadStartingConditions(SearchContext& context, Model& model,
    std::unique_ptr<Tree>& tree, const HKYData& data, const std::string& fileName, int lineIndex,
    bool restart) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      std::fopen(fileName.c_str(), "rb"), std::fclose);
  if (!file)
    throw ErrorException("starting model/tree file \"%s\" does not exist!", fileName.c_str());
  return ReadOpened(context, model, tree, data, file.get(), fileName, lineIndex, restart);
}

StartingConditions ReadCheckpointText(SearchContext& context, Model& model,
    std::unique_ptr<Tree>& tree, const HKYData& data, const std::string& text,
    const std::string& name, int lineIndex) {
  // A stream over the text itself: the reader is the file reader, byte for byte.
  std::string bytes = text;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      bytes.empty() ? nullptr : ::fmemopen(bytes.data(), bytes.size(), "rb"), std::fclose);
  if (!file) throw ErrorException("No tree found on line %d of %s!", lineIndex + 2, name.c_str());
  return ReadOpened(context, model, tree, data, file.get(), name, lineIndex, true);
}
