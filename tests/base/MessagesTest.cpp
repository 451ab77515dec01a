#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/ErrorException.h"
#include "base/Files.h"
#include "base/Format.h"
#include "base/MessageLog.h"

namespace {

// A message naming a long path used to be cut before its reason.
TEST(Messages, LongTextsArriveWhole) {
  const std::string path(3000, 'p');
  EXPECT_EQ(Format("%s: %s", path.c_str(), "no room"), path + ": no room");
  EXPECT_EQ(Format("%d-%s", 7, "x"), "7-x");
  EXPECT_EQ(Format("%s", ""), "");

  const ErrorException error("Could not write %s: %s", path.c_str(), "No space left on device");
  EXPECT_EQ(std::string(error.Message()), "Could not write " + path + ": No space left on device");
  EXPECT_STREQ(error.what(), error.Message());
  const ErrorException copy = error;
  EXPECT_STREQ(copy.Message(), error.Message());

  std::ostringstream console;
  MessageLog::Instance().SetConsole(&console);
  MessageLog::Print("Reading %s...", path.c_str());
  MessageLog::Instance().SetConsole(nullptr);
  EXPECT_EQ(console.str(), "Reading " + path + "...\n");
}

// The diagnostic logs are a side channel: one the folder refuses costs a warning, said once,
// never the run.
TEST(Messages, AnUnwritableDiagnosticLogIsSaidOnce) {
  const std::string name = "/nonexistent-folder-of-ormel-tests/rescale.log";
  std::ostringstream console;
  MessageLog::Instance().SetConsole(&console);
  AppendDiagnosticLine(name, "rescale reduced to 3");
  AppendDiagnosticLine(name, "rescale reduced to 2");
  MessageLog::Instance().SetConsole(nullptr);
  EXPECT_EQ(console.str(), "Could not write diagnostic log " + name +
                               ": No such file or directory; the run goes on without it.\n");
}

}  // namespace
