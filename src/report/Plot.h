#pragma once
#include <string>
#include <utility>
#include <vector>

// Charts drawn as inline SVG: line plots with axes, ticks, labels and a legend, and bar charts.

// The ticks of one axis: from `low` to `high` (both multiples of `step`, together covering
// the data) in steps of 1, 2 or 5 times a power of ten, at most `maxTicks` of them (at least 2).
struct AxisTicks {
  double low = 0, high = 1, step = 1;
  std::vector<double> values;
};
// The data's range [min, max] (either order); a range of one value is widened around it and
// a non-finite end gives the range 0 to 1.
AxisTicks NiceTicks(double min, double max, int maxTicks = 6);
// A tick's text with just the decimals its step needs ("0.25", "-5030", "1e-06" for very
// small or large numbers).
std::string TickLabel(double value, double step);

// One line of a plot; points in data units, in the order drawn. Non-finite points are left out.
struct PlotSeries {
  std::string name;  // in the legend and the line's tooltip; empty for no legend entry
  std::vector<std::pair<double, double>> points;
  // Drawn as steps: each value holds until the next point's x (a setting that changes at
  // given moments, not a quantity that moves between them).
  bool stepped = false;
};

struct PlotOptions {
  std::string title, xLabel, yLabel;
  double width = 640, height = 300;  // of the whole chart, pixels
  // A y range given by the meaning of the values (shares from 0 to 1), not by the data.
  bool fixedY = false;
  double yMin = 0, yMax = 1;
  std::string cssClass = "plot";
};

// The plot area's pixel box inside a chart of the options' size; the data-to-pixel maps
// below use it.
struct PlotFrame {
  double left, top, width, height;
  AxisTicks x, y;
  double PixelX(double value) const;
  double PixelY(double value) const;
};
PlotFrame MakeFrame(const PlotOptions& options, const std::vector<PlotSeries>& series);

// A line plot: the series in the palette's colours in order, a legend when any series has a
// name, "no data" when no series has a point.
std::string LinePlotSvg(const PlotOptions& options, const std::vector<PlotSeries>& series);

// Vertical bars, one per entry, labelled under the bar; the y axis starts at 0.
struct PlotBar {
  std::string label;
  double value = 0;
};
std::string BarChartSvg(const PlotOptions& options, const std::vector<PlotBar>& bars);

// The colour of series k (cycles after the palette's end): distinct on screen and in print.
const char* SeriesColour(size_t k);
