/*
 * Checks axis ticks, tick labels and the SVG text of line plots and bar charts. The drawing tests
 * that look for coordinates call MakeFrame themselves and turn data into expected text through
 * PixelX, PixelY and SvgNumber. They therefore follow the layout instead of fixing pixel numbers,
 * but rely on the drawing code using an equal frame and the same number format.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "report/Plot.h"
#include "report/Svg.h"

namespace {

// The input range is min and max, which may be reversed, equal or not finite; low, high and step
// are the axis expected from it.
struct TickCase {
  const char* name;
  double min, max;
  double low, high, step;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const TickCase& c, std::ostream* out) { *out << c.name; }
class Ticks : public ::testing::TestWithParam<TickCase> {};
TEST_P(Ticks, CoverTheRangeInRoundSteps) {
  const TickCase& c = GetParam();
  const AxisTicks t = NiceTicks(c.min, c.max, 6);
  EXPECT_DOUBLE_EQ(t.low, c.low);
  EXPECT_DOUBLE_EQ(t.high, c.high);
  EXPECT_DOUBLE_EQ(t.step, c.step);
  ASSERT_GE(t.values.size(), 2u);
  // The limit of 6 counts ticks, not intervals: 0 to 1 in steps of 0.2 uses all six.
  EXPECT_LE(t.values.size(), 6u);
  EXPECT_DOUBLE_EQ(t.values.front(), t.low);
  EXPECT_DOUBLE_EQ(t.values.back(), t.high);
}
// The tick limit decides the step: 0 to 3 takes step 1 with four ticks, since 0.5 would need
// seven. The case names become part of the test names, so they must be unique and free of spaces
// and dashes.
INSTANTIATE_TEST_SUITE_P(Ranges, Ticks,
    ::testing::Values(TickCase{"unit", 0, 1, 0, 1, 0.2}, TickCase{"reversed", 1, 0, 0, 1, 0.2},
        TickCase{"lnl", -5021.3, -4990.2, -5030, -4990, 10}, TickCase{"counts", 0, 97, 0, 100, 20},
        TickCase{"seconds", 0, 3, 0, 3, 1},
        // One value: widened by a hundredth of it around it.
        TickCase{"constant", -5000, -5000, -5050, -4950, 50}, TickCase{"zero", 0, 0, -1, 1, 0.5},
        TickCase{"not_finite", NAN, 1, 0, 1, 0.2}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(TickLabel, ShowsTheDecimalsTheStepNeeds) {
  EXPECT_EQ(TickLabel(0.25, 0.05), "0.25");
  EXPECT_EQ(TickLabel(0.4, 0.2), "0.4");
  EXPECT_EQ(TickLabel(-5030, 10), "-5030");
  EXPECT_EQ(TickLabel(-1e-17, 0.1), "0.0");  // no "-0.0"
  EXPECT_EQ(TickLabel(2e-6, 1e-6), "2e-06");
}

TEST(LinePlot, MapsDataToTheFrameAndDrawsSeriesLegendAndLabels) {
  PlotOptions options;
  options.title = "best lnL";
  options.xLabel = "generation";
  options.yLabel = "lnL";
  PlotSeries a{"replicate 1 <a>", {{0, -100}, {50, -60}, {100, -50}}, false};
  PlotSeries b{"", {{0, -90}, {100, -55}}, true};
  const PlotFrame f = MakeFrame(options, {a, b});
  EXPECT_DOUBLE_EQ(f.x.low, 0);
  EXPECT_DOUBLE_EQ(f.x.high, 100);
  EXPECT_DOUBLE_EQ(f.y.low, -100);
  EXPECT_DOUBLE_EQ(f.y.high, -50);
  EXPECT_DOUBLE_EQ(f.PixelX(0), f.left);
  EXPECT_DOUBLE_EQ(f.PixelX(100), f.left + f.width);
  // SVG y grows downwards, so the highest value lies on the top edge of the frame.
  EXPECT_DOUBLE_EQ(f.PixelY(-50), f.top);
  EXPECT_DOUBLE_EQ(f.PixelY(-100), f.top + f.height);
  // The named series leaves room for the legend on the right.
  EXPECT_LT(f.left + f.width, options.width - 100);

  const std::string svg = LinePlotSvg(options, {a, b});
  const std::string first = SvgNumber(f.PixelX(0)) + "," + SvgNumber(f.PixelY(-100));
  const std::string middle = SvgNumber(f.PixelX(50)) + "," + SvgNumber(f.PixelY(-60));
  EXPECT_NE(svg.find("points=\"" + first + " " + middle), std::string::npos) << svg;
  // The stepped series holds its value until the next x: a corner at (100, -90) first.
  const std::string corner = SvgNumber(f.PixelX(100)) + "," + SvgNumber(f.PixelY(-90));
  EXPECT_NE(svg.find(corner + " " + SvgNumber(f.PixelX(100)) + "," + SvgNumber(f.PixelY(-55))),
      std::string::npos);
  for (const char* text : {">best lnL</text>", ">generation</text>", ">lnL</text>",
           ">replicate 1 &lt;a&gt;</text>", ">-100</text>", ">-50</text>", ">100</text>"})
    EXPECT_NE(svg.find(text), std::string::npos) << text;
  EXPECT_EQ(svg.find("no data"), std::string::npos);
}

// Tens of thousands of trace points shrink to what the plot's pixels can show, from the
// first point to the last; a step series keeps only its steps.
TEST(LinePlot, DrawsNoMorePointsThanItsPixelsShow) {
  PlotOptions options;
  PlotSeries trace{"", {}, false}, steps{"", {}, true};
  for (int g = 0; g <= 50000; ++g) trace.points.emplace_back(g, -1000 + std::sqrt(g));
  for (int g = 0; g <= 50000; g += 10) steps.points.emplace_back(g, g < 25000 ? 0.5 : 0.25);
  for (const PlotSeries& s : {trace, steps}) {
    const PlotFrame f = MakeFrame(options, {s});
    const std::string svg = LinePlotSvg(options, {s});
    // Skips the 8 characters that open the attribute, so that the text up to the closing quote is
    // the coordinate list.
    const size_t from = svg.find("points=\"") + 8, to = svg.find('"', from);
    const std::string points = svg.substr(from, to - from);
    // A single space separates neighbouring points, so there is one more point than there are
    // spaces.
    const long count = std::count(points.begin(), points.end(), ' ') + 1;
    EXPECT_LT(count, 4 * (f.width + f.height)) << s.stepped;
    const auto pixel = [&](double x, double y) {
      return SvgNumber(f.PixelX(x)) + "," + SvgNumber(f.PixelY(y));
    };
    EXPECT_EQ(points.rfind(pixel(s.points.front().first, s.points.front().second), 0), 0u);
    EXPECT_EQ(
        points.substr(points.rfind(' ') + 1), pixel(s.points.back().first, s.points.back().second));
    if (s.stepped) {
      EXPECT_EQ(count, 4);  // start, the corner and the step at 25000, the end
    }
  }
}

TEST(LinePlot, WithoutPointsSaysSoAndAFixedRangeWins) {
  PlotOptions options;
  // The shares span just 0.5 to 0.62; the fixed range keeps the axis at 0 to 1 regardless.
  options.fixedY = true;
  const PlotSeries shares{"topology", {{1, 0.5}, {2, 0.62}}, false};
  const PlotFrame f = MakeFrame(options, {shares});
  EXPECT_DOUBLE_EQ(f.y.low, 0);
  EXPECT_DOUBLE_EQ(f.y.high, 1);
  // Its one point has no finite x, so the series counts as having no data.
  const PlotSeries empty{"nothing", {{NAN, 1}}, false};
  EXPECT_NE(LinePlotSvg(options, {empty}).find(">no data</text>"), std::string::npos);
  EXPECT_NE(LinePlotSvg(options, {}).find(">no data</text>"), std::string::npos);
}

TEST(BarChart, BarsStandOnZeroInProportionToTheirValues) {
  PlotOptions options;
  const std::vector<PlotBar> bars = {{"0-49", 2}, {"50-69", 0}, {"95-100", 8}};
  const std::string svg = BarChartSvg(options, bars);
  // Rebuilds the vertical scale of the chart from the bar values plus a zero. The x values play no
  // part, since only PixelY is used below.
  PlotSeries extent{"", {{0, 0}, {0, 2}, {0, 8}}, false};
  const PlotFrame f = MakeFrame(options, {extent});
  const double base = f.PixelY(0);
  EXPECT_NE(svg.find("height=\"" + SvgNumber(base - f.PixelY(8)) + "\""), std::string::npos);
  EXPECT_NE(svg.find("height=\"" + SvgNumber(base - f.PixelY(2)) + "\""), std::string::npos);
  // The bar with value 0 is still drawn, with no height.
  EXPECT_NE(svg.find("height=\"0\""), std::string::npos);
  EXPECT_NE(svg.find(">95-100</text>"), std::string::npos);
  EXPECT_NE(svg.find("<title>0-49: 2</title>"), std::string::npos);
}

}  // namespace
