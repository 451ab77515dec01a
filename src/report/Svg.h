#pragma once
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// Text that is safe as XML (and so SVG and HTML) character data and as a quoted attribute
// value: & < > " ' become entities, and control characters other than tab, line feed and
// carriage return (which no XML document may hold) become U+FFFD.
std::string XmlEscape(const std::string& text);

// A coordinate or length as SVG text: at most two decimals (a hundredth of a pixel is below
// what any screen shows), trailing zeros dropped, no "-0"; non-finite values become 0 so that
// one bad number cannot make the whole drawing invalid.
std::string SvgNumber(double value);

// One attribute of an element; the value is escaped when written.
struct SvgAttr {
  SvgAttr(const char* attrName, const std::string& attrValue) : name(attrName), value(attrValue) {}
  SvgAttr(const char* attrName, const char* attrValue) : name(attrName), value(attrValue) {}
  SvgAttr(const char* attrName, double attrValue) : name(attrName), value(SvgNumber(attrValue)) {}
  SvgAttr(const char* attrName, int attrValue) : name(attrName), value(std::to_string(attrValue)) {}
  const char* name;
  std::string value;
};
using SvgAttrs = std::initializer_list<SvgAttr>;

// Writes one <svg> element, meant to be placed inline in an HTML page (so no XML prolog).
// Elements are written as they are begun; End() closes the latest open one, and Finish()
// closes whatever is still open, so the text is always well formed.
class SvgWriter {
 public:
  // width and height in pixels (rounded up to whole ones), also the viewBox; `attrs` go on the
  // <svg> element.
  SvgWriter(double width, double height, SvgAttrs attrs = {});

  void Begin(const char* element, SvgAttrs attrs = {});
  void End();
  // An element without content: <name .../>.
  void Empty(const char* element, SvgAttrs attrs = {});
  // An element holding only `text` (escaped).
  void TextElement(const char* element, const std::string& text, SvgAttrs attrs = {});

  void Line(double x1, double y1, double x2, double y2, SvgAttrs attrs = {});
  void Rect(double x, double y, double width, double height, SvgAttrs attrs = {});
  void Circle(double cx, double cy, double r, SvgAttrs attrs = {});
  // A <polyline> through `points` in order; nothing for fewer than two points.
  void Polyline(const std::vector<std::pair<double, double>>& points, SvgAttrs attrs = {});
  // A <path> with the path data `d` (see PathData); nothing when `d` is empty.
  void Path(const std::string& d, SvgAttrs attrs = {});
  // <text> at (x, y), the baseline's start unless text-anchor says otherwise.
  void Text(double x, double y, const std::string& text, SvgAttrs attrs = {});
  // A <title> child of the open element: browsers show it as the element's tooltip.
  void Title(const std::string& text) { TextElement("title", text); }

  // The whole <svg> element; the writer is empty afterwards.
  std::string Finish();

 private:
  void Attributes(SvgAttrs attrs);
  std::string out;
  std::vector<const char*> open;
};

// Path data built from absolute moves and lines, in compact form.
class PathData {
 public:
  PathData& MoveTo(double x, double y);
  PathData& LineTo(double x, double y);
  PathData& HorizontalTo(double x);
  PathData& VerticalTo(double y);
  const std::string& Text() const { return d; }
  bool Empty() const { return d.empty(); }

 private:
  std::string d;
};
