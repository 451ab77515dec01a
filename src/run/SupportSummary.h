#pragma once
#include <string>

// The summary mode: supports and a consensus from tree files alone, without data or search,
//   ormel --support TREE --trees FILE [--measure fbp|tbe] [--prefix PREFIX]
// writes "<PREFIX>.support.tre" (TREE's first tree with the supports among FILE's trees on its
// branches; only with --support) and "<PREFIX>.consensus.tre" (FILE's consensus). PREFIX is
// FILE unless given.
struct SupportSummaryRequest {
  std::string referencePath;  // empty: the consensus alone
  std::string treesPath;      // empty: no summary was asked for
  std::string measure = "fbp";
  std::string prefix;

  bool Requested() const { return !treesPath.empty() || !referencePath.empty(); }
};

// When argv[at] is an option of the summary mode, takes it and its value into `request` and
// returns how many arguments it used; 0 for any other argument. A missing value, or a measure
// other than fbp or tbe, returns -1 after printing why.
int TakeSupportSummaryOption(
    int argc, const char* const* argv, int at, SupportSummaryRequest& request);

// Reads the files, writes the results and prints what it wrote. Raises ErrorException for a
// file that cannot be read or written, or trees that do not hold the same taxa.
void RunSupportSummary(const SupportSummaryRequest& request);
