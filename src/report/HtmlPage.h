#pragma once
#include <string>
#include <utility>
#include <vector>

// A self-contained HTML5 page: its style sheet is inline, it loads nothing (no scripts,
// fonts, styles or images from anywhere), so it reads the same opened from disk, offline, and
// printed. Text is escaped; only Raw() takes markup as it is.

struct HtmlTable {
  std::string caption;              // may be empty
  std::vector<std::string> header;  // column titles
  std::vector<std::vector<std::string>> rows;
  std::vector<bool> numeric;  // per column: right-aligned in tabular figures; may be shorter
  std::string cssClass;
};

class HtmlPage {
 public:
  // `title` is the window's title and the page's first heading.
  explicit HtmlPage(const std::string& title);

  void Heading(int level, const std::string& text, const std::string& id = "");
  void Paragraph(const std::string& text, const std::string& cssClass = "");
  // A list of name and value pairs (the run's facts); the class "facts wide" sets three pairs
  // to a line.
  void Facts(const std::vector<std::pair<std::string, std::string>>& facts,
      const std::string& cssClass = "facts");
  void Table(const HtmlTable& table);
  // Markup written as it is: the SVG of the drawing modules.
  void Raw(const std::string& markup);
  // <section> with an id, closed by EndSection (or by Finish).
  void BeginSection(const std::string& id, const std::string& cssClass = "");
  void EndSection();
  // A <div> around a drawing taller than the screen: it scrolls inside the page, and in
  // print shows whole.
  void BeginScrolled(const std::string& cssClass);
  void EndScrolled() { EndDiv(); }
  // A <div> of the class, e.g. "pair": its children side by side while the width allows.
  void BeginDiv(const std::string& cssClass);
  void EndDiv() { EndSection(); }

  // The whole document; the page is empty afterwards.
  std::string Finish();

 private:
  std::string body;
  std::string title;
  std::vector<const char*> open;
};
