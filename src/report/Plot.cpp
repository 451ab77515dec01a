/*
 * Turns data series and bars into SVG charts. MakeFrame finds the range of the finite data, has
 * NiceTicks round it outwards to tick positions, and fixes the plot area in pixels. The resulting
 * frame is shared by the axes and the data, which keeps lines and bars aligned with the ticks.
 * Both chart functions draw the axes first, so that the data is painted over the grid.
 */
#include "report/Plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "report/Svg.h"

namespace {

// Room around the plot area: tick labels of numbers like -12345.5 on the left, the axis
// label under the x ticks, the title above.
constexpr double kLeft = 78, kRight = 16, kTop = 30, kBottom = 46;
constexpr double kLegendWidth = 150;
constexpr double kTickLength = 5;
constexpr double kMinStep = 0.5;  // pixels

// Rounds a positive step up to 1, 2, 5 or 10 times a power of ten. For 37 the power is 10 and the
// fraction 3.7, which gives 50. Zero or a negative step has no usable logarithm, so callers must
// pass a positive one.
double NiceStep(double rough) {
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  const double fraction = rough / power;
  // A hair of tolerance, so that 0.2 / 0.1 counting as 2.0000000000000004 still gives 2.
  const double nice = fraction <= 1.000001   ? 1
                      : fraction <= 2.000001 ? 2
                      : fraction <= 5.000001 ? 5
                                             : 10;
  return nice * power;
}

}  // namespace

AxisTicks NiceTicks(double min, double max, int maxTicks) {
  AxisTicks ticks;
  if (!std::isfinite(min) || !std::isfinite(max)) min = 0, max = 1;
  if (min > max) std::swap(min, max);
  // The tolerance is relative, so values that differ only by rounding count as one. A range of
  // just 50 becomes 49.5 to 50.5, and a range of just 0 becomes -1 to 1. Without this the step
  // below would be zero or nearly so.
  if (max - min <= std::fabs(max) * 1e-12) {
    const double pad = min == 0 ? 1 : std::fabs(min) * 0.01;
    min -= pad;
    max += pad;
  }
  // The division by maxTicks - 1 below needs at least two ticks.
  maxTicks = std::max(maxTicks, 2);
  // For 3 to 97 with six ticks, 94 / 5 = 18.8 rounds up to a step of 20, and the axis runs from 0
  // to 100.
  double step = NiceStep((max - min) / (maxTicks - 1));
  for (;;) {
    ticks.low = std::floor(min / step) * step;
    ticks.high = std::ceil(max / step) * step;
    if (std::llround((ticks.high - ticks.low) / step) + 1 <= maxTicks) break;
    // Rounding both ends outwards can add a tick too many. For 19 to 101 with six ticks, a step of
    // 20 gives 0 to 120, which is seven ticks, so the step becomes 50. The factor 1.5 moves
    // exactly one place along: 1 to 2, 2 to 5, 5 to 10.
    step = NiceStep(step * 1.5);
  }
  ticks.step = step;
  const long long count = std::llround((ticks.high - ticks.low) / step);
  for (long long i = 0; i <= count; ++i) {
    // Multiplying by the index instead of adding the step repeatedly keeps rounding errors from
    // piling up. A residue close to zero is then set to exactly 0.
    double v = ticks.low + static_cast<double>(i) * step;
    if (std::fabs(v) < step * 1e-9) v = 0;
    ticks.values.push_back(v);
  }
  ticks.high = ticks.values.back();
  return ticks;
}

std::string TickLabel(double value, double step) {
  char text[48];
  const double magnitude = std::max(std::fabs(value), step);
  if (magnitude >= 1e7 || step < 1e-5) {
    std::snprintf(text, sizeof text, "%g", value);
  } else {
    // A step of 0.05 has a logarithm of about -1.3, whose floor of -2 gives two decimals; a step
    // of 20 gives none. The added 1e-9 keeps a power of ten whose logarithm comes out slightly low
    // from gaining a decimal.
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
  }
  std::string s = text;
  // A small negative value can round to a signed zero: -0.04 with a step of 0.1 prints as "-0.0"
  // and becomes "0.0".
  if (s.find_first_not_of("-0.") == std::string::npos && s[0] == '-') s.erase(0, 1);
  return s;
}

const char* SeriesColour(size_t k) {
  static const char* const kPalette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
      "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
  return kPalette[k % (sizeof kPalette / sizeof kPalette[0])];
}

double PlotFrame::PixelX(double value) const {
  return left + (value - x.low) / (x.high - x.low) * width;
}

// Pixel rows count downwards, so the low end of the axis maps to the bottom of the plot area and
// the high end to its top.
double PlotFrame::PixelY(double value) const {
  return top + height - (value - y.low) / (y.high - y.low) * height;
}

PlotFrame MakeFrame(const PlotOptions& options, const std::vector<PlotSeries>& series) {
  double xMin = std::numeric_limits<double>::infinity(), xMax = -xMin, yMin = xMin, yMax = -xMin;
  bool legend = false;
  for (const PlotSeries& s : series) {
    if (!s.name.empty()) legend = true;
    for (const auto& p : s.points) {
      if (!std::isfinite(p.first) || !std::isfinite(p.second)) continue;
      xMin = std::min(xMin, p.first);
      xMax = std::max(xMax, p.first);
      yMin = std::min(yMin, p.second);
      yMax = std::max(yMax, p.second);
    }
  }
  // Testing xMin is enough, because the four limits are only updated together, from points with
  // both coordinates finite.
  if (!std::isfinite(xMin)) xMin = 0, xMax = 1, yMin = 0, yMax = 1;
  PlotFrame f;
  f.left = kLeft;
  f.top = kTop;
  // Space for the legend is taken only when a series has a name: at the default width of 640 the
  // plot area is 546 pixels without a legend and 396 with one. The minimum of 40 keeps the area
  // positive in very small charts.
  f.width = std::max(40.0, options.width - kLeft - kRight - (legend ? kLegendWidth : 0));
  f.height = std::max(40.0, options.height - kTop - kBottom);
  f.x = NiceTicks(xMin, xMax, 7);
  f.y = options.fixedY ? NiceTicks(options.yMin, options.yMax, 6) : NiceTicks(yMin, yMax, 6);
  return f;
}

namespace {

void DrawAxes(SvgWriter& svg, const PlotOptions& options, const PlotFrame& f, bool xTicks) {
  svg.Text(
      options.width / 2, 18, options.title, {{"class", "plot-title"}, {"text-anchor", "middle"}});
  const double bottom = f.top + f.height;
  for (const double v : f.y.values) {
    const double py = f.PixelY(v);
    svg.Line(f.left, py, f.left + f.width, py, {{"class", "grid"}});
    svg.Line(f.left - kTickLength, py, f.left, py, {{"class", "axis"}});
    svg.Text(f.left - kTickLength - 3, py + 4, TickLabel(v, f.y.step),
        {{"class", "tick"}, {"text-anchor", "end"}});
  }
  if (xTicks)
    for (const double v : f.x.values) {
      const double px = f.PixelX(v);
      svg.Line(px, bottom, px, bottom + kTickLength, {{"class", "axis"}});
      svg.Text(px, bottom + kTickLength + 12, TickLabel(v, f.x.step),
          {{"class", "tick"}, {"text-anchor", "middle"}});
    }
  svg.Line(f.left, f.top, f.left, bottom, {{"class", "axis"}});
  svg.Line(f.left, bottom, f.left + f.width, bottom, {{"class", "axis"}});
  svg.Text(f.left + f.width / 2, bottom + 38, options.xLabel,
      {{"class", "axis-label"}, {"text-anchor", "middle"}});
  const double midY = f.top + f.height / 2;
  // The rotation is centred on the label's own anchor point, so the text turns in place.
  svg.Text(16, midY, options.yLabel,
      {{"class", "axis-label"}, {"text-anchor", "middle"},
          {"transform", "rotate(-90 16 " + SvgNumber(midY) + ")"}});
}

}  // namespace

std::string LinePlotSvg(const PlotOptions& options, const std::vector<PlotSeries>& series) {
  const PlotFrame f = MakeFrame(options, series);
  SvgWriter svg(options.width, options.height,
      {{"class", options.cssClass}, {"role", "img"}, {"aria-label", options.title}});
  DrawAxes(svg, options, f, true);
  bool anyPoint = false;
  // Moves down only for named series that have something to draw, so a series without finite
  // points leaves no gap in the legend. It still uses up its palette colour, which follows the
  // index k.
  double legendY = f.top + 8;
  const double legendX = f.left + f.width + 14;
  for (size_t k = 0; k < series.size(); ++k) {
    const PlotSeries& s = series[k];
    std::vector<std::pair<double, double>> pixels;
    // Distances are measured from the last point kept, not the last one skipped, so a slow drift
    // cannot go unnoticed. With equal y and x at 10.0, 10.2, 10.4 and 10.6, the middle two are
    // skipped in turn; 10.6 is far enough away, so 10.4 and then 10.6 are added.
    std::pair<double, double> skipped;
    bool hasSkipped = false;
    for (const auto& p : s.points) {
      if (!std::isfinite(p.first) || !std::isfinite(p.second)) continue;
      const double px = f.PixelX(p.first), py = f.PixelY(p.second);
      // A point within half a pixel of the last one drawn changes nothing a screen shows; a
      // trace of tens of thousands of points shrinks to the few thousand the plot can show.
      // The series' last point is always drawn (it replaces a skipped one before it).
      // A step series that keeps its value needs no point until its next step.
      if (!pixels.empty() && std::fabs(py - pixels.back().second) < kMinStep &&
          (s.stepped || std::fabs(px - pixels.back().first) < kMinStep)) {
        skipped = {px, py};
        hasSkipped = true;
        continue;
      }
      // A line passes through the last point skipped; a step series' corner does that.
      if (hasSkipped && !s.stepped) pixels.push_back(skipped);
      hasSkipped = false;
      // Adds the corner of the step: from (10, 50) to (30, 80) the line first runs level to (30,
      // 50).
      if (s.stepped && !pixels.empty()) pixels.emplace_back(px, pixels.back().second);
      pixels.emplace_back(px, py);
    }
    if (hasSkipped) pixels.push_back(skipped);
    if (pixels.empty()) continue;
    anyPoint = true;
    const char* colour = SeriesColour(k);
    svg.Begin("g", {{"class", "series"}, {"stroke", colour}});
    if (!s.name.empty()) svg.Title(s.name);
    // A polyline with a single point would show nothing, so a lone point becomes a small dot.
    if (pixels.size() == 1)
      svg.Circle(pixels[0].first, pixels[0].second, 2.5, {{"fill", colour}});
    else
      svg.Polyline(pixels, {{"stroke-width", 1.5}});
    svg.End();
    if (!s.name.empty()) {
      svg.Line(legendX, legendY, legendX + 18, legendY, {{"stroke", colour}, {"stroke-width", 3}});
      svg.Text(legendX + 24, legendY + 4, s.name, {{"class", "legend"}});
      legendY += 16;
    }
  }
  if (!anyPoint)
    svg.Text(f.left + f.width / 2, f.top + f.height / 2, "no data",
        {{"class", "no-data"}, {"text-anchor", "middle"}});
  return svg.Finish();
}

std::string BarChartSvg(const PlotOptions& options, const std::vector<PlotBar>& bars) {
  PlotSeries extent;
  // The point at the origin brings 0 into the data's y range, so that bars can stand on it.
  extent.points.emplace_back(0, 0);
  for (const PlotBar& b : bars)
    if (std::isfinite(b.value)) extent.points.emplace_back(0, b.value);
  PlotFrame f = MakeFrame(options, {extent});
  // Replaces the x range with one unit per bar; with no bars, 1 avoids dividing by zero in the
  // slot width. The tick values in f.x still belong to the old range, which is why DrawAxes is
  // told to leave out the x ticks.
  f.x.low = 0;
  f.x.high = std::max<double>(1, bars.size());
  SvgWriter svg(options.width, options.height,
      {{"class", options.cssClass}, {"role", "img"}, {"aria-label", options.title}});
  DrawAxes(svg, options, f, false);
  const double slot = f.width / f.x.high;
  for (size_t k = 0; k < bars.size(); ++k) {
    const double value = std::isfinite(bars[k].value) ? bars[k].value : 0;
    // Limiting the top to 0 or more keeps the rectangle's height, base - top, from becoming
    // negative, which SVG does not allow.
    const double top = f.PixelY(std::max(0.0, value)), base = f.PixelY(0);
    const double x = f.left + slot * static_cast<double>(k);
    svg.Begin("g", {{"class", "bar"}});
    svg.Title(bars[k].label + ": " + TickLabel(value, 1));
    // A tenth of the slot stays free on each side: four bars in 546 pixels have slots of 136.5 and
    // bars 109.2 wide.
    svg.Rect(x + slot * 0.1, top, slot * 0.8, base - top, {{"fill", SeriesColour(0)}});
    svg.End();
    svg.Text(x + slot / 2, f.top + f.height + kTickLength + 12, bars[k].label,
        {{"class", "tick"}, {"text-anchor", "middle"}});
  }
  if (bars.empty())
    svg.Text(f.left + f.width / 2, f.top + f.height / 2, "no data",
        {{"class", "no-data"}, {"text-anchor", "middle"}});
  return svg.Finish();
}
