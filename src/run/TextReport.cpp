/*
 * Turns the summary of a finished run into a plain-text report and into the closing lines on the
 * screen. One function builds the model estimates for both, so the two show the same figures. The
 * list of written files comes from scanning the output folder for recent files, and it is
 * completed before the report is composed, because the report prints that list. ReportRun fixes
 * this order and hands the finished summary back to its caller.
 */
#include "run/TextReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>

#include "base/BuildInfo.h"
#include "base/ErrorException.h"
#include "base/Files.h"
#include "base/MessageLog.h"
#include "search/Population.h"
#include "search/ResultFiles.h"
#include "search/RunSettings.h"

namespace {

// The format must take exactly one double. Text beyond 63 characters is cut off by snprintf, not
// written past the buffer.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// Each item after the first brings its own leading line end, so the text ends without one and
// callers add what spacing they need.
std::string ModelEstimatesText(const RunSummary& s) {
  // These labels are matched to s.rates by position, so a change in the order of either one
  // mislabels the estimates.
  static constexpr const char* kRateNames[6] = {"A-C", "A-G", "A-T", "C-G", "C-T", "G-T"};
  static constexpr char kBases[4] = {'A', 'C', 'G', 'T'};
  std::string text = "Rate parameters:";
  for (int i = 0; i < 6; ++i)
    text += std::string("  ") + kRateNames[i] + ": " + Format("%.5f", s.rates[i]);
  text += "\nBase frequencies:";
  for (int b = 0; b < 4; ++b)
    text += std::string("  pi(") + kBases[b] + ") = " + Format("%.5f", s.frequencies[b]);
  if (s.gamma)
    text += "\nGamma shape alpha: " + Format("%.5f", s.alpha) + " (" +
            std::to_string(s.rateCategories) + " categories)";
  if (s.freeRates) {
    text += "\nFree rate categories (rate, weight):";
    // The weights are read with the index of the rates, so categoryWeights must be at least as
    // long as categoryRates.
    for (size_t c = 0; c < s.categoryRates.size(); ++c)
      text += "  (" + Format("%.5f", s.categoryRates[c]) + ", " +
              Format("%.5f", s.categoryWeights[c]) + ")";
  }
  if (s.invariantSites) text += "\nProportion of invariable sites: " + Format("%.5f", s.pinv);
  return text;
}

std::string TextReportText(const RunSummary& s) {
  std::string text = std::string("ORMEL ") + kOrmelVersion + " (" + kOrmelVersionDate + ")\n\n";
  text += "DATA\n";
  text += "Input data: " + s.dataFile + "\n";
  text += "Taxa: " + std::to_string(s.taxa) + "\n";
  text += "Sites: " + std::to_string(s.sites) + "\n";
  text += "Distinct patterns: " + std::to_string(s.patterns) + "\n";
  text += "Constant sites: " + std::to_string(s.constantSites) + "\n";
  text += "Parsimony-informative sites: " + std::to_string(s.informativeSites) + "\n";
  text += "Singleton sites: " + std::to_string(s.autapomorphicSites) + "\n";
  text += "Gaps and missing data: " + Format("%.2f", s.gapPercent) + " % of the cells\n\n";

  text += "MODEL\n";
  text += "Model: " + s.modelName + "\n";
  text += ModelEstimatesText(s) + "\n\n";

  text += "SCORE\n";
  text += "Log-likelihood of the tree: " + Format("%.4f", s.lnL) + "\n";
  text += "Free parameters (branch lengths and model values): " + std::to_string(s.freeParameters) +
          "\n";
  text += "Akaike information criterion (AIC): " + Format("%.4f", s.aic) + "\n";
  // An AICc that is infinite or not a number is put in words, so that no "inf" or "nan" stands in
  // the report.
  text +=
      "Corrected Akaike information criterion (AICc): " +
      (std::isfinite(s.aicc) ? Format("%.4f", s.aicc) : std::string("undefined (too few sites)")) +
      "\n";
  text += "Bayesian information criterion (BIC): " + Format("%.4f", s.bic) + "\n\n";

  text += "RUN\n";
  text += "Kind: " + s.runKind + "\n";
  text += "Seed: " + std::to_string(s.seed) + "\n";
  // The same count gets its label from runKind; every kind other than "bootstrap", a fixed tree
  // included, is shown as searches.
  text += (s.runKind == "bootstrap" ? "Bootstrap replicates: " : "Searches: ") +
          std::to_string(s.searchReplicates) + "\n";
  text += "Generations: " + std::to_string(s.generations) + "\n";
  text += "Time: " + std::to_string(s.seconds) + " seconds\n";
  if (s.userTerminated) text += "The run was ended by the user before its termination condition.\n";
  text += "\nTREE\n" + s.tree + "\n";
  if (!s.filesWritten.empty()) {
    text += "\nFILES\n";
    for (const std::string& name : s.filesWritten) text += name + "\n";
  }
  return text;
}

std::vector<std::string> FilesWrittenSince(const std::string& ofprefix,
    const std::string& datafname, std::filesystem::file_time_type since) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  const fs::path prefix(ofprefix);
  // A bare prefix such as "run" has no parent path, and an empty path could not be opened as a
  // folder, so the current one is named explicitly.
  const fs::path folder = prefix.has_parent_path() ? prefix.parent_path() : fs::path(".");
  // The dot keeps other prefixes out: for "run", the file "run.report" matches but "run2.report"
  // does not.
  const std::string start = prefix.filename().string() + ".";
  const std::string lockName = OutputFileName(prefix.filename().string(), "", ".lock");
  // Normalized on both sides of the comparison, so "./a.nex.comp" and "a.nex.comp" count as the
  // same file. The copy is found only when it lies in the prefix's folder, the one folder scanned.
  const std::string compressed = fs::path(datafname + ".comp").lexically_normal().string();
  std::error_code error;
  // Errors end the scan quietly with the names found so far. The calls inside the loop share the
  // error code, but increment sets it anew before the condition is tested, so one unreadable entry
  // does not stop the scan.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file(error) || name == lockName) continue;
    const fs::path shown = prefix.has_parent_path() ? folder / name : fs::path(name);
    const bool ours = name.rfind(start, 0) == 0 || shown.lexically_normal().string() == compressed;
    // A file stamped exactly at the start still counts. When the time cannot be read,
    // last_write_time returns the earliest possible time, which lies before any real start.
    if (ours && it->last_write_time(error) >= since) names.push_back(shown.string());
  }
  // Directory order is unspecified, so sorting is what makes the list repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// For "a\n\nb" this prints "a", an empty line and "b". A line end at the very end adds no further
// line, and empty text prints nothing.
void PrintLines(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    MessageLog::Print("%s", text.substr(at, end - at).c_str());
    at = end + 1;
  }
}

RunSummary ReportRun(Population& population, const DataMatrix& data, const RunSettings& settings,
    std::filesystem::file_time_type runStart) {
  RunSummary summary = SummarizeRun(population, data, settings.datafname);
  // Must come before the report text is built, which prints runKind and picks a label by it.
  if (!settings.fixedtree.empty() && settings.fixedtree != "none") summary.runKind = "fixed tree";
  const std::string reportName =
      OutputFileName(settings.ofprefix, population.RestartSuffix(), ".report");
  summary.filesWritten = FilesWrittenSince(settings.ofprefix, settings.datafname, runStart);
  // The report is not written yet, so the scan misses it or finds it only if its time is recent
  // enough. Its name is added in advance, once, to let the report list itself, and the list is
  // sorted again.
  if (settings.writereport && std::find(summary.filesWritten.begin(), summary.filesWritten.end(),
                                  reportName) == summary.filesWritten.end()) {
    summary.filesWritten.push_back(reportName);
    std::sort(summary.filesWritten.begin(), summary.filesWritten.end());
  }
  // Written ahead of the screen output: if the file cannot be replaced, the exception leaves
  // before any estimate or score is printed here.
  if (settings.writereport) {
    std::string problem;
    if (!ReplaceFile(reportName, TextReportText(summary), problem))
      throw ErrorException("%s", problem.c_str());
  }
  MessageLog::Print("\nModel %s estimates:", summary.modelName.c_str());
  PrintLines(ModelEstimatesText(summary));
  MessageLog::Print("Final lnL = %.4f  (free parameters %d, AIC %.4f, BIC %.4f)", summary.lnL,
      summary.freeParameters, summary.aic, summary.bic);
  MessageLog::Print("\nFiles written:");
  for (const std::string& name : summary.filesWritten) MessageLog::Print("  %s", name.c_str());
  return summary;
}
