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

  // printf-style, the whole text however long; it ends a line.
  static void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // Replaces (or creates) the screen log; raises ErrorException naming the file when it cannot
  // be created, since every other output of the run goes to the same place.
  void OpenLogFile(const std::string& path);
  // Closes the screen log; returns false, with the reason in WriteProblem(), when any of its
  // text did not reach the file (Print cannot raise: it also reports the errors).
  bool CloseLogFile();
  const std::string& WriteProblem() const { return writeProblem; }

  std::ostream& Console() { return *console; }
  std::ofstream& LogFile() { return logFile; }
  bool LogToFile() const { return logToFile; }

  // Tests capture the console here; nullptr restores standard output.
  void SetConsole(std::ostream* stream);
  // While silenced, nothing reaches the console or the screen log: the messages of work that
  // this process does for the run as another process would, and whose record it prints itself.
  void Silence(bool quiet);

  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

 private:
  MessageLog();
  ~MessageLog();

  std::string buffer;  // the last message
  std::ostream* console;
  std::ofstream logFile;
  bool noOutput = false;
  bool logToFile = false;
  std::ostream* spokenConsole = nullptr;  // while silenced: the console and the screen log's
  bool spokenLogToFile = false;           // state to restore
  std::ostream silent{nullptr};
  std::string logPath;
  std::string writeProblem;  // the first failed write to the screen log, empty while all went well
  void NoteWriteFailure();
};
