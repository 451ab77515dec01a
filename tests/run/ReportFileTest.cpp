// The run report through the real executable: written at the end of a run with everything the
// run had, left out on request, refused in error when it cannot be written, and opened in a
// real browser and a validator when they are installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "base/DurableWrite.h"
#include "base/Files.h"
#include "support/SearchSupport.h"

namespace {

const char* const kTaxa[] = {"Tarsius_syrichta", "Lemur_catta", "Homo_sapiens", "Pan", "Gorilla",
    "Pongo", "Hylobates", "Macaca_fuscata"};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Standard output (and, with `withErrors`, standard error) of a shell command, and its exit code.
int Shell(const std::string& command, std::string& output, bool withErrors = true) {
  FILE* pipe = popen((command + (withErrors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (pipe == nullptr) return -1;
  output.clear();
  std::array<char, 4096> chunk;
  size_t got;
  while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), got);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Installed(const char* program) {
  std::string ignored;
  return Shell(std::string("command -v ") + program, ignored) == 0;
}

// Two searches with Homo and Pan held together by a constraint.
class ReportRun : public SearchDir {
 public:
  explicit ReportRun(const char* htmlreport = nullptr) {
    Entries general = With(kSearchGeneral, "constraintfile", "c.txt");
    if (htmlreport != nullptr) general.push_back({"htmlreport", htmlreport});
    Entries master = kSearchMaster;
    master.push_back({"searchreps", "2"});
    Write("ormel.conf", Render(general, master));
    Write("c.txt", "+..**....\n");
  }
};

TEST(RunReport, AFinishedRunWritesItsPageWithTreePlotsModelAndReplicates) {
  ReportRun dir;
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  const std::string html = dir.Read("out.report.html");
  ASSERT_FALSE(html.empty());
  EXPECT_FALSE(FileExists(TemporaryName(dir.File("out.report.html"))));
  for (const char* taxon : kTaxa)
    EXPECT_TRUE(Has(html, std::string(">") + taxon + "</text>")) << taxon;
  for (const char* part :
      {"<dd>8</dd>", "<dd>primates8.nex</dd>", "<title>constrained split</title>",
          ">Best lnL against generation</text>", ">replicate 2</text>",
          "Relative substitution rates", "found the best topology", "Gamma rate categories"})
    EXPECT_TRUE(Has(html, part)) << part;
  // The page's final score is the run's.
  const size_t at = output.find("Final score = ");
  ASSERT_NE(at, std::string::npos);
  const std::string score = output.substr(at + 14, output.find('\n', at) - at - 14);
  EXPECT_TRUE(Has(html, "lnL = " + score)) << score;
}

// The page spells the model as the model table of model selection does (K80), the text report
// as IQ-TREE's reports do (K2P); both count and score it alike.
TEST(RunReport, NamesTheModelAsTheModelTableAndCountsItAsTheTextReport) {
  const SearchDir dir(With(With(With(kSearchGeneral, "ratematrix", "2rate"), "statefrequencies",
                               "equal"),
                          "invariantsites", "none"),
      kSearchMaster);
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  const std::string html = dir.Read("out.report.html"), text = dir.Read("out.report");
  EXPECT_TRUE(Has(html, "<dt>Model</dt><dd>K80+G4</dd>"));
  EXPECT_TRUE(Has(text, "Model: K2P+G4\n")) << text;
  // 13 branch lengths, kappa and the gamma shape.
  EXPECT_TRUE(Has(html, "<dt>Free parameters</dt><dd>15</dd>"));
  EXPECT_TRUE(Has(text, "Free parameters (branch lengths and model values): 15\n")) << text;
  const size_t at = text.find("(BIC): ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(Has(html, " / " + text.substr(at + 7, text.find('\n', at) - at - 7) + "</dd>"));
}

TEST(RunReport, IsLeftOutWhenTurnedOffAndItsFailureEndsTheRunInError) {
  ReportRun off("0");
  std::string output;
  ASSERT_EQ(off.Run(output), 0) << output;
  EXPECT_FALSE(FileExists(off.File("out.report.html")));
  EXPECT_TRUE(FileExists(off.File("out.best.tre")));

  // A folder in the way of the page: the results are written, the page is not, and the run
  // says so in its error frame.
  ReportRun blocked;
  ASSERT_EQ(::mkdir(blocked.File("out.report.html").c_str(), 0777), 0);
  EXPECT_EQ(blocked.Run(output), 1) << output;
  EXPECT_TRUE(Has(output, "ERROR: Could not replace result file out.report.html: Is a directory"))
      << output;
  EXPECT_TRUE(FileExists(blocked.File("out.best.tre")));
  EXPECT_FALSE(FileExists(TemporaryName(blocked.File("out.report.html"))));
}

// A bootstrap after the ML search: the ML tree with its supports, and their distribution.
TEST(RunReport, ABootstrapAfterTheSearchDrawsTheSupportsOnTheBestTree) {
  Entries master = With(kSearchMaster, "bootstrapreps", "3");
  master.push_back({"bootstrapsearch", "1"});
  const SearchDir dir(kSearchGeneral, master);
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  const std::string html = dir.Read("out.report.html");
  for (const char* part :
      {"class=\"supports\"", "Numbers on internal branches: bootstrap proportion",
          "3 bootstrap replicates; 5 internal branches with a support.", "Final score",
          ">Distribution of the supports</text>"})
    EXPECT_TRUE(Has(html, part)) << part;
  for (const char* taxon : kTaxa)
    EXPECT_TRUE(Has(html, std::string(">") + taxon + "</text>")) << taxon;
}

// The page as a browser builds it: every taxon and every plot in the document, no message on
// the console. Needs Debian's chromium (scripts/setup --browser installs it).
TEST(RunReport, OpensInABrowserWithTheTaxaAndPlotsInTheDocument) {
  if (!Installed("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup --browser)";
  ReportRun dir;
  std::string output;
  ASSERT_EQ(dir.Run(output), 0) << output;
  const std::string page = dir.File("out.report.html");
  const std::string browser =
      "cd '" + dir.Path() + "' && timeout 120 chromium --headless --no-sandbox --disable-gpu " +
      "--user-data-dir='" + dir.File("profile") + "' --enable-logging=stderr --v=0 ";
  std::string dom;
  ASSERT_EQ(Shell(browser + "--dump-dom 'file://" + page + "' 2>'" + dir.File("console.txt") + "'",
                dom, false),
      0);
  for (const char* taxon : kTaxa)
    EXPECT_TRUE(Has(dom, std::string(">") + taxon + "</text>")) << taxon;
  for (const char* title : {">Best lnL against generation</text>", ">Best lnL against time</text>",
           ">Branch-length optimisation precision</text>", ">Shares of the mutation types",
           ">Shares among topology moves"})
    EXPECT_TRUE(Has(dom, title)) << title;
  EXPECT_TRUE(Has(dom, "</html>"));
  const std::string console = dir.Read("console.txt");
  EXPECT_FALSE(Has(console, ":CONSOLE(")) << console;

  ASSERT_EQ(Shell(browser + "--screenshot='" + dir.File("shot.png") +
                      "' --window-size=1100,2400 'file://" + page + "'",
                output),
      0)
      << output;
  struct stat shot {};
  ASSERT_EQ(::stat(dir.File("shot.png").c_str(), &shot), 0);
  EXPECT_GT(shot.st_size, 10000);  // a blank page is a few kilobytes

  if (!Installed("tidy")) GTEST_SKIP() << "tidy is not installed (scripts/setup --browser)";
  std::string problems;
  EXPECT_EQ(Shell("tidy -q -e '" + page + "'", problems), 0) << problems;
  EXPECT_EQ(problems, "");
}

}  // namespace
