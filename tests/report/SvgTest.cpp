/*
 * Checks the SVG text helpers from the bottom up: escaping, number formatting, then the writer
 * that uses both to build a document. The writer's output is compared as exact text, so a change
 * in spacing, attribute order or line ends fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "report/Svg.h"

namespace {

struct EscapeCase {
  const char* name;
  std::string text, escaped;
};
// GoogleTest finds this overload by argument type and prints the case's name when a test fails.
void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }
class XmlEscaping : public ::testing::TestWithParam<EscapeCase> {};
TEST_P(XmlEscaping, MakesTextSafeInContentAndAttributes) {
  EXPECT_EQ(XmlEscape(GetParam().text), GetParam().escaped);
}
// Input counts as plain text, never as markup, so an ampersand that already begins an entity is
// escaped again.
INSTANTIATE_TEST_SUITE_P(Cases, XmlEscaping,
    ::testing::Values(
        EscapeCase{"markup", "a<b & \"c\" 'd'>", "a&lt;b &amp; &quot;c&quot; &#39;d&#39;&gt;"},
        EscapeCase{"entity_not_doubled_wrongly", "&amp;", "&amp;amp;"},
        // A control character no XML document may hold; tab and line ends are allowed.
        EscapeCase{"control", std::string("x\x01y\tz\n"), "x\xEF\xBF\xBDy\tz\n"},
        EscapeCase{"utf8_kept", "Pan_paniscus \xC3\x84", "Pan_paniscus \xC3\x84"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SvgNumber, KeepsTwoDecimalsWithoutTrailingZerosOrNegativeZero) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{3, "3"}, {2.5, "2.5"}, {1.23456, "1.23"}, {100.10, "100.1"}, {-0.001, "0"},
      {-12.349, "-12.35"}, {1e6, "1000000"}, {std::numeric_limits<double>::quiet_NaN(), "0"},
      {std::numeric_limits<double>::infinity(), "0"}};
  // -0.001 rounds to zero and must lose its sign; NaN and infinity become 0, since SVG coordinates
  // cannot hold them.
  for (const auto& c : cases) EXPECT_EQ(SvgNumber(c.value), c.text) << c.value;
}

TEST(SvgWriter, WritesElementsWithEscapedAttributesAndClosesWhatIsOpen) {
  // The fractional height is rounded up, 100.2 to 101, in both the height and the viewBox.
  SvgWriter svg(200, 100.2, {{"class", "plot"}});
  svg.Begin("g", {{"id", "a\"b"}});
  svg.Title("x < y");
  svg.Line(0, 1, 2.345, 3);
  svg.Begin("g");
  svg.Text(5, 6, "A & B", {{"text-anchor", "end"}});
  // Two groups are still open here, and Finish must close both before the svg element.
  const std::string text = svg.Finish();
  EXPECT_EQ(text,
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"101\" "
      "viewBox=\"0 0 200 101\" class=\"plot\">\n"
      "<g id=\"a&quot;b\">\n<title>x &lt; y</title>\n"
      "<line x1=\"0\" y1=\"1\" x2=\"2.35\" y2=\"3\"/>\n"
      "<g>\n<text x=\"5\" y=\"6\" text-anchor=\"end\">A &amp; B</text>\n"
      "</g>\n</g>\n</svg>\n");
}

TEST(SvgWriter, ShapesOfTooFewPointsAreLeftOut) {
  SvgWriter svg(10, 10);
  // A single point makes no line, so no element may be written.
  svg.Polyline({{1, 1}});
  svg.Path("");
  svg.Polyline({{1, 2}, {3, 4.5}}, {{"stroke", "red"}});
  svg.Path(PathData().MoveTo(0, 0).HorizontalTo(4).VerticalTo(2).LineTo(1, 1).Text());
  const std::string text = svg.Finish();
  EXPECT_EQ(text.find("<polyline points=\"1,1\""), std::string::npos);
  EXPECT_NE(text.find("<polyline points=\"1,2 3,4.5\" fill=\"none\" stroke=\"red\"/>"),
      std::string::npos);
  EXPECT_NE(text.find("<path d=\"M0 0H4V2L1 1\"/>"), std::string::npos);
  EXPECT_EQ(text.find("<path d=\"\""), std::string::npos);
}

}  // namespace
