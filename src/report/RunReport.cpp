/*
 * Builds the HTML page that sums up a phylogenetic run, as one string, from plain input values.
 * RunReportHtml creates the page and passes it through one function per section, in page order;
 * each adds headings, tables and SVG drawings and leaves out what the input does not provide. The
 * sections share the page, the constant input and one vector of branch supports, which the tree
 * section fills and the replicate section reads, so the tree has to come first. The plots group
 * the points of the trace into one series per replicate, and SupportBins turns the supports into
 * the bars of the bootstrap chart.
 */
#include "report/RunReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "report/HtmlPage.h"
#include "report/Plot.h"
#include "report/Svg.h"
#include "report/TreeLayout.h"

namespace {

// Above this many taxa the tree is drawn in smaller type, still a row per name.
constexpr int kLargeTree = 200;
// Series beyond this many are drawn but not named in the legend, which would outgrow the plot.
constexpr size_t kMaxLegendEntries = 12;

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string s = text;
  // A difference below the last decimal is no difference: "0.0000", not "-0.0000".
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

// The unit is chosen by the rounded seconds, so 59.7 gives "1 min 0 s", not "59.7 s". Below that
// the unrounded value is shown with one decimal. 3725 gives "1 h 2 min 5 s".
std::string Duration(double seconds) {
  const long whole = std::lround(seconds);
  char text[64];
  if (whole >= 3600)
    std::snprintf(
        text, sizeof text, "%ld h %ld min %ld s", whole / 3600, whole % 3600 / 60, whole % 60);
  else if (whole >= 60)
    std::snprintf(text, sizeof text, "%ld min %ld s", whole / 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// The searches the plots show: the search replicates, or the bootstrap replicates of a run
// that made no other search.
bool ShowsBootstrap(const RunTrace& trace) {
  // A single search score settles it, so a run that did both kinds shows only its searches. An
  // empty trace counts as not bootstrap.
  for (const RunTrace::Score& s : trace.Scores())
    if (!s.bootstrap) return false;
  return !trace.Scores().empty();
}

std::string SeriesName(bool bootstrap, int replicate, size_t index) {
  // The cut goes by the position of the series, not by its replicate number: positions 0 to 11 get
  // a name, later ones an empty string.
  if (index >= kMaxLegendEntries) return "";
  return (bootstrap ? "bootstrap " : "replicate ") + std::to_string(replicate);
}

// One series per replicate of the kind shown, in the order they ran; `pick` gives x and y of
// a point. The replicate of each series goes to `ids`.
template <typename Point, typename Pick>
std::vector<PlotSeries> PerReplicate(const RunReportInput& in, const std::vector<Point>& points,
    bool stepped, Pick pick, std::vector<int>* ids = nullptr) {
  // The kind is decided from the scores even when `points` are precisions, so that all plots show
  // the same searches.
  const bool bootstrap = ShowsBootstrap(in.trace);
  std::vector<PlotSeries> series;
  // From replicate number to place in `series`. The numbers need not start at 1 or follow each
  // other, and the points of one replicate need not be adjacent.
  std::map<int, size_t> index;
  for (const Point& p : points) {
    if (p.bootstrap != bootstrap) continue;
    auto found = index.find(p.replicate);
    if (found == index.end()) {
      // The size is read before the push_back below, so it is the place the new series will take.
      // `ids` grows in the same branch, which keeps ids[k] the replicate of series[k].
      found = index.emplace(p.replicate, series.size()).first;
      series.push_back({SeriesName(bootstrap, p.replicate, series.size()), {}, stepped});
      if (ids != nullptr) ids->push_back(p.replicate);
    }
    series[found->second].points.push_back(pick(p));
  }
  // A run of one search needs no legend.
  if (series.size() == 1 && in.replicates.size() <= 1) series[0].name.clear();
  return series;
}

void Header(HtmlPage& page, const RunReportInput& in) {
  for (const std::string& note : in.notes) page.Paragraph(note, "note");
  std::vector<std::pair<std::string, std::string>> facts;
  facts.emplace_back("Data file", in.dataFile);
  facts.emplace_back("Taxa", std::to_string(in.taxa));
  facts.emplace_back("Sites", std::to_string(in.sites) + " (" + std::to_string(in.constantSites) +
                                  " constant, " + std::to_string(in.informativeSites) +
                                  " parsimony-informative)");
  facts.emplace_back("Patterns", std::to_string(in.patterns));
  // The share is a fraction of 1: 0.0312 is shown as "3.12 %".
  facts.emplace_back("Gaps and missing data", Fixed(100 * in.missingShare, 2) + " % of the cells");
  // Without a final score, lnL and the criteria hold no result, so their rows are left out rather
  // than shown as zeros.
  if (in.scoresValid) {
    facts.emplace_back("Final score", "lnL = " + Fixed(in.lnL, 4));
    facts.emplace_back("Free parameters", std::to_string(in.freeParameters));
    // AICc has no value when the sites are too few for the parameters.
    const std::string aicc = std::isfinite(in.aicc) ? Fixed(in.aicc, 4) : "undefined";
    facts.emplace_back(
        "AIC / AICc / BIC", Fixed(in.aic, 4) + " / " + aicc + " / " + Fixed(in.bic, 4));
  }
  if (in.modelShown && !in.model.name.empty()) facts.emplace_back("Model", in.model.name);
  facts.emplace_back("Time", Duration(in.seconds));
  if (!in.finishedAt.empty()) facts.emplace_back("Finished", in.finishedAt);
  facts.emplace_back("Version", in.version);
  page.Facts(facts);
  if (!in.settings.empty()) {
    page.Heading(3, "Settings");
    page.Facts(in.settings, "facts wide");
  }
}

// Hands the supports it draws to the caller through `supportsOut`, which stays untouched when
// there is no tree or no supports are shown. The tree is read before the section is opened, so an
// unreadable one raises its error first.
void TreeSection(HtmlPage& page, const RunReportInput& in, std::vector<double>& supportsOut) {
  if (in.tree.empty()) return;
  const DisplayTree tree = ReadDisplayTree(in.tree);
  TreeDrawOptions options;
  if (tree.NumLeaves() > kLargeTree) {
    options.rowHeight = 13;
    options.fontSize = 11;
  }
  options.showSupports = in.supportsShown;
  if (in.supportsShown) {
    // The input says whether the labels run from 0 to 1 or are percentages already; the caption
    // and the bootstrap section treat the resulting values as percentages.
    options.supports = SupportValues(
        tree, in.supportsAreProportions ? SupportScale::kProportion : SupportScale::kPercent);
    // Node 0, leaves and negative values are passed over, so the median, the count and the chart
    // further down cover only internal branches that have a support.
    for (size_t i = 1; i < options.supports.size(); ++i)
      if (!tree.IsLeaf(static_cast<int>(i)) && options.supports[i] >= 0)
        supportsOut.push_back(options.supports[i]);
  }
  options.constrained = MarkSplits(tree, in.constraints);
  // One marked split is enough to bring the legend row and its "constrained split" entry.
  const bool anyConstrained = std::find(options.constrained.begin(), options.constrained.end(),
                                  true) != options.constrained.end();

  page.BeginSection("tree", "tree");
  page.Heading(2, "Best tree");
  std::string caption = in.treeCaption.empty() ? "The best tree found, drawn from the basal node "
                                                 "with branch lengths in substitutions per site."
                                               : in.treeCaption;
  if (in.supportsShown)
    caption += " Numbers on internal branches: " + in.supportMeasure + " in percent.";
  page.Paragraph(caption, "note");
  if (in.supportsShown || anyConstrained) {
    const auto swatch = [](const char* colour, const char* opacity, const char* text) {
      return std::string(
                 "<span><svg class=\"swatch\" width=\"22\" height=\"8\" aria-hidden=\"true\">") +
             "<rect width=\"22\" height=\"8\" fill=\"" + colour + "\" fill-opacity=\"" + opacity +
             "\"/></svg>" + text + "</span>";
    };
    // This goes into the page as raw markup, so it is put together from literals alone; text from
    // the input would have to be escaped first.
    std::string legend = "<p class=\"legend-row\">";
    if (in.supportsShown)
      legend += swatch("#1b7837", "1", "95 and above") + swatch("#5aae61", "1", "70 to 94") +
                swatch("#e08214", "1", "50 to 69") + swatch("#b2182b", "1", "below 50");
    if (anyConstrained) legend += swatch("#2166ac", "0.45", "constrained split");
    page.Raw(legend + "</p>\n");
  }
  page.BeginScrolled("tree-view");
  page.Raw(TreeSvg(tree, options));
  page.EndScrolled();
  page.EndSection();
}

void PlotsSection(HtmlPage& page, const RunReportInput& in) {
  const RunTrace& t = in.trace;
  // Scores decide for the whole section: without them the precision and share plots are dropped
  // too.
  if (t.Scores().empty()) return;
  page.BeginSection("search");
  page.Heading(2, "Course of the search");
  PlotOptions byGeneration;
  byGeneration.title = "Best lnL against generation";
  byGeneration.xLabel = "generation";
  byGeneration.yLabel = "lnL";
  byGeneration.width = 1040;
  byGeneration.height = 320;
  page.Raw(
      LinePlotSvg(byGeneration, PerReplicate(in, t.Scores(), false, [](const RunTrace::Score& s) {
        return std::make_pair(static_cast<double>(s.generation), s.lnL);
      })));
  PlotOptions byTime = byGeneration;
  byTime.title = "Best lnL against time";
  // Time counts from the start of each replicate, so replicates that ran one after the other lie
  // over each other on this axis instead of in sequence.
  byTime.xLabel = "seconds since the search began";
  page.Raw(LinePlotSvg(byTime, PerReplicate(in, t.Scores(), false, [](const RunTrace::Score& s) {
    return std::make_pair(s.seconds, s.lnL);
  })));
  page.Paragraph(
      "The last step of each line is the final optimisation of model and branch lengths.", "note");

  PlotOptions precision = byGeneration;
  precision.title = "Branch-length optimisation precision";
  precision.yLabel = "precision (lnL)";
  const bool bootstrap = ShowsBootstrap(t);
  // The highest generation scored in each replicate shown, taken as the end of its search. A
  // replicate not seen before starts at 0 through operator[].
  std::map<int, int> lastGeneration;
  for (const RunTrace::Score& p : t.Scores())
    if (p.bootstrap == bootstrap)
      lastGeneration[p.replicate] = std::max(lastGeneration[p.replicate], p.generation);
  std::vector<int> ids;
  std::vector<PlotSeries> steps = PerReplicate(
      in, t.Precisions(), true,
      [](const RunTrace::Precision& p) {
        return std::make_pair(static_cast<double>(p.generation), p.precision);
      },
      &ids);
  // Each replicate's precision holds until its search ended.
  for (size_t k = 0; k < steps.size(); ++k) {
    // A precision last recorded at generation 400 in a search scored up to 1000 gets one more
    // point at 1000 with the same value. Without it the step line would stop at 400.
    const double end = lastGeneration[ids[k]];
    if (!steps[k].points.empty() && end > steps[k].points.back().first)
      steps[k].points.emplace_back(end, steps[k].points.back().second);
  }
  page.Raw(LinePlotSvg(precision, steps));

  // The loop below fills both groups by index, so the order of the names has to match the order of
  // the assignments there.
  std::vector<PlotSeries> classes = {
      {"topology", {}, true}, {"model", {}, true}, {"branch lengths", {}, true}};
  std::vector<PlotSeries> moves = {
      {"NNI", {}, true}, {"random SPR", {}, true}, {"limited SPR", {}, true}};
  for (const RunTrace::Shares& s : t.ShareSteps()) {
    // Both tests are needed: search replicates and bootstrap replicates are each numbered from 1,
    // so the number alone could mix the two.
    if (s.replicate != in.bestReplicate || s.bootstrap != bootstrap) continue;
    const double x = s.generation;
    classes[0].points.emplace_back(x, s.topology);
    classes[1].points.emplace_back(x, s.model);
    classes[2].points.emplace_back(x, s.branchLengths);
    moves[0].points.emplace_back(x, s.nni);
    moves[1].points.emplace_back(x, s.randomSpr);
    moves[2].points.emplace_back(x, s.limitedSpr);
  }
  // The last shares also hold until the search ended, so each curve is carried on to the final
  // generation of the best replicate. Empty series are skipped because back() needs a point.
  for (auto* group : {&classes, &moves})
    for (PlotSeries& s : *group)
      if (!s.points.empty() && lastGeneration[in.bestReplicate] > s.points.back().first)
        s.points.emplace_back(lastGeneration[in.bestReplicate], s.points.back().second);
  PlotOptions shares = byGeneration;
  shares.fixedY = true;
  shares.width = 520;
  shares.height = 300;
  shares.title = "Shares of the mutation types";
  shares.yLabel = "share of mutations";
  // The replicate is named only when there are several. Passing position 0 keeps SeriesName below
  // its legend limit, so the name is not empty even for replicate 30.
  const std::string which =
      lastGeneration.size() > 1 ? " (" + SeriesName(bootstrap, in.bestReplicate, 0) + ")" : "";
  shares.title += which;
  PlotOptions kinds = shares;
  kinds.title = "Shares among topology moves" + which;
  kinds.yLabel = "share of topology moves";
  page.Raw("<div class=\"pair\">" + LinePlotSvg(shares, classes) + LinePlotSvg(kinds, moves) +
           "</div>\n");
  page.EndSection();
}

void ModelSection(HtmlPage& page, const RunReportInput& in) {
  if (!in.modelShown) return;
  const ReportModel& m = in.model;
  page.BeginSection("model");
  page.Heading(2, "Model" + (m.name.empty() ? std::string() : ": " + m.name));
  const char* bases = "ACGT";
  // Relative rates, symmetric, G-T = 1; index of the pair (i < j) in A-C A-G A-T C-G C-T G-T.
  const int pair[4][4] = {{-1, 0, 1, 2}, {0, -1, 3, 4}, {1, 3, -1, 5}, {2, 4, 5, -1}};
  HtmlTable rates;
  rates.caption = "Relative substitution rates (G-T = 1)";
  rates.header = {"", "A", "C", "G", "T"};
  rates.numeric = {false, true, true, true, true};
  for (int i = 0; i < 4; ++i) {
    std::vector<std::string> row{std::string(1, bases[i])};
    // The -1 entries of `pair` are never used as an index, since the diagonal prints "-" instead.
    // Row C, column G reads pair[1][2] = 3, the C-G rate, and row G, column C reads the same one.
    for (int j = 0; j < 4; ++j) row.push_back(i == j ? "-" : Fixed(m.rates[pair[i][j]], 4));
    rates.rows.push_back(row);
  }
  page.BeginDiv("pair");
  page.Table(rates);
  HtmlTable freqs;
  freqs.caption =
      "Base frequencies" + (m.freqsHow.empty() ? std::string() : " (" + m.freqsHow + ")");
  freqs.header = {"A", "C", "G", "T"};
  freqs.numeric = {true, true, true, true};
  freqs.rows.push_back(
      {Fixed(m.freqs[0], 4), Fixed(m.freqs[1], 4), Fixed(m.freqs[2], 4), Fixed(m.freqs[3], 4)});
  page.Table(freqs);
  HtmlTable het;
  het.caption = "Rate heterogeneity";
  het.header = {"parameter", "value"};
  het.numeric = {false, true};
  // A parameter that is not part of the model shows "none", whatever number its field holds.
  het.rows.push_back({"gamma shape (alpha)", m.gamma ? Fixed(m.alpha, 4) : "none"});
  het.rows.push_back({"proportion of invariable sites", m.invariant ? Fixed(m.pinv, 4) : "none"});
  page.Table(het);
  // A single category means no rate heterogeneity, so the table appears from two categories on.
  if (m.categoryRates.size() > 1) {
    HtmlTable cats;
    cats.caption = m.flex ? "Free rate categories" : "Gamma rate categories";
    cats.header = {"category", "relative rate", "share of variable sites"};
    cats.numeric = {true, true, true};
    // Categories are numbered from 1. A rate without a matching share gets an empty cell, which
    // keeps three cells in the row and avoids reading past the end of the shares.
    for (size_t k = 0; k < m.categoryRates.size(); ++k)
      cats.rows.push_back({std::to_string(k + 1), Fixed(m.categoryRates[k], 4),
          k < m.categoryShares.size() ? Fixed(m.categoryShares[k], 4) : ""});
    page.Table(cats);
  }
  page.EndDiv();
  page.EndSection();
}

void ReplicateSection(
    HtmlPage& page, const RunReportInput& in, const std::vector<double>& supports) {
  if (in.replicates.size() > 1) {
    page.BeginSection("replicates");
    page.Heading(2, "Search replicates");
    if (!in.replicateSummary.empty()) page.Paragraph(in.replicateSummary);
    // The best comes from the list itself, not from in.lnL, so its row shows 0.0000 and no
    // difference is above zero: scores of -1234.5 and -1230.25 give -4.2500 and 0.0000. front()
    // relies on the size test above.
    double best = in.replicates.front().lnL;
    for (const ReportReplicate& r : in.replicates) best = std::max(best, r.lnL);
    HtmlTable table;
    table.header = {"replicate", "seed", "lnL", "difference to best", "RF distance to best",
        "generations", "seconds"};
    table.numeric = {true, true, true, true, true, true, true};
    for (const ReportReplicate& r : in.replicates)
      table.rows.push_back({std::to_string(r.number), std::to_string(r.seed), Fixed(r.lnL, 4),
          Fixed(r.lnL - best, 4), std::to_string(r.rfToBest), std::to_string(r.generations),
          std::to_string(r.seconds)});
    page.Table(table);
    page.EndSection();
  }
  // Either is enough: the tree may carry supports while no bootstrap replicates are counted, and
  // replicates may exist without supports drawn on a tree.
  if (in.bootstrapReplicates > 0 || !supports.empty()) {
    page.BeginSection("bootstrap");
    page.Heading(2, "Bootstrap");
    page.Paragraph(std::to_string(in.bootstrapReplicates) + " bootstrap replicates; " +
                   std::to_string(supports.size()) + " internal branches with a support.");
    std::vector<PlotBar> bars;
    for (const auto& bin : SupportBins(supports))
      bars.push_back({bin.first, static_cast<double>(bin.second)});
    PlotOptions options;
    options.title = "Distribution of the supports";
    options.xLabel = in.supportMeasure + " (percent)";
    options.yLabel = "internal branches";
    options.width = 640;
    page.Raw(BarChartSvg(options, bars));
    if (!supports.empty()) {
      // Sorted in a copy because the caller's vector is constant. With an even count the median is
      // the mean of the two middle values: 60, 80, 90, 100 gives 85. The test for empty matters,
      // as size() / 2 - 1 would wrap around at size 0.
      std::vector<double> sorted = supports;
      std::sort(sorted.begin(), sorted.end());
      const double median = sorted.size() % 2 == 1
                                ? sorted[sorted.size() / 2]
                                : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
      // Compares the unrounded supports, so 94.6 is not counted here.
      const long strong =
          std::count_if(sorted.begin(), sorted.end(), [](double v) { return v >= 95; });
      page.Paragraph("Median support " + Fixed(median, 1) + " %; " + std::to_string(strong) +
                     " of " + std::to_string(sorted.size()) + " branches at 95 % or more.");
    }
    page.EndSection();
  }
}

}  // namespace

// Returns eleven bins in a fixed order, empty ones included, so the chart has the same columns for
// any input.
std::vector<std::pair<std::string, int>> SupportBins(const std::vector<double>& percents) {
  std::vector<std::pair<std::string, int>> bins;
  for (int b = 0; b < 10; ++b)
    bins.emplace_back(std::to_string(10 * b) + "-" + std::to_string(10 * b + 9), 0);
  bins.emplace_back("100", 0);
  for (const double p : percents) {
    // std::lround has no usable result for NaN or infinity. Such values are left out, so the
    // counts can add up to less than the size of the input.
    if (!std::isfinite(p)) continue;
    // 99.4 rounds to 99 and falls in "90-99", while 99.5 rounds to 100 and gets the last bin. The
    // clamp keeps the index from 0 to 10: 103 counts as 100 and -2 as 0.
    const long whole = std::clamp(std::lround(p), 0L, 100L);
    ++bins[static_cast<size_t>(whole == 100 ? 10 : whole / 10)].second;
  }
  return bins;
}

std::string RunReportHtml(const RunReportInput& in) {
  HtmlPage page(in.title);
  Header(page, in);
  std::vector<double> supports;
  TreeSection(page, in, supports);
  PlotsSection(page, in);
  ModelSection(page, in);
  ReplicateSection(page, in, supports);
  return page.Finish();
}
