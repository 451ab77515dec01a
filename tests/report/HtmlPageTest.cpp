/*
 * Builds pages through HtmlPage and searches the finished string for fragments, so the tests fix
 * the escaping, the closing of open elements and the absence of external references without
 * pinning the whole markup.
 */
#include <gtest/gtest.h>

#include <string>

#include "report/HtmlPage.h"

namespace {

TEST(HtmlPage, EscapesTextAndClosesWhatIsOpen) {
  HtmlPage page("Run <1>");
  page.BeginSection("model");
  page.Heading(2, "Rates & frequencies", "rates");
  page.Facts({{"data", "a<b.nex"}});
  HtmlTable table;
  table.caption = "frequencies";
  table.header = {"base", "share"};
  table.rows = {{"A", "0.31"}, {"<T>", "0.19"}};
  // One flag per column: cells of the second column get the num class, those of the first stay
  // plain.
  table.numeric = {false, true};
  page.Table(table);
  page.BeginScrolled("tree-view");
  page.Raw("<svg></svg>");
  // Neither the section nor the scrolled div was closed, so Finish has to end both, innermost
  // first.
  const std::string html = page.Finish();
  EXPECT_EQ(html.rfind("<!DOCTYPE html>\n", 0), 0u);
  for (const char* text : {"<title>Run &lt;1&gt;</title>", "<h1>Run &lt;1&gt;</h1>",
           "<h2 id=\"rates\">Rates &amp; frequencies</h2>", "<dt>data</dt><dd>a&lt;b.nex</dd>",
           "<caption>frequencies</caption>", "<th scope=\"col\">share</th>",
           "<tr><td>&lt;T&gt;</td><td class=\"num\">0.19</td></tr>",
           "<div class=\"scroll tree-view\">\n<svg></svg></div>\n</section>\n</body>\n</html>\n",
           "<meta charset=\"utf-8\">"})
    EXPECT_NE(html.find(text), std::string::npos) << text;
}

// Opened from disk without a network: nothing may be fetched.
TEST(HtmlPage, LoadsNothingFromOutside) {
  HtmlPage page("x");
  const std::string html = page.Finish();
  for (const char* text : {"<script", "<link", "src=", "href=", "@import", "url(", "http"})
    EXPECT_EQ(html.find(text), std::string::npos) << text;
}

}  // namespace
