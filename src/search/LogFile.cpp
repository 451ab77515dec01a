#include "search/LogFile.h"

#include <cerrno>
#include <cstring>

#include "base/ErrorException.h"

bool LogFile::TryOpen(const std::string& path) {
  name = path;
  clear();
  errno = 0;
  open(path, std::ios::out | std::ios::trunc);
  return static_cast<bool>(*this);
}

void LogFile::Open(const std::string& path) {
  if (!TryOpen(path)) Check("create");
}

void LogFile::Flush() {
  if (!is_open()) return;
  errno = 0;
  flush();
  Check("write");
}

void LogFile::Close() {
  if (!is_open()) return;
  errno = 0;
  flush();
  Check("write");
  close();
  Check("write");
}

void LogFile::Check(const char* step) {
  if (*this) return;
  // The stream keeps no reason of its own; errno holds the system's when a call set it.
  const char* reason = errno != 0 ? std::strerror(errno) : "the stream failed";
  throw ErrorException("Could not %s log file %s: %s", step, name.c_str(), reason);
}
