#include "base/MessageLog.h"

#include <cstdarg>
#include <cstdio>
#include <iostream>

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
  std::vsnprintf(log.buffer, kCapacity, format, args);
  va_end(args);
  if (!log.noOutput) *log.console << log.buffer << '\n' << std::flush;
  if (log.logToFile) log.logFile << log.buffer << '\n' << std::flush;
}

void MessageLog::OpenLogFile(const std::string& path) {
  CloseLogFile();
  logFile.clear();
  logFile.open(path, std::ios::out | std::ios::trunc);
  logToFile = true;
}

void MessageLog::CloseLogFile() {
  if (logToFile) logFile.close();
  logToFile = false;
}

void MessageLog::SetConsole(std::ostream* stream) { console = stream ? stream : &std::cout; }
