// The program as a user runs it: command line, settings errors, seed, screen log, exit codes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/BuildInfo.h"
#include "base/FailureCode.h"
#include "base/Files.h"
#include "base/MessageLog.h"
#include "run/RunSequence.h"
#include "support/RunProgram.h"
#include "support/Settings.h"

namespace {

const char* kPause = "\n-Press enter to close program.-";

TEST(Main, UnknownOptionStopsBeforeSettingsWithUsageCode) {
  ScratchDir dir;
  std::string out;
  EXPECT_EQ(RunOrmel(dir.Path(), "-x", out), 2);
  EXPECT_EQ(out, "Unknown command line option -x\n");
  EXPECT_EQ(RunOrmel(dir.Path(), "-b -", out), 2);
  EXPECT_EQ(out, "Unknown command line option -\n");
}

// A failure code that reaches the entry point names its own cause, on the console and in the
// screen log alike; only arrays that could not be allocated get the memory message.
TEST(Main, EachFailureCodeEndsTheRunWithItsOwnMessage) {
  struct Case {
    Failure code;
    const char* message;
  };
  const Case cases[] = {{Failure::kNoMemory, "not able to allocate enough memory!!!\n"},
      {Failure::kNothingToReclaim,
          "\nERROR: Every conditional likelihood array is in use and none can be given back.  "
          "Please report this error to the project's issue tracker.\n\n\n"},
      {Failure::kUnrepresentable,
          "\nERROR: Conditional likelihoods fell below what can be represented, even with "
          "rescaling.  Please report this error to the project's issue tracker.\n\n\n"}};
  ScratchDir dir;
  for (const Case& c : cases) {
    std::ostringstream console;
    MessageLog::Instance().SetConsole(&console);
    MessageLog::Instance().OpenLogFile(dir.File("screen.log"));
    ReportFailure(FailureCode{c.code});
    MessageLog::Instance().CloseLogFile();
    MessageLog::Instance().SetConsole(nullptr);
    EXPECT_EQ(console.str(), c.message);
    EXPECT_EQ(dir.Read("screen.log"), c.message);
  }
}

TEST(Main, NamedSettingsFileThatIsMissingIsReportedInTheErrorFrame) {
  ScratchDir dir;
  std::string out;
  EXPECT_EQ(RunOrmel(dir.Path(), "-b -c ormel.conf", out), 1);
  EXPECT_EQ(out, "\nERROR: error opening file \"ormel.conf\".\n\n\n");
  EXPECT_FALSE(FileExists(dir.File("ofprefix.screen.log")));
  // Without -b the pause follows (standard input is empty, so it ends at once).
  EXPECT_EQ(RunOrmel(dir.Path(), "other.conf", out), 1);
  EXPECT_EQ(out, "\nERROR: error opening file \"other.conf\".\n\n\n" + std::string(kPause) + "\n");
}

TEST(Main, SettingsWithoutDataNameTheWayToGiveThem) {
  ScratchDir dir;
  dir.Write("ormel.conf", "[master]\nnindivs = 4\n");
  std::string out;
  EXPECT_EQ(RunOrmel(dir.Path(), "-b", out), 1);
  EXPECT_EQ(out,
      "\nERROR: No data file: give datafname in the [general] section of ormel.conf, or the "
      "alignment with -s FILE\n\n\n");
}

TEST(Main, BannerGoesToConsoleAndScreenLog) {
  ScratchDir dir;
  dir.Write("a.conf", "not settings");
  dir.Write("b.conf", Render(With(With(kGeneral, "restart", "0"), "ofprefix", "run"), kMaster));
  std::string out;
  RunOrmel(dir.Path(), "a.conf -b b.conf", out);  // the last path wins
  const std::string banner = "Running serial ORMEL, version " + std::string(kOrmelVersion) +
                             " (" + kOrmelVersionDate + ")\n\nReading config file b.conf\n";
  EXPECT_EQ(out.substr(0, banner.size()), banner);
  EXPECT_EQ(dir.Read("run.screen.log"), out);
}

TEST(Main, RestartScreenLogTakesTheFirstFreeNumber) {
  ScratchDir dir;
  dir.Write("ormel.conf", Render(With(kGeneral, "ofprefix", "run"), kMaster));  // restart = True
  dir.Write("run.restart1.best.tre", "");
  dir.Write("run.restart2.best.tre", "");
  std::string out;
  RunOrmel(dir.Path(), "-b", out);
  EXPECT_TRUE(FileExists(dir.File("run.restart3.screen.log")));
  EXPECT_FALSE(FileExists(dir.File("run.screen.log")));
}

}  // namespace
