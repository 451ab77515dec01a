#pragma once
#include <string>
#include <utility>
#include <vector>

#include "report/RunTrace.h"

// The run report: one self-contained HTML page with the run's facts, the best tree, the
// course of the search, the model and the replicates. Everything it shows comes in here as
// plain values, so the page can be made (and tested) without a search.

struct ReportModel {
  std::string name;                      // e.g. "GTR+I+G4"
  double rates[6] = {1, 1, 1, 1, 1, 1};  // A-C A-G A-T C-G C-T G-T
  double freqs[4] = {0.25, 0.25, 0.25, 0.25};
  std::string freqsHow;  // "estimated", "empirical", "equal" or "fixed"
  bool gamma = false;    // discrete gamma categories (alpha meaningful)
  double alpha = 0;
  bool flex = false;       // free rates
  bool invariant = false;  // a proportion of invariable sites is part of the model
  double pinv = 0;
  std::vector<double> categoryRates,
      categoryShares;  // of the variable sites; one entry without rate heterogeneity
};

struct ReportReplicate {
  int number = 0;
  long seed = 0;
  double lnL = 0;
  int rfToBest = 0;
  int generations = 0;
  int seconds = 0;
};

struct RunReportInput {
  std::string title = "ORMEL run report";
  std::string version;
  std::string finishedAt;  // the local time the run ended, as text
  // Data
  std::string dataFile;
  int taxa = 0, sites = 0, patterns = 0, constantSites = 0, informativeSites = 0;
  double missingShare = 0;  // of the matrix's cells that are gaps or missing data
  // Settings that shape the run, as key and value.
  std::vector<std::pair<std::string, std::string>> settings;
  // Result
  double lnL = 0;
  int freeParameters = 0;  // branch lengths and model values
  double aic = 0, aicc = 0, bic = 0;
  bool scoresValid = false;  // false: no final score (a bootstrap run without a search)
  double seconds = 0;
  bool userTerminated = false;
  // The tree drawn: Newick with names and lengths (and supports on internal branches when
  // `supportsShown`); empty for none.
  std::string tree;
  std::string treeCaption;
  bool supportsShown = false;
  std::string supportMeasure;           // what the supports are, for the caption
  bool supportsAreProportions = false;  // labels from 0 to 1 (else percentages)
  // The constrained splits, each as the names of one side.
  std::vector<std::vector<std::string>> constraints;
  ReportModel model;
  bool modelShown = false;
  std::vector<ReportReplicate> replicates;
  std::string replicateSummary;
  int bestReplicate = 1;  // whose mutation shares are drawn
  int bootstrapReplicates = 0;
  RunTrace trace;
  std::vector<std::string> notes;  // shown at the top, e.g. that the run was cut short
};

// The page's HTML text. Raises ErrorException when `tree` is not a readable tree.
std::string RunReportHtml(const RunReportInput& input);

// The bins of the support distribution: "0-9", ..., "90-99", "100" (supports in percent,
// rounded to whole numbers first), with the number of branches in each.
std::vector<std::pair<std::string, int>> SupportBins(const std::vector<double>& percents);
