#include "search/LogFile.h"

#include <gtest/gtest.h>

#include <string>

#include "base/ErrorException.h"

namespace {

std::string MessageOf(void (*step)(LogFile&), LogFile& log) {
  try {
    step(log);
  } catch (const ErrorException& error) {
    return error.Message();
  }
  return "";
}

// /dev/full opens like any file and fails every write with "No space left on device", as a
// full disk does in the middle of a run.
TEST(LogFile, AWriteThatDoesNotReachTheFileIsRaisedWithTheName) {
  LogFile log;
  log.Open("/dev/full");
  log << "gen\tbest_like\n";
  EXPECT_EQ(MessageOf([](LogFile& l) { l.Flush(); }, log),
      "Could not write log file /dev/full: No space left on device");
  LogFile other;
  other.Open("/dev/full");
  other << "buffered until the end\n";
  EXPECT_EQ(MessageOf([](LogFile& l) { l.Close(); }, other),
      "Could not write log file /dev/full: No space left on device");
}

TEST(LogFile, AFileThatCannotBeCreatedIsRaisedOrReported) {
  LogFile log;
  EXPECT_EQ(MessageOf([](LogFile& l) { l.Open("/nonexistent-folder/run.log00.log"); }, log),
      "Could not create log file /nonexistent-folder/run.log00.log: No such file or directory");
  EXPECT_FALSE(log.TryOpen("/nonexistent-folder/run.log00.log"));
  // A log that was never opened (an optional one) has nothing to check.
  LogFile unused;
  unused.Flush();
  unused.Close();
}

}  // namespace
