#pragma once
#include <fstream>
#include <iosfwd>
#include <string>

// The process-wide message sink: every progress message goes to the console and, once the
// screen log is open, to the screen log too, so the two never differ. Tables and partial
// lines are written to Console() and LogFile() directly (test LogToFile() first).
class MessageLog {
 public:
  static MessageLog& Instance();

  // printf-style; the text is cut at 499 characters and ends a line.
  static void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // Replaces (or creates) the screen log. A file that cannot be created leaves the stream
  // failed and its text lost; the run goes on.
  void OpenLogFile(const std::string& path);
  void CloseLogFile();

  std::ostream& Console() { return *console; }
  std::ofstream& LogFile() { return logFile; }
  bool LogToFile() const { return logToFile; }

  // Tests capture the console here; nullptr restores standard output.
  void SetConsole(std::ostream* stream);

  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  static constexpr int kCapacity = 500;

 private:
  MessageLog();
  ~MessageLog();

  char buffer[kCapacity] = {};
  std::ostream* console;
  std::ofstream logFile;
  bool noOutput = false;
  bool logToFile = false;
};
