/*
 * Builds an HTML page by appending markup to one growing string, in the order of the calls. Text
 * is escaped on the way in, while Raw appends its argument unchanged. Sections and divs push their
 * tag names onto a shared stack, and EndSection pops it to write the matching closing tag. Finish
 * closes what is still open and only then wraps the collected body in the document head and the
 * style sheet.
 */
#include "report/HtmlPage.h"

#include "report/Svg.h"

namespace {

// System fonts only: a page that names a web font would either fetch it or fall back anyway.
constexpr const char* kStyle = R"(
:root { color-scheme: light; }
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif;
  margin: 1.5em auto; max-width: 1100px; padding: 0 1em; color: #222; background: #fff;
  line-height: 1.4; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { font-size: 1.25em; border-bottom: 1px solid #ccc; padding-bottom: 0.15em; margin-top: 1.6em; }
h3 { font-size: 1.05em; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: 0.15em 1.2em; }
dl.facts.wide { grid-template-columns: repeat(3, max-content minmax(8em, 1fr)); font-size: 0.92em; }
dl.facts dt { font-weight: 600; }
dl.facts dd { margin: 0; font-variant-numeric: tabular-nums; }
table { border-collapse: collapse; margin: 0.6em 0; }
caption { text-align: left; font-weight: 600; padding-bottom: 0.3em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.6em; }
th { background: #f2f2f2; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
p.note { color: #555; font-size: 0.92em; }
.scroll { max-height: 80vh; overflow: auto; border: 1px solid #ddd; }
svg { display: block; }
svg text { font-family: inherit; }
svg .axis { stroke: #444; }
svg .grid { stroke: #e4e4e4; }
svg .tick { font-size: 11px; fill: #333; }
svg .axis-label { font-size: 12px; fill: #222; }
svg .plot-title { font-size: 13px; font-weight: 600; fill: #222; }
svg .legend { font-size: 11px; fill: #222; }
svg .no-data { font-size: 13px; fill: #888; }
svg .branch { stroke: #333; stroke-width: 1.2; }
svg .branch.s95 { stroke: #1b7837; stroke-width: 1.6; }
svg .branch.s70 { stroke: #5aae61; }
svg .branch.s50 { stroke: #e08214; }
svg .branch.slow { stroke: #b2182b; }
svg .constrained path { stroke: #2166ac; stroke-width: 4; stroke-opacity: 0.45; }
svg .supports text { fill: #555; }
svg .scale-bar line { stroke: #222; }
svg .scale-bar text { font-size: 11px; }
div.pair { display: flex; flex-wrap: wrap; align-items: flex-start; gap: 0 1.5em; }
.legend-row span { display: inline-block; margin-right: 1.2em; }
svg.swatch { display: inline-block; vertical-align: middle; margin-right: 0.3em; }
@media print {
  body { max-width: none; margin: 0; }
  .scroll { max-height: none; overflow: visible; border: none; }
  section { break-inside: avoid-page; }
  section.tree { break-inside: auto; }
}
)";

}  // namespace

HtmlPage::HtmlPage(const std::string& pageTitle) : title(pageTitle) {
  body += "<h1>" + XmlEscape(pageTitle) + "</h1>\n";
}

void HtmlPage::Heading(int level, const std::string& text, const std::string& id) {
  // HTML has only h1 to h6, so other levels go to the nearest end: 0 becomes h1 and 9 becomes h6.
  if (level < 1) level = 1;
  if (level > 6) level = 6;
  const std::string tag = "h" + std::to_string(level);
  body += "<" + tag + (id.empty() ? "" : " id=\"" + XmlEscape(id) + "\"") + ">" + XmlEscape(text) +
          "</" + tag + ">\n";
}

void HtmlPage::Paragraph(const std::string& text, const std::string& cssClass) {
  body += (cssClass.empty() ? "<p>" : "<p class=\"" + XmlEscape(cssClass) + "\">") +
          XmlEscape(text) + "</p>\n";
}

void HtmlPage::Facts(
    const std::vector<std::pair<std::string, std::string>>& facts, const std::string& cssClass) {
  body += "<dl class=\"" + XmlEscape(cssClass) + "\">\n";
  for (const auto& fact : facts)
    body += "<dt>" + XmlEscape(fact.first) + "</dt><dd>" + XmlEscape(fact.second) + "</dd>\n";
  body += "</dl>\n";
}

void HtmlPage::Table(const HtmlTable& table) {
  body += table.cssClass.empty() ? "<table>\n"
                                 : "<table class=\"" + XmlEscape(table.cssClass) + "\">\n";
  if (!table.caption.empty()) body += "<caption>" + XmlEscape(table.caption) + "</caption>\n";
  if (!table.header.empty()) {
    body += "<thead><tr>";
    for (const std::string& h : table.header) body += "<th scope=\"col\">" + XmlEscape(h) + "</th>";
    body += "</tr></thead>\n";
  }
  body += "<tbody>\n";
  for (const auto& row : table.rows) {
    body += "<tr>";
    for (size_t c = 0; c < row.size(); ++c) {
      // The bounds test comes first because the numeric flags may cover fewer columns than the row
      // has; cells past their end are plain text cells.
      const bool numeric = c < table.numeric.size() && table.numeric[c];
      body += (numeric ? "<td class=\"num\">" : "<td>") + XmlEscape(row[c]) + "</td>";
    }
    body += "</tr>\n";
  }
  body += "</tbody>\n</table>\n";
}

// Elements opened in this markup are not recorded on the stack, so the caller must close them
// within its own markup.
void HtmlPage::Raw(const std::string& markup) { body += markup; }

void HtmlPage::BeginSection(const std::string& id, const std::string& cssClass) {
  body += "<section id=\"" + XmlEscape(id) + "\"" +
          (cssClass.empty() ? "" : " class=\"" + XmlEscape(cssClass) + "\"") + ">\n";
  // The stack holds bare pointers, which stay valid because the tag names pushed are string
  // literals.
  open.push_back("section");
}

// Closes the innermost open element, whichever kind it is, since EndDiv and EndScrolled also end
// up here. Calls must therefore nest: after BeginSection and BeginDiv, the first end call writes
// the closing div and the second the closing section. With nothing open the call does nothing,
// which also keeps back() off an empty vector.
void HtmlPage::EndSection() {
  if (open.empty()) return;
  body += std::string("</") + open.back() + ">\n";
  open.pop_back();
}

// The fixed class "scroll" picks up the height limit in the style sheet and its removal in print;
// the caller's class is added after it.
void HtmlPage::BeginScrolled(const std::string& cssClass) { BeginDiv("scroll " + cssClass); }

void HtmlPage::BeginDiv(const std::string& cssClass) {
  body += "<div class=\"" + XmlEscape(cssClass) + "\">\n";
  open.push_back("div");
}

// Elements left open are closed from the innermost outwards before the body is copied, so their
// closing tags land inside the page's body element.
std::string HtmlPage::Finish() {
  while (!open.empty()) EndSection();
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // The title is escaped here again because the member keeps the raw text. The style sheet goes in
  // unescaped, as HTML does not decode character entities inside a style element.
  page +=
      "<title>" + XmlEscape(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  page += body;
  page += "</body>\n</html>\n";
  // Only the body is emptied. The title stays, but the first heading written by the constructor is
  // gone, so content added later starts without it.
  body.clear();
  return page;
}
