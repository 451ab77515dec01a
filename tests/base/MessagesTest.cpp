#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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

// A process that does another's work silences its messages there; the console and the
// screen log go on where they were once it speaks again, a partial table included.
TEST(Messages, SilencedMessagesReachNeitherTheConsoleNorTheScreenLog) {
  char folder[] = "/tmp/ormel-messages-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string log = std::string(folder) + "/screen.log";
  std::ostringstream console;
  MessageLog& messages = MessageLog::Instance();
  messages.SetConsole(&console);
  messages.OpenLogFile(log);
  MessageLog::Print("before");
  messages.Silence(true);
  MessageLog::Print("while silenced");
  messages.Console() << "a table row\n";
  if (messages.LogToFile()) messages.LogFile() << "a table row\n";
  messages.Silence(true);  // silencing twice needs speaking once
  messages.Silence(false);
  MessageLog::Print("after");
  EXPECT_TRUE(messages.CloseLogFile());
  messages.SetConsole(nullptr);
  EXPECT_EQ(console.str(), "before\nafter\n");
  std::ifstream in(log);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "before\nafter\n");
  ::unlink(log.c_str());
  ::rmdir(folder);
}

}  // namespace
