/*
 * Writes SVG as text, piece by piece, into one string. SvgWriter keeps a stack of open element
 * names beside that string: the constructor and Begin push, End pops and writes the closing tag,
 * and Finish empties the stack and hands the text over. Numbers go through SvgNumber and text and
 * extra attributes through XmlEscape, while PathData builds the compact strings that Path expects.
 */
#include "report/Svg.h"

#include <cmath>
#include <cstdio>

std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Without the cast, the bytes of UTF-8 letters would be negative where char is signed, and
        // would be replaced as if they were control characters.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
          out += "\xEF\xBF\xBD";
        else
          out += c;
    }
  }
  return out;
}

std::string SvgNumber(double value) {
  if (!std::isfinite(value)) return "0";
  char text[48];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string s = text;
  const size_t point = s.find('.');
  if (point != std::string::npos) {
    // Cuts trailing zeros, then a bare point: "12.50" becomes "12.5" and "3.00" becomes "3".
    // -0.001 goes from "-0.00" to "-0", which the last test turns into "0".
    size_t end = s.size();
    while (end > point + 1 && s[end - 1] == '0') --end;
    if (end == point + 1) --end;
    s.erase(end);
  }
  if (s == "-0") s = "0";
  return s;
}

SvgWriter::SvgWriter(double width, double height, SvgAttrs attrs) {
  // Whole pixels: HTML validators take the width and height of inline SVG as integers.
  width = std::ceil(width);
  height = std::ceil(height);
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + SvgNumber(width) + "\" height=\"" +
         SvgNumber(height) + "\" viewBox=\"0 0 " + SvgNumber(width) + " " + SvgNumber(height) +
         "\"";
  Attributes(attrs);
  out += ">\n";
  open.push_back("svg");
}

void SvgWriter::Attributes(SvgAttrs attrs) {
  for (const SvgAttr& a : attrs) {
    out += ' ';
    out += a.name;
    out += "=\"";
    out += XmlEscape(a.value);
    out += '"';
  }
}

void SvgWriter::Begin(const char* element, SvgAttrs attrs) {
  out += '<';
  out += element;
  Attributes(attrs);
  out += ">\n";
  // Only the pointer is kept, so the name has to stay valid until the element is closed; a string
  // literal does.
  open.push_back(element);
}

void SvgWriter::End() {
  if (open.empty()) return;
  out += "</";
  out += open.back();
  out += ">\n";
  open.pop_back();
}

void SvgWriter::Empty(const char* element, SvgAttrs attrs) {
  out += '<';
  out += element;
  Attributes(attrs);
  out += "/>\n";
}

void SvgWriter::TextElement(const char* element, const std::string& text, SvgAttrs attrs) {
  out += '<';
  out += element;
  Attributes(attrs);
  out += '>';
  out += XmlEscape(text);
  out += "</";
  out += element;
  out += ">\n";
}

namespace {
// Leaves the tag open so that the caller can add its own attributes before closing it. The values
// are not escaped here, which suits the plain numbers passed in.
std::string Tag(const char* element, std::initializer_list<SvgAttr> geometry) {
  std::string s = "<";
  s += element;
  for (const SvgAttr& a : geometry) s += std::string(" ") + a.name + "=\"" + a.value + "\"";
  return s;
}
}  // namespace

void SvgWriter::Line(double x1, double y1, double x2, double y2, SvgAttrs attrs) {
  out += Tag("line", {{"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}});
  Attributes(attrs);
  out += "/>\n";
}

void SvgWriter::Rect(double x, double y, double width, double height, SvgAttrs attrs) {
  out += Tag("rect", {{"x", x}, {"y", y}, {"width", width}, {"height", height}});
  Attributes(attrs);
  out += "/>\n";
}

void SvgWriter::Circle(double cx, double cy, double r, SvgAttrs attrs) {
  out += Tag("circle", {{"cx", cx}, {"cy", cy}, {"r", r}});
  Attributes(attrs);
  out += "/>\n";
}

void SvgWriter::Polyline(const std::vector<std::pair<double, double>>& points, SvgAttrs attrs) {
  if (points.size() < 2) return;
  out += "<polyline points=\"";
  for (size_t i = 0; i < points.size(); ++i) {
    if (i > 0) out += ' ';
    out += SvgNumber(points[i].first) + "," + SvgNumber(points[i].second);
  }
  // The fill is already set here, so `attrs` must not hold another one: XML forbids the same
  // attribute twice on an element.
  out += "\" fill=\"none\"";
  Attributes(attrs);
  out += "/>\n";
}

void SvgWriter::Path(const std::string& d, SvgAttrs attrs) {
  if (d.empty()) return;
  // The path data is written unescaped, so it should be plain path commands such as PathData
  // produces.
  out += "<path d=\"" + d + "\"";
  Attributes(attrs);
  out += "/>\n";
}

void SvgWriter::Text(double x, double y, const std::string& text, SvgAttrs attrs) {
  out += Tag("text", {{"x", x}, {"y", y}});
  Attributes(attrs);
  out += '>';
  out += XmlEscape(text);
  out += "</text>\n";
}

std::string SvgWriter::Finish() {
  while (!open.empty()) End();
  std::string done;
  // The swap returns the text without copying it and leaves the writer's own string empty.
  done.swap(out);
  return done;
}

PathData& PathData::MoveTo(double x, double y) {
  // A space sets off each further subpath; the other commands need none, as their letter ends the
  // number before it. A move, a horizontal and a vertical line give "M0 0H10V5".
  d += (d.empty() ? "M" : " M") + SvgNumber(x) + " " + SvgNumber(y);
  return *this;
}

PathData& PathData::LineTo(double x, double y) {
  d += "L" + SvgNumber(x) + " " + SvgNumber(y);
  return *this;
}

PathData& PathData::HorizontalTo(double x) {
  d += "H" + SvgNumber(x);
  return *this;
}

PathData& PathData::VerticalTo(double y) {
  d += "V" + SvgNumber(y);
  return *this;
}
