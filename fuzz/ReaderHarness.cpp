/*
 * Feeds arbitrary bytes to the readers for settings, alignments, trees, starting conditions,
 * constraints, checkpoints and tree sets, and checks what they accept. An entry point hands the
 * text to a reader, by way of a scratch file where the reader wants a file name, and returns an
 * Outcome: `error` holds the message of a rejection by ErrorException, `broken` describes an
 * accepted input whose result breaks a rule. The Check functions return an empty string or the
 * first breach they meet, and Judge turns a breach into an abort. Where a reader's result can be
 * written out again, the text is read back and compared, and a rejection at that stage counts as a
 * breach. Scratch names are reused from input to input, so leftovers that could be mistaken for
 * new output are removed first.
 */
#include "ReaderHarness.h"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <vector>

#include "base/ErrorException.h"
#include "base/Files.h"
#include "base/MessageLog.h"
#include "data/DataReader.h"
#include "data/HKYData.h"
#include "likelihood/CondLikePool.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"
#include "run/VorbConfig.h"
#include "search/Population.h"
#include "search/SearchContext.h"
#include "search/StartingConditions.h"
#include "tree/Bipartition.h"
#include "tree/Constraint.h"
#include "tree/Supports.h"
#include "tree/Tree.h"
#include "tree/TreeMutations.h"
#include "util/RandomSource.h"

namespace {

// Also what HeaderNumber gives for a header without a number. Three taxa make the smallest tree
// CheckTree describes: a root with three tips, 2 * 3 - 2 = 4 nodes.
constexpr int kMinTaxa = 3;
// Enough for every shape of tree; more only slows the fuzzer. Readers that build trees of
// their own (a random starting tree, a constrained one) get fewer.
constexpr int kMaxTaxa = 200;
constexpr int kMaxTaxaBuilt = 60;

// One private folder per process for the files the readers take by name and the files they
// write beside them (the compressed data copy, the tree reader's diagnostic log), so that
// parallel fuzzers never share a file and nothing lands in the working directory.
class ScratchFolder {
 public:
  // Created on first use and removed at normal exit. std::abort runs no destructors, so after
  // Judge aborts the folder and the files of the failing input stay on disk.
  static ScratchFolder& Instance() {
    static ScratchFolder folder;
    return folder;
  }
  const std::string& Path() const { return path; }
  std::string File(const std::string& name) const { return path + "/" + name; }
  // Binary mode keeps the bytes exactly as given, and truncation drops the previous input stored
  // under the same name. The stream is closed on return, so the caller can open the file at once.
  std::string Write(const std::string& name, std::string_view bytes) const {
    const std::string file = File(name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }
  void Remove(const std::string& name) const { std::remove(File(name).c_str()); }
  ~ScratchFolder() {
    // The overload with an error code does not throw, which matters in a destructor that runs
    // during process exit.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

 private:
  ScratchFolder() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the X characters in place, so the
    // pattern has to be a writable string, and it holds the real folder name afterwards.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/ormel-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("ReaderHarness: mkdtemp");
      std::abort();  // without a folder no input can be tried at all
    }
    path = pattern;
  }
  std::string path;
};

// The readers report progress through MessageLog; a fuzzer running millions of inputs must
// not print them.
class QuietConsole {
 public:
  QuietConsole() { MessageLog::Instance().SetConsole(&sink); }
  // Sets nullptr instead of restoring an earlier console, so these objects must not be nested: the
  // inner one would detach the outer one's sink.
  ~QuietConsole() { MessageLog::Instance().SetConsole(nullptr); }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;

 private:
  std::ostream sink{nullptr};  // no buffer: every write is dropped
};

// The tree reader appends unreadable descriptions to "treestring.log" in the working
// directory, so trees are read inside the scratch folder.
class InScratchFolder {
 public:
  // With a null buffer getcwd allocates the result itself, which is why the destructor releases it
  // with free. Objects declared after this one are destroyed before the directory changes back.
  InScratchFolder() : previous(getcwd(nullptr, 0)) {
    if (chdir(ScratchFolder::Instance().Path().c_str()) != 0) std::abort();
  }
  ~InScratchFolder() {
    if (previous != nullptr && chdir(previous) != 0) std::abort();
    std::free(previous);
  }
  InScratchFolder(const InScratchFolder&) = delete;
  InScratchFolder& operator=(const InScratchFolder&) = delete;

 private:
  char* previous;
};

// Expects data that has been summarized into weighted patterns: NChar() counts patterns,
// TotalNChar() the characters they stand for. Patterns with weights 3, 2 and 1 therefore need a
// TotalNChar() of 6.
std::string CheckData(const HKYData& data) {
  if (data.NTax() < 1 || data.NChar() < 1) return "an empty matrix was accepted";
  long long total = 0;
  for (int p = 0; p < data.NChar(); ++p) {
    if (data.Count(p) < 0) return "pattern " + std::to_string(p) + " has a negative weight";
    total += data.Count(p);
  }
  if (total != data.TotalNChar())
    return "the weights add up to " + std::to_string(total) + ", not to TotalNChar() = " +
           std::to_string(data.TotalNChar());
  for (int i = 0; i < data.NTax(); ++i) {
    const std::string& label = data.TaxonLabel(i);
    if (label.empty() || label.size() > DataMatrix::kMaxLabelLength)
      return "taxon " + std::to_string(i + 1) + " has a label of " + std::to_string(label.size()) +
             " characters";
    for (int p = 0; p < data.NChar(); ++p) {
      const unsigned datum = data.Datum(i, p);
      // Cell codes run from 1 to 15, with 1 for A as in MakeTaxa, so 0 or a value wider than four
      // bits is a breach.
      if (datum < 1 || datum > 15)
        return "cell " + std::to_string(i + 1) + "," + std::to_string(p) + " holds code " +
               std::to_string(datum);
    }
  }
  // -1 is accepted as the position before the first pattern; otherwise the value must be a valid
  // pattern index.
  if (data.LastConstant() < -1 || data.LastConstant() >= data.NChar())
    return "LastConstant() is " + std::to_string(data.LastConstant());
  double sum = 0;
  for (const double f : data.EmpiricalFreqs()) {
    // The range test is written as a negation so that NaN, which fails both comparisons, is
    // reported too.
    if (!(f >= 0.0 && f <= 1.0)) return "a base frequency is " + std::to_string(f);
    sum += f;
  }
  if (std::fabs(sum - 1.0) > 1e-9) return "the base frequencies add up to " + std::to_string(sum);
  return "";
}

// The sizes are compared before the loops because those index the copy with the original's
// dimensions. Patterns and taxa must also keep their order, since they are matched by position.
std::string CompareData(const HKYData& original, const HKYData& copy) {
  if (!copy.Dense()) return "the compressed copy does not read as compressed";
  if (copy.NTax() != original.NTax() || copy.NChar() != original.NChar())
    return "the compressed copy has " + std::to_string(copy.NTax()) + " x " +
           std::to_string(copy.NChar()) + " instead of " + std::to_string(original.NTax()) +
           " x " + std::to_string(original.NChar());
  if (copy.TotalNChar() != original.TotalNChar()) return "the compressed copy has other weights";
  for (int p = 0; p < original.NChar(); ++p)
    if (copy.Count(p) != original.Count(p))
      return "pattern " + std::to_string(p) + " has another weight in the compressed copy";
  for (int i = 0; i < original.NTax(); ++i) {
    if (copy.TaxonLabel(i) != original.TaxonLabel(i))
      return "taxon " + std::to_string(i + 1) + " has another label in the compressed copy";
    for (int p = 0; p < original.NChar(); ++p)
      if (copy.Datum(i, p) != original.Datum(i, p))
        return "cell " + std::to_string(i + 1) + "," + std::to_string(p) +
               " differs in the compressed copy";
  }
  return "";
}

// Links, numbering and counts of a tree read from text. Binary trees have three subtrees at
// the root and two children at every other internal node.
std::string CheckTree(const Tree& tree, bool binary) {
  // A fully resolved tree of n tips with three branches at the root has n - 2 internal nodes,
  // hence 2n - 2 in all: 5 taxa give 5 tips, the root and 2 more, 8 nodes. Node 0 is the root, 1
  // to n are the taxa and the rest are internal. The array has this size for polytomies as well;
  // nodes they do not need must be unattached.
  const int n = tree.numTipsTotal;
  if (tree.numNodesTotal != 2 * n - 2 || static_cast<int>(tree.allNodes.size()) != 2 * n - 2)
    return "the tree has " + std::to_string(tree.allNodes.size()) + " node objects for " +
           std::to_string(n) + " taxa";
  if (tree.root != tree.Node(0) || tree.root->anc != nullptr) return "node 0 is not the root";
  for (int i = 0; i < tree.numNodesTotal; ++i)
    if (tree.Node(i)->nodeNum != i) return "slot " + std::to_string(i) + " holds another number";

  // Preorder walk with an explicit stack; every attached node must be reached exactly once.
  std::vector<int> seen(static_cast<size_t>(tree.numNodesTotal), 0);
  std::vector<const TreeNode*> stack{tree.root};
  int reached = 0;
  while (!stack.empty()) {
    const TreeNode* nd = stack.back();
    stack.pop_back();
    // The first repeated visit returns, so links that form a cycle cannot keep the walk going.
    // `reached` grows as part of this condition and ends as the number of linked nodes, root
    // included, for the counter check below.
    if (++seen[static_cast<size_t>(nd->nodeNum)] > 1 || reached++ > tree.numNodesTotal)
      return "node " + std::to_string(nd->nodeNum) + " is reached twice";
    if (!nd->attached) return "node " + std::to_string(nd->nodeNum) + " is linked but unattached";
    const bool isTip = nd->nodeNum >= 1 && nd->nodeNum <= n;
    if (isTip != nd->IsTip())
      return "node " + std::to_string(nd->nodeNum) + (isTip ? " is a taxon with children" :
                                                                  " is internal without children");
    int children = 0;
    const TreeNode* last = nullptr;
    for (const TreeNode* c = nd->left; c != nullptr; c = c->next) {
      if (c->anc != nd || c->prev != last)
        return "the links around node " + std::to_string(c->nodeNum) + " disagree";
      // The negated comparison also rejects NaN, and isfinite rejects infinity. Only children are
      // looked at here, so the root's own length is not checked.
      if (!(c->dlen >= TreeSettings::minBrlen) || !std::isfinite(c->dlen))
        return "node " + std::to_string(c->nodeNum) + " has length " + std::to_string(c->dlen);
      last = c;
      stack.push_back(c);
      // No node can have more children than there are taxa, which bounds the walk along the `next`
      // links.
      if (++children > n) return "node " + std::to_string(nd->nodeNum) + " has a cycle of children";
    }
    // `right` names the last child only when there are several; with a single child it must be
    // null. A single child is then refused by the child count below.
    if (!nd->IsTip() && nd->right != (children == 1 ? nullptr : last))
      return "node " + std::to_string(nd->nodeNum) + " has a wrong last child";
    if (nd->IsTip() && nd->right != nullptr)
      return "taxon " + std::to_string(nd->nodeNum) + " has a last child";
    if (!isTip && (children < 2 || (binary && children != (nd == tree.root ? 3 : 2))))
      return "node " + std::to_string(nd->nodeNum) + " has " + std::to_string(children) +
             " children";
  }
  for (int t = 1; t <= n; ++t)
    if (seen[static_cast<size_t>(t)] != 1) return "taxon " + std::to_string(t) + " is not in the tree";
  // The walk cannot see a node that nothing links to, so the whole array is searched for nodes
  // that claim to be attached but were not visited.
  for (int i = 0; i < tree.numNodesTotal; ++i)
    if (tree.Node(i)->attached && seen[static_cast<size_t>(i)] == 0)
      return "node " + std::to_string(i) + " is attached but not linked";
  // Every reached node except the root has a branch above it. A resolved tree of 5 taxa has 8
  // nodes, 7 branches and 5 tips.
  if (tree.numNodesAdded != reached || tree.numBranchesAdded != reached - 1 || tree.numTipsAdded != n)
    return "the tree's counters do not match its " + std::to_string(reached) + " nodes";
  return "";
}

// Every non-root node's bipartition must hold exactly the taxa below it.
std::string CheckBipartitions(const Tree& tree) {
  // Breadth-first order puts a parent before its children. The walk has no guard against cycles,
  // so CheckTree must have accepted the tree first.
  std::vector<const TreeNode*> order{tree.root};
  for (size_t i = 0; i < order.size(); ++i)
    for (const TreeNode* c = order[i]->left; c != nullptr; c = c->next) order.push_back(c);
  std::vector<int> below(static_cast<size_t>(tree.numNodesTotal), 0);
  // Going backwards adds up the children before their parent. The test happens before the
  // decrement, so the last index handled is 1 and the root at index 0 is left out.
  for (size_t i = order.size(); i-- > 1;) {
    const TreeNode* nd = order[i];
    int count = nd->IsTip() ? 1 : 0;
    for (const TreeNode* c = nd->left; c != nullptr; c = c->next)
      count += below[static_cast<size_t>(c->nodeNum)];
    below[static_cast<size_t>(nd->nodeNum)] = count;
    // Compares the number of taxa in the split with the tips counted below the node. The callers'
    // trees must have fresh results from CalcBipartitions at this point.
    if (nd->bipart.CountTaxa() != count)
      return "the bipartition of node " + std::to_string(nd->nodeNum) + " holds " +
             std::to_string(nd->bipart.CountTaxa()) + " taxa, not " + std::to_string(count);
  }
  return "";
}

// The first line of an input (its settings) and the rest (the file the reader gets).
struct SplitInput {
  // A view into the caller's bytes, valid only as long as they are; `body` is a copy of its own.
  std::string_view header;
  std::string body;
};

SplitInput Split(std::string_view bytes) {
  const size_t lineEnd = bytes.find('\n');
  // Without a line end the whole input is settings and the reader gets an empty text.
  if (lineEnd == std::string_view::npos) return SplitInput{bytes, std::string()};
  return SplitInput{bytes.substr(0, lineEnd), std::string(bytes.substr(lineEnd + 1))};
}

// The decimal number that starts word `index` of the header, held to [low, high]; `low`
// when there is none.
int HeaderNumber(std::string_view header, int index, int low, int high) {
  // Words are separated by spaces and counted from 0. In "12 QT 7x", index 0 gives 12 and index 2
  // gives 7, while index 1 has no leading digit and gives `low`.
  int word = 0;
  for (size_t at = 0; at < header.size(); ++word) {
    while (at < header.size() && header[at] == ' ') ++at;
    // -1 marks a word without digits and falls below `low` on return. Capping at `high` after each
    // further digit keeps long numbers from overflowing: with `high` 200, "99999" goes 9, 99, 200,
    // 200, 200.
    long long value = -1;
    for (; at < header.size() && header[at] >= '0' && header[at] <= '9'; ++at)
      value = value < 0 ? header[at] - '0' : std::min<long long>(value * 10 + (header[at] - '0'), high);
    if (word == index) return value < low ? low : static_cast<int>(std::min<long long>(value, high));
    while (at < header.size() && header[at] != ' ') ++at;
  }
  return low;
}

// Looks through the whole header, so a flag counts wherever it stands and the order of flags is
// irrelevant.
bool HeaderHas(std::string_view header, char flag) {
  return header.find(flag) != std::string_view::npos;
}

// One column of A is all trees read of the data: the number of taxa, their names and their
// tip strings. Sizes the bipartitions for them and resets the tree-wide values.
void MakeTaxa(HKYData& data, int taxa) {
  data.NewMatrix(taxa, 1);
  for (int i = 0; i < taxa; ++i) {
    // Rows count from 0 and taxon names from 1, so row 0 is T001.
    data.SetTaxonLabel(i, ReaderHarness::TaxonName(i + 1));
    data.SetDatum(i, 0, 1);
  }
  data.MakeTipStrings();
}

// Rows of every transition matrix are probabilities that sum to 1.
std::string CheckTransitions(Model& model) {
  // Holds 16 values for each rate category, four rows of four. With 4 categories that is 64 values
  // and 16 rows. The lengths tried are both ends of the allowed range and one ordinary value
  // between them.
  std::vector<double> pmats(static_cast<size_t>(16 * model.NRateCats()));
  for (const double length : {TreeSettings::minBrlen, 0.1, TreeSettings::maxBrlen}) {
    model.CalcPmat(length, pmats.data());
    for (int row = 0; row < 4 * model.NRateCats(); ++row) {
      double sum = 0;
      for (int j = 0; j < 4; ++j) {
        // Rounding may push a value slightly below 0 or above 1, which the margin of 1e-6 allows;
        // NaN fails the negated test.
        const double p = pmats[static_cast<size_t>(4 * row + j)];
        if (!(p >= -1e-6 && p <= 1 + 1e-6))
          return "a transition probability is " + std::to_string(p) + " at length " +
                 std::to_string(length);
        sum += p;
      }
      // Eigen decompositions of extreme but valid models lose a few digits.
      if (!(std::fabs(sum - 1) < 1e-6))
        return "a row of transition probabilities sums to " + std::to_string(sum);
    }
  }
  return "";
}

std::string WholeNewick(const Tree& tree) {
  std::string text;
  tree.MakeNewick(tree.root, text, true, true, true);
  return text + ";";
}

}  // namespace

// Zero-padded to three digits, so taxon 7 is T007. The buffer has room for any int.
std::string ReaderHarness::TaxonName(int taxon) {
  char name[16];
  std::snprintf(name, sizeof name, "T%03d", taxon);
  return name;
}

// A rejected input is a normal result and returns 0 like an accepted one that passed. A breach
// aborts, so that the fuzzer records the input as a crash.
int ReaderHarness::Judge(const Outcome& outcome, const char* reader) {
  if (outcome.broken.empty()) return 0;
  std::fprintf(stderr, "\n%s reader accepted an input and broke an invariant: %s\n", reader,
      outcome.broken.c_str());
  std::abort();
}

// Reading the file and deriving the model settings share one try block, so a rejection by either
// is an `error`. The category and substitution type limits are checked only if both succeed.
ReaderHarness::Outcome ReaderHarness::Settings(std::string_view bytes) {
  Outcome outcome;
  const std::string path = ScratchFolder::Instance().Write("settings.conf", bytes);
  try {
    VorbConfig config;
    VorbConfig::General::Read(config, path);
    const ModelSpecification modelSpec = ModelSpecification::FromSettings(config.statefrequencies,
        config.ratematrix, config.invariantsites, config.ratehetmodel, config.numratecats);
    if (modelSpec.numRateCats < 1 || modelSpec.numRateCats > ModelSpecification::kMaxRateCats)
      outcome.broken = "numRateCats is " + std::to_string(modelSpec.numRateCats);
    else if (modelSpec.nst != 1 && modelSpec.nst != 2 && modelSpec.nst != 6)
      outcome.broken = "nst is " + std::to_string(modelSpec.nst);
  } catch (const ErrorException& e) {
    outcome.error = e.Message();
  }
  return outcome;
}

ReaderHarness::Outcome ReaderHarness::DataFile(std::string_view bytes) {
  Outcome outcome;
  const ScratchFolder& scratch = ScratchFolder::Instance();
  const std::string path = scratch.Write("data", bytes);
  // The names are the same for every input. A compressed copy left from the previous one would
  // otherwise satisfy the existence test below and be compared with the wrong data.
  for (const char* stale : {"data.comp", "data.comp.tmp", "data.comp.comp", "data.comp.comp.tmp"})
    scratch.Remove(stale);
  QuietConsole quiet;
  HKYData data;
  try {
    ReadData(data, path);
    data.MakeTipStrings();
    data.CalcEmpiricalFreqs();
  } catch (const ErrorException& e) {
    outcome.error = e.Message();
    return outcome;
  }
  outcome.broken = CheckData(data);
  // Input that was already compressed gets no round trip; for the rest, the copy written beside
  // the file is read back and compared.
  if (!outcome.broken.empty() || data.Dense()) return outcome;
  if (!FileExists(path + ".comp")) {
    // A missing copy is accepted only when some taxon label does not fit the plain layout.
    if (data.FirstLabelUnfitForPlainLayout() < 0) outcome.broken = "no compressed copy was written";
    return outcome;
  }

  HKYData copy;
  try {
    ReadData(copy, path + ".comp");
  } catch (const ErrorException& e) {
    // The program wrote this file itself, so a rejection here is a breach and not an ordinary
    // `error`.
    outcome.broken = std::string("the compressed copy could not be read back: ") + e.Message();
    return outcome;
  }
  outcome.broken = CompareData(data, copy);
  return outcome;
}

ReaderHarness::Outcome ReaderHarness::Newick(std::string_view bytes) {
  Outcome outcome;
  const SplitInput input = Split(bytes);
  const std::string& text = input.body;
  // A header such as "12 #*" asks for 12 taxa, numbers for taxa in the text, and polytomies
  // allowed.
  const bool numericalTaxa = HeaderHas(input.header, '#');
  const bool allowPolytomies = HeaderHas(input.header, '*');
  HKYData data;
  MakeTaxa(data, HeaderNumber(input.header, 0, kMinTaxa, kMaxTaxa));

  InScratchFolder inScratch;
  std::unique_ptr<Tree> tree;
  try {
    tree = std::make_unique<Tree>(data, text, numericalTaxa, allowPolytomies);
  } catch (const ErrorException& e) {
    outcome.error = e.Message();
    ScratchFolder::Instance().Remove("treestring.log");
    return outcome;
  }
  const bool binary = !allowPolytomies;
  if (!(outcome.broken = CheckTree(*tree, binary)).empty()) return outcome;

  // The tree's own text, with internal numbers and ten decimals, must give the same tree.
  const std::string written = WholeNewick(*tree);
  try {
    // Taxa are read as numbers whatever the header said, because `written` uses them. The links
    // are checked before the texts are compared, so that MakeNewick walks a sound tree.
    Tree again(data, written, true, allowPolytomies);
    if (!(outcome.broken = CheckTree(again, binary)).empty()) {
      outcome.broken = "read back from " + written + ": " + outcome.broken;
      return outcome;
    }
    if (WholeNewick(again) != written) {
      outcome.broken = "reading back " + written + " gives " + WholeNewick(again);
      return outcome;
    }
  } catch (const ErrorException& e) {
    outcome.broken = "the tree's own text " + written + " is rejected: " + e.Message();
    return outcome;
  }

  // Constraints read a tree's bipartitions; starting trees are copied and rebalanced.
  tree->CalcBipartitions();
  // The count of taxa below each node is compared before StandardizeBipartitions changes the
  // splits into their standard form.
  if (!(outcome.broken = CheckBipartitions(*tree)).empty()) return outcome;
  tree->StandardizeBipartitions();
  if (binary) {
    Tree copy(data);
    copy.CopyTopology(*tree);
    if (WholeNewick(copy) != written) {
      outcome.broken = "a copy of " + written + " reads " + WholeNewick(copy);
      return outcome;
    }
    CondLikePool noArrays;  // the copy holds none; the moves still report to a pool
    // Works on the copy, whose text has just been shown to equal the original's. Rebalancing may
    // move the root, so only the structure is checked afterwards, not the text.
    copy.RebalanceRoot(&noArrays);
    if (!(outcome.broken = CheckTree(copy, binary)).empty()) {
      outcome.broken = "after rebalancing " + written + ": " + outcome.broken;
      return outcome;
    }
  }
  return outcome;
}

ReaderHarness::Outcome ReaderHarness::StartingConditions(std::string_view bytes) {
  Outcome outcome;
  const SplitInput input = Split(bytes);
  const std::string_view flags = input.header;
  // In "12 QTR 3" the parts mean 12 taxa, equal frequencies, two rates, a restart and line index
  // 3. The flags make up word 1, which is why the line index is word 2.
  const int taxa = HeaderNumber(flags, 0, kMinTaxa, kMaxTaxaBuilt);
  const int lineIndex = HeaderNumber(flags, 2, 0, 1000);
  const bool restart = HeaderHas(flags, 'R');
  const bool flex = HeaderHas(flags, 'L');
  HKYData data;
  MakeTaxa(data, taxa);
  SearchContext context;
  context.moves.random.SetSeed(1);

  // When several flags of one group are given, the first in the chain wins: "QE" means equal
  // frequencies. No flag at all selects the last choice.
  const char* freqs = HeaderHas(flags, 'Q')   ? "equal"
                      : HeaderHas(flags, 'E') ? "empirical"
                      : HeaderHas(flags, 'X') ? "fixed"
                                              : "estimate";
  const char* matrix = HeaderHas(flags, 'F')   ? "fixed"
                       : HeaderHas(flags, 'T') ? "2rate"
                       : HeaderHas(flags, 'O') ? "1rate"
                                               : "6rate";
  // Flex rates cannot be combined with invariable sites.
  const char* invariants = HeaderHas(flags, 'N') || flex ? "none"
                           : HeaderHas(flags, 'I')       ? "fixed"
                                                         : "estimate";
  // Flex takes precedence over H, so "HL" gives flex rates with 4 categories, while "H" alone
  // gives no rate variation and 1 category.
  const bool homogeneous = HeaderHas(flags, 'H') && !flex;
  const char* rateHet = flex                    ? "flex"
                        : homogeneous           ? "none"
                        : HeaderHas(flags, 'G') ? "gammafixed"
                                                : "gamma";
  context.modelSpec =
      ModelSpecification::FromSettings(freqs, matrix, invariants, rateHet, homogeneous ? 1 : 4);
  const ModelSpecification& modelSpec = context.modelSpec;

  const std::string path = ScratchFolder::Instance().Write("start.tre", input.body);
  InScratchFolder inScratch;
  CondLikePool& pool = context.likelihood.pool;
  pool.Build(taxa, 1, modelSpec.numRateCats, 2, 8, 0);
  QuietConsole quiet;
  std::unique_ptr<Tree> tree;
  {
    // The model ends with this block but the tree outlives it. Checks that need tree->mod or the
    // matrices therefore belong inside, and the pointer must not be followed later.
    Model model(modelSpec);
    const double equalFreqs[4] = {0.25, 0.25, 0.25, 0.25};
    model.SetDefaultModelParameters(equalFreqs, 0.5);
    try {
      ReadStartingConditions(context, model, tree, data, path, lineIndex, restart);
      if (tree == nullptr || tree->mod != &model)
        outcome.broken = "the starting tree is missing or names another model";
      else if ((outcome.broken = CheckTree(*tree, true)).empty())
        outcome.broken = CheckTransitions(model);
    } catch (const ErrorException& e) {
      outcome.error = e.Message();
    }
  }
  // Runs after a rejection too, since the reader may have made a tree before throwing. The order
  // matters: the tree's holders go back to the pool while both exist, then the tree is destroyed,
  // then the pool is cleared.
  if (tree != nullptr) pool.ReturnAllHolders(*tree);
  tree.reset();
  pool.Clear();
  ScratchFolder::Instance().Remove("treestring.log");
  return outcome;
}

ReaderHarness::Outcome ReaderHarness::Constraints(std::string_view bytes) {
  Outcome outcome;
  const SplitInput input = Split(bytes);
  const int taxa = HeaderNumber(input.header, 0, kMinTaxa, kMaxTaxaBuilt);
  HKYData data;
  MakeTaxa(data, taxa);
  InScratchFolder inScratch;  // constraint trees go through the tree reader
  std::vector<Constraint> list;
  try {
    list = ReadConstraints(input.body, data);
  } catch (const ErrorException& e) {
    outcome.error = e.Message();
    ScratchFolder::Instance().Remove("treestring.log");
    return outcome;
  }
  int negatives = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const Bipartition& split = list[i].split;
    const std::string which = "constraint " + std::to_string(i + 1);
    if (!split.IsStandardized()) return Outcome{"", which + " is not standardized"};
    // A split must have taxa on both sides, so holding none or all of them is a breach.
    if (split.CountTaxa() < 1 || split.CountTaxa() >= taxa)
      return Outcome{"", which + " holds " + std::to_string(split.CountTaxa()) + " taxa"};
    negatives += list[i].positive ? 0 : 1;
    // Comparing with earlier entries only covers each pair once. Positive constraints must be
    // pairwise compatible to fit in one tree.
    for (size_t j = 0; j < i; ++j)
      if (list[i].positive && !Bipartition::IsCompatible(split, list[j].split))
        return Outcome{"", which + " contradicts constraint " + std::to_string(j + 1)};
  }
  // A valid list is either all positive or a single negative constraint. One negative beside a
  // positive fails, as do two negatives.
  if (negatives > 1 || (negatives == 1 && list.size() > 1))
    return Outcome{"", "the list mixes signs or holds several negative constraints"};

  // A list that passed the reader can be satisfied, so a random tree built under it exists
  // and holds every constraint.
  MoveContext moves;
  moves.constraints.Replace(list);
  moves.random.SetSeed(1);
  try {
    Tree tree(data);
    tree.BuildRandomTree(moves.random, moves.constraints);
    if ((outcome.broken = CheckTree(tree, true)).empty()) {
      // The constraints' splits are standardized, so the tree's must be brought to the same form
      // before TreeMeetsConstraint compares them.
      tree.CalcBipartitions();
      tree.StandardizeBipartitions();
      for (size_t i = 0; i < list.size() && outcome.broken.empty(); ++i)
        if (!TreeMeetsConstraint(tree, list[i]))
          outcome.broken = "the random tree " + tree.MakeTopologyString() + " breaks constraint " +
                           std::to_string(i + 1);
    }
  } catch (const ErrorException& e) {
    // After the checks above a tree has to exist, so a rejection here is a breach.
    outcome.broken = std::string("no random tree could be built under the constraints: ") + e.Message();
  }
  return outcome;
}

// The prefix `ck` and the data name ck.phy must match the file names Checkpoint writes, and
// `restart` is on. Checkpoint inputs belong to a run with these settings, so changing them makes
// saved inputs stop matching.
const char* ReaderHarness::CheckpointSettings() {
  return "[general]\nlogevery = 10\nsaveevery = 50\nmegsclamemory = 16\ndatafname = ck.phy\n"
         "ofprefix = ck\nstreefname = random\nconstraintfile = none\nrandseed = 7\n"
         "refinestart = 1\noutputeachbettertopology = 0\nenforcetermconditions = 1\n"
         "genthreshfortopoterm = 20\nscorethreshforterm = 0.05\nsignificanttopochange = 0.01\n"
         "outputmostlyuselessfiles = 0\noutputphyliptree = 0\nrestart = 1\nwritecheckpoints = 1\n"
         "ratehetmodel = gamma\nnumratecats = 4\nstatefrequencies = estimate\n"
         "ratematrix = 6rate\ninvariantsites = estimate\n\n[master]\nnindivs = 3\nholdover = 1\n"
         "selectionintensity = 0.5\nholdoverpenalty = 0\nstopgen = 40\nstoptime = 100000\n"
         "startoptprec = 0.5\nminoptprec = 0.01\nnumberofprecreductions = 2\ntopoweight = 1.0\n"
         "modweight = 0.05\nbrlenweight = 0.2\nrandnniweight = 0.1\nrandsprweight = 0.3\n"
         "limsprweight = 0.6\nuniqueswapbias = 0.1\ndistanceswapbias = 1.0\n"
         "treerejectionthreshold = 50\nbootstrapreps = 0\ninferinternalstateprobs = 0\n"
         "gammashapebrlen = 1000\ngammashapemodel = 1000\nlimsprrange = 6\nintervallength = 5\n"
         "intervalstostore = 2\nmeanbrlenmuts = 5\n";
}

// The first line gives 6 taxa and 40 characters and must agree with the rows below it. Like the
// settings, it has to stay as it was for the run that wrote the checkpoints.
const char* ReaderHarness::CheckpointData() {
  return "6 40\n"
         "Tarsius_syrichta  AAGTTTCATTGGAGCCACCACTCTTATAATTGCCCATGGC\n"
         "Lemur_catta  AAGCTTCATAGGAGCAACCATTCTAATAATCGCACATGGC\n"
         "Homo_sapiens  AAGCTTCACCGGCGCAGTCATTCTCATAATCGCCCACGGG\n"
         "Pan  AAGCTTCACCGGCGCAATTATCCTCATAATCGCCCACGGA\n"
         "Gorilla  AAGCTTCACCGGCGCAGTTGTTCTTATAATTGCCCACGGA\n"
         "Pongo  AAGCTTCACCGGCGCAACCACCCTCATGATTGCCCATGGA\n";
}

ReaderHarness::Outcome ReaderHarness::Checkpoint(std::string_view bytes) {
  Outcome outcome;
  const ScratchFolder& scratch = ScratchFolder::Instance();
  InScratchFolder inScratch;
  QuietConsole quiet;
  // The settings and the data are those of the run that wrote the checkpoint; reading them
  // is not what is tried here, so they are read once.
  static VorbConfig settings;
  static HKYData data;
  static bool prepared = false;
  // The flag is set last, so if a read throws, the next call prepares everything again.
  if (!prepared) {
    scratch.Write("ck.conf", CheckpointSettings());
    scratch.Write("ck.phy", CheckpointData());
    VorbConfig::General::Read(settings, scratch.File("ck.conf"));
    ReadData(data, scratch.File("ck.phy"));
    prepared = true;
  }

  constexpr std::string_view kPopMark = "\n--pop--\n", kSwapsMark = "\n--swaps--\n";
  // An input is the adap text, then optionally each mark followed by its part. With the pop mark
  // at 100 and the swaps mark at 300, the adap part is bytes 0 to 99, the pop part starts at 109
  // and has 191 bytes, and the swaps part starts at 311. npos is the largest value, so the minimum
  // picks whichever mark exists, or the whole input when neither does.
  const size_t popAt = bytes.find(kPopMark);
  const size_t swapsAt = bytes.find(kSwapsMark, popAt == std::string_view::npos ? 0 : popAt);
  const size_t adapEnd = std::min(popAt, swapsAt);
  scratch.Write("ck.adap.check", bytes.substr(0, adapEnd));
  // An input without one of the marks must be tried without that file, not with the one left by an
  // earlier input.
  for (const char* name : {"ck.pop.check", "ck.swaps.check"}) scratch.Remove(name);
  if (popAt != std::string_view::npos) {
    const size_t from = popAt + kPopMark.size();
    scratch.Write("ck.pop.check",
        bytes.substr(from, swapsAt == std::string_view::npos ? std::string_view::npos : swapsAt - from));
  }
  if (swapsAt != std::string_view::npos)
    scratch.Write("ck.swaps.check", bytes.substr(swapsAt + kSwapsMark.size()));

  try {
    Population population;
    population.Setup(settings, data);
    population.ReadCheckpoint();
    const MutationSchedule& schedule = population.Schedule();
    // Adding the five probabilities tests them together, because one NaN or infinity makes the sum
    // non-finite.
    if (schedule.intervalLength < 1 || !std::isfinite(schedule.precision) ||
        !std::isfinite(schedule.topoProb + schedule.nniProb + schedule.randSprProb +
                       schedule.limSprProb + schedule.modelProb))
      outcome.broken = "the restored schedule cannot steer the search";
    for (int i = 0; i < population.NumIndivs() && outcome.broken.empty(); ++i) {
      Individual& individual = population.Indiv(i);
      outcome.broken = CheckTree(*individual.tree, true);
      if (outcome.broken.empty()) outcome.broken = CheckTransitions(individual.GetModel());
      // A score is a log likelihood, so it must be finite and below zero; NaN fails the
      // comparison.
      if (outcome.broken.empty() && !(individual.score < 0 && std::isfinite(individual.score)))
        outcome.broken = "individual " + std::to_string(i) + " scores " + std::to_string(individual.score);
      if (!outcome.broken.empty()) outcome.broken = "individual " + std::to_string(i) + ": " + outcome.broken;
    }
    // The generation loop as the run goes on after a restart.
    for (int step = 0; step < 3 && outcome.broken.empty(); ++step) {
      // Accepting a checkpoint is not enough: its state must also carry a few generations without
      // the best score becoming NaN or infinite.
      population.StepGeneration();
      if (!std::isfinite(population.BestScore()))
        outcome.broken = "the best score is " + std::to_string(population.BestScore()) +
                         " in generation " + std::to_string(population.Generation());
    }
  } catch (const ErrorException& e) {
    outcome.error = e.Message();
  }
  scratch.Remove("treestring.log");
  return outcome;
}

ReaderHarness::Outcome ReaderHarness::TreeSet(std::string_view bytes) {
  Outcome outcome;
  TaxonNames taxa;
  std::vector<LabelledTree> trees;
  try {
    trees = ReadTreeFile(std::string(bytes), "trees", taxa, false);
  } catch (const ErrorException& e) {
    outcome.error = e.Message();
    return outcome;
  }
  if (taxa.Count() > kMaxTaxa) return outcome;  // sound, but too slow to fuzz
  SplitCounts counts;
  for (const LabelledTree& tree : trees) counts.Add(tree);

  // Needs at least one tree from the reader. The first tree was also added to `counts`, so its own
  // splits occur at least once; in a set of 4 trees their proportion is at least 0.25, never 0.
  const TreeSplits reference(trees[0]);
  for (const Bipartition& s : reference.InternalSplits()) {
    const double proportion = BootstrapProportion(counts, s);
    const double transfer = TransferSupport(counts, s);
    // Transfer support cannot be lower than the bootstrap proportion of the same split; the 1e-12
    // allows for rounding. NaN in either value fails the negated tests.
    if (!(proportion > 0 && proportion <= 1) || !(transfer >= proportion - 1e-12 && transfer <= 1)) {
      outcome.broken = std::string("split ") + s.Output() + " of the first tree has proportion " +
                       std::to_string(proportion) + " and transfer support " +
                       std::to_string(transfer);
      return outcome;
    }
  }
  // The returned text is dropped. The calls are made so that both support measures and the writer
  // run on the accepted trees.
  for (const SupportMeasure measure : {SupportMeasure::kBootstrapProportion, SupportMeasure::kTransfer})
    WriteLabelledTree(WithSupports(trees[0], counts, measure), taxa);

  const std::string consensus = WriteLabelledTree(counts.Consensus(), taxa);
  try {
    // Reading starts from the names already known, so that the splits of the consensus can be
    // looked up in `counts`. The copy leaves `taxa` untouched.
    TaxonNames same = taxa;
    const std::vector<LabelledTree> again = ReadTreeFile(consensus, "consensus", same, false);
    // Holds the consensus alone, so a split must be counted exactly once here; a count of 2 would
    // mean the written tree repeats it. Its count in `counts` must be above 0, as a consensus can
    // only show splits found in the input trees.
    SplitCounts once;
    once.Add(again[0]);
    const TreeSplits built(again[0]);
    for (const Bipartition& s : built.InternalSplits())
      if (counts.Count(s) == 0 || once.Count(s) != 1) {
        outcome.broken = "the consensus " + consensus + " holds split " + s.Output() +
                         " of no tree, or twice";
        return outcome;
      }
  } catch (const ErrorException& e) {
    outcome.broken = "the consensus " + consensus + " is rejected: " + e.Message();
  }
  return outcome;
}
