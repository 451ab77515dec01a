/*
 * Sends each message to a console stream and, while a log file is open, to that file as well,
 * through one shared instance. Each line is flushed at once. A failed log write does not stop the
 * run; the problem is kept and makes CloseLogFile return false.
 */
#include "base/MessageLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "base/ErrorException.h"
#include "base/Format.h"

MessageLog::MessageLog() : console(&std::cout) {}

MessageLog::~MessageLog() { CloseLogFile(); }

MessageLog& MessageLog::Instance() {
  static MessageLog instance;
  return instance;
}

void MessageLog::Print(const char* format, ...) {
  MessageLog& log = Instance();
  va_list args;
  va_start(args, format);
  log.buffer = FormatList(format, args);
  va_end(args);
  if (!log.noOutput) *log.console << log.buffer << '\n' << std::flush;
  if (log.logToFile) {
    errno = 0;
    log.logFile << log.buffer << '\n' << std::flush;
    if (!log.logFile) log.NoteWriteFailure();
  }
}

void MessageLog::NoteWriteFailure() {
  // Only the first failure is kept, since a failed stream makes the later writes fail too, without
  // their own reason.
  if (writeProblem.empty())
    writeProblem = "Could not write screen log " + logPath + ": " +
                   (errno != 0 ? std::strerror(errno) : "the stream failed");
}

void MessageLog::OpenLogFile(const std::string& path) {
  CloseLogFile();
  // Error flags outlive a close, so a failure on the previous file would otherwise spoil this one.
  logFile.clear();
  writeProblem.clear();
  logPath = path;
  errno = 0;
  logFile.open(path, std::ios::out | std::ios::trunc);
  if (!logFile) {
    const int reason = errno;
    throw ErrorException("Could not create screen log %s: %s", path.c_str(),
        reason != 0 ? std::strerror(reason) : "the stream failed");
  }
  logToFile = true;
}

bool MessageLog::CloseLogFile() {
  if (!logToFile) return writeProblem.empty();
  errno = 0;
  logFile.flush();
  if (!logFile) NoteWriteFailure();
  logFile.close();
  // Checked again because closing can fail even after a good flush.
  if (!logFile) NoteWriteFailure();
  logToFile = false;
  return writeProblem.empty();
}

void MessageLog::SetConsole(std::ostream* stream) { console = stream ? stream : &std::cout; }

void MessageLog::Silence(bool quiet) {
  // A non-null spokenConsole marks the silenced state, so a repeated Silence(true) cannot
  // overwrite the saved settings with the silent ones.
  if (quiet == (spokenConsole != nullptr)) return;
  if (quiet) {
    spokenConsole = console;
    spokenLogToFile = logToFile;
    console = &silent;
    logToFile = false;
  } else {
    console = spokenConsole;
    logToFile = spokenLogToFile;
    spokenConsole = nullptr;
  }
}
