/*
 * Builds the HTML run report from hand-made inputs and searches the page for the literal fragments
 * that must, or must not, be in it. One fixture describes a finished search, and the tests change
 * a copy of it, so a fragment that appears or vanishes follows from the field just changed. The
 * curves on the page come from the RunTrace inside the input, which needs a Begin call before the
 * points of each replicate. The support histogram's bins and the trace's storage rules are also
 * tested directly, without any HTML.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/ErrorException.h"
#include "report/RunReport.h"
#include "report/RunTrace.h"

namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

RunReportInput TwoReplicateRun() {
  RunReportInput in;
  in.version = "test";
  // The angle brackets check escaping: the page must show them as &lt; and &gt;.
  in.dataFile = "five<taxa>.nex";
  in.taxa = 5;
  in.sites = 40;
  in.patterns = 17;
  in.scoresValid = true;
  in.lnL = -321.98764;
  in.freeParameters = 16;
  // Agrees with the two fields above: 2 * 16 + 2 * 321.98764 = 675.97528, shown with four decimals
  // as 675.9753.
  in.aic = 675.9753;
  in.tree = "((Homo:0.1,Pan:0.1):0.05,Gorilla:0.2,(Pongo:0.3,'Macaca mulatta':0.4):0.1);";
  in.constraints = {{"Homo", "Pan"}};
  in.modelShown = true;
  in.model.name = "GTR+G4";
  in.model.gamma = true;
  in.model.alpha = 0.5;
  in.model.categoryRates = {0.1, 0.5, 1, 2.4};
  in.model.categoryShares = {0.25, 0.25, 0.25, 0.25};
  // The third ties the best but for a rounding error, which must not show as "-0.0000".
  in.replicates = {{1, 8, -322.5, 2, 900, 3}, {2, 99, -321.98764, 0, 1200, 4},
      {3, 5, -321.98764 - 1e-9, 0, 1000, 3}};
  in.replicateSummary = "1 of 2 replicates found the best topology";
  // Selects the replicate whose mutation shares are plotted; the test expects "(replicate 2)" in
  // that plot's title.
  in.bestReplicate = 2;
  for (int r = 1; r <= 2; ++r) {
    in.trace.BeginReplicate(r);
    in.trace.AddScore(0, -400, true);
    in.trace.AddPrecision(0, 0.5);
    in.trace.AddShares(0, {0, 0, 0.8, 0.05, 0.15, 0.1, 0.3, 0.6});
    in.trace.AddScore(100, -330);
    in.trace.AddPrecision(500, 0.25);
    in.trace.AddScore(900, -322, true);
  }
  return in;
}

TEST(RunReport, ShowsTheFactsTreePlotsModelAndReplicates) {
  RunReportInput in = TwoReplicateRun();
  // An infinite AICc must be printed as the word "undefined" between the other two criteria.
  in.aicc = std::numeric_limits<double>::infinity();
  const std::string html = RunReportHtml(in);
  // The last two cells are differences from the best score: -322.5 + 321.98764 = -0.51236 gives
  // -0.5124, and the best itself gives 0.0000.
  for (const char* part :
      {"five&lt;taxa&gt;.nex", "lnL = -321.9876", "675.9753 / undefined / ", ">Homo</text>", ">Macaca mulatta</text>",
          "<title>constrained split</title>", ">Best lnL against generation</text>",
          ">Best lnL against time</text>", ">Branch-length optimisation precision</text>",
          ">Shares of the mutation types (replicate 2)</text>", ">replicate 1</text>",
          ">replicate 2</text>", "Relative substitution rates (G-T = 1)", "Gamma rate categories",
          "<td class=\"num\">2.4000</td>", "1 of 2 replicates found the best topology",
          "<td class=\"num\">-0.5124</td>", "<td class=\"num\">0.0000</td>"})
    EXPECT_TRUE(Has(html, part)) << part;
  // The third replicate lies 1e-9 below the best, which four decimals would turn into a zero with
  // a minus sign.
  EXPECT_FALSE(Has(html, "-0.0000"));
  // No bootstrap ran: neither supports nor their distribution.
  EXPECT_FALSE(Has(html, "id=\"bootstrap\""));
  EXPECT_FALSE(Has(html, "class=\"supports\""));
}

TEST(RunReport, ABootstrapShowsSupportsAndTheirDistribution) {
  RunReportInput in = TwoReplicateRun();
  // Without rows the replicate table must disappear, which the check for its id below confirms.
  in.replicates.clear();
  in.tree = "((A,B)100,(C,D)62,E,(F,G)96);";
  in.supportsShown = true;
  in.supportMeasure = "bootstrap proportion";
  in.bootstrapReplicates = 100;
  const std::string html = RunReportHtml(in);
  // The three labels 62, 96 and 100 fall into three different bins. Their median is 96, and two of
  // them reach 95.
  for (const char* part : {"class=\"supports\"", ">62</text>", "id=\"bootstrap\"",
           "100 bootstrap replicates; 3 internal branches with a support.",
           "<title>60-69: 1</title>", "<title>100: 1</title>", "<title>90-99: 1</title>",
           "Median support 96.0 %; 2 of 3 branches at 95 % or more."})
    EXPECT_TRUE(Has(html, part)) << part;
  EXPECT_FALSE(Has(html, "id=\"replicates\""));

  // After an ML search the plots show its replicates; a bootstrap alone shows its own.
  RunTrace both = in.trace;
  for (int b = 1; b <= 2; ++b) {
    both.BeginBootstrapReplicate();
    both.AddScore(0, -500, true);
  }
  in.trace = both;
  const std::string afterSearch = RunReportHtml(in);
  EXPECT_TRUE(Has(afterSearch, ">replicate 2</text>"));
  EXPECT_FALSE(Has(afterSearch, ">bootstrap 1</text>"));
  RunTrace alone;
  for (int b = 1; b <= 2; ++b) {
    alone.BeginBootstrapReplicate();
    alone.AddScore(0, -500, true);
    alone.AddScore(10, -450, true);
  }
  in.trace = alone;
  in.bestReplicate = 1;
  const std::string bootstrapOnly = RunReportHtml(in);
  // With no search replicate in the trace, the bootstrap's own curves take the place of the
  // search's.
  EXPECT_TRUE(Has(bootstrapOnly, ">bootstrap 2</text>"));
  EXPECT_FALSE(Has(bootstrapOnly, ">replicate 1</text>"));
}

TEST(RunReport, LeavesOutWhatTheRunDidNotHave) {
  RunReportInput in;
  in.scoresValid = false;
  const std::string html = RunReportHtml(in);
  for (const char* part : {"id=\"tree\"", "id=\"search\"", "id=\"model\"", "Final score"})
    EXPECT_FALSE(Has(html, part)) << part;
  // A run without a tree just loses that section, but a tree text that cannot be read raises an
  // error instead of giving a partial report.
  in.tree = "(A,B";
  EXPECT_THROW(RunReportHtml(in), ErrorException);
}

TEST(SupportBins, CountsRoundedPercentsInTenthsWithAHundredApart) {
  const auto bins = SupportBins({0, 9.4, 9.6, 49.5, 99.4, 99.6, 100, 120, -3});
  ASSERT_EQ(bins.size(), 11u);
  EXPECT_EQ(bins[0], (std::pair<std::string, int>{"0-9", 3}));  // 0, 9.4, and -3 clamped
  EXPECT_EQ(bins[1].second, 1);                                 // 9.6 rounds to 10
  EXPECT_EQ(bins[5].second, 1);                                 // 49.5 rounds to 50
  // 99.4 rounds to 99 and so stays below the bin kept for 100.
  EXPECT_EQ(bins[9].second, 1);
  // 99.6 rounds up to 100, and 120 is clamped to it.
  EXPECT_EQ(bins[10], (std::pair<std::string, int>{"100", 3}));
}

TEST(RunTrace, StoresChangesOnlyAndStaysBoundedKeepingEveryReplicatesEnds) {
  RunTrace trace;
  trace.BeginReplicate(1);
  trace.AddScore(0, -10, true);
  trace.AddScore(1, -10);
  trace.AddScore(2, -9);
  trace.AddScore(2, -9, true);
  // The repeated -10 at generation 1 is dropped. The repeated -9 is kept because its last argument
  // forces it, which leaves generations 0, 2 and 2.
  ASSERT_EQ(trace.Scores().size(), 3u);
  EXPECT_EQ(trace.Scores()[1].generation, 2);

  trace.BeginReplicate(2);
  const int generations = 100000;
  // Every score differs from the one before, so only thinning can keep the number of points down.
  for (int g = 0; g <= generations; ++g) trace.AddScore(g, -1000.0 + g * 1e-3);
  EXPECT_LT(trace.Scores().size(), RunTrace::kMaxScorePoints);
  EXPECT_GT(trace.Scores().size(), RunTrace::kMaxScorePoints / 4);
  // Each replicate's first and last points survive the thinning.
  size_t second = 0;
  while (trace.Scores()[second].replicate == 1) ++second;
  EXPECT_EQ(trace.Scores().front().generation, 0);
  EXPECT_EQ(trace.Scores()[second - 1].generation, 2);
  EXPECT_EQ(trace.Scores()[second].generation, 0);
  trace.AddScore(generations, -1, true);
  EXPECT_EQ(trace.Scores().back().generation, generations);

  // Bootstrap replicates count on their own and never merge into a search replicate's line.
  trace.BeginBootstrapReplicate();
  // Same generation and score as the point before it, and not forced, yet it must be stored
  // because a new replicate has begun.
  trace.AddScore(generations, -1);
  EXPECT_TRUE(trace.Scores().back().bootstrap);
  EXPECT_EQ(trace.Scores().back().replicate, 1);
  EXPECT_EQ(trace.BootstrapReplicates(), 1);
}

}  // namespace
