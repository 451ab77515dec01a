/*
 * Carries the summary mode from its command-line options to the written tree files. Options are
 * gathered one at a time in a request, and which paths it holds decides what is computed. The
 * trees are counted once, and those counts serve both the supports on the reference tree and the
 * consensus. A bad option is reported through the return code, a failure during the run through
 * ErrorException.
 */
#include "run/SupportSummary.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/ErrorException.h"
#include "base/MessageLog.h"
#include "search/ResultFiles.h"
#include "tree/Supports.h"

namespace {

// An empty file opens normally and comes back as an empty string, so rejecting it is left to the
// tree parser.
std::string ReadTreeText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ErrorException("Could not open tree file %s: %s", path.c_str(), std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw ErrorException("Could not read tree file %s", path.c_str());
  return text.str();
}

void Write(const std::string& path, const std::string& text) {
  std::string problem;
  if (!ReplaceFile(path, text + "\n", problem)) throw ErrorException("%s", problem.c_str());
}

}  // namespace

int TakeSupportSummaryOption(
    int argc, const char* const* argv, int at, SupportSummaryRequest& request) {
  const std::string option = argv[at];
  std::string* target = option == "--support"   ? &request.referencePath
                        : option == "--trees"   ? &request.treesPath
                        : option == "--measure" ? &request.measure
                        : option == "--prefix"  ? &request.prefix
                                                : nullptr;
  if (target == nullptr) return 0;
  // The bound is tested first, so argv is not read past argc. An empty value counts as missing
  // because an empty path in the request means "not given".
  if (at + 1 >= argc || argv[at + 1][0] == '\0') {
    MessageLog::Print("The option %s needs a value", option.c_str());
    return -1;
  }
  *target = argv[at + 1];
  if (option == "--measure" && request.measure != "fbp" && request.measure != "tbe") {
    MessageLog::Print("The option --measure takes fbp (bootstrap proportions) or tbe (transfer "
                      "bootstrap expectation), not %s",
        request.measure.c_str());
    return -1;
  }
  // The option and its value: with the option at index 1, the next argument to look at is 3.
  return 2;
}

void RunSupportSummary(const SupportSummaryRequest& request) {
  if (request.treesPath.empty())
    throw ErrorException("--support %s needs the trees to count: give them with --trees FILE",
        request.referencePath.c_str());
  // One taxon table goes through both reads and both writes, which ties the counted trees and the
  // reference to the same names.
  TaxonNames taxa;
  LabelledTree reference;
  if (!request.referencePath.empty())
    reference = ReadTreeFile(ReadTreeText(request.referencePath), request.referencePath, taxa,
        false)[0];
  const std::vector<LabelledTree> trees =
      ReadTreeFile(ReadTreeText(request.treesPath), request.treesPath, taxa, false);
  SplitCounts counts;
  for (const LabelledTree& tree : trees) counts.Add(tree);

  // With --trees boot.tre and no prefix, the results are boot.tre.support.tre and
  // boot.tre.consensus.tre.
  const std::string prefix = request.prefix.empty() ? request.treesPath : request.prefix;
  if (!request.referencePath.empty()) {
    const SupportMeasure measure =
        request.measure == "tbe" ? SupportMeasure::kTransfer : SupportMeasure::kBootstrapProportion;
    Write(prefix + ".support.tre", WriteLabelledTree(WithSupports(reference, counts, measure), taxa));
    MessageLog::Print("Supports (%s) of %d trees on the tree of %s written to %s.support.tre",
        request.measure.c_str(), counts.NumTrees(), request.referencePath.c_str(), prefix.c_str());
  }
  Write(prefix + ".consensus.tre", WriteLabelledTree(counts.Consensus(), taxa));
  MessageLog::Print("Consensus of %d trees written to %s.consensus.tre", counts.NumTrees(),
      prefix.c_str());
}
