#pragma once
#include <string>

// Holds an exclusive advisory lock (flock) on "<ofprefix>.lock" for as long as it lives, so
// that two runs never write the files of one output prefix at the same time. The kernel
// drops the lock when the process ends in any way, so a killed run leaves no lock behind;
// the file itself is removed by the destructor.
class OutputLock {
 public:
  // Raises ErrorException naming the lock file when another process holds it, or when the
  // file cannot be created.
  explicit OutputLock(const std::string& path);
  ~OutputLock();
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

 private:
  std::string path;
  int fd = -1;
};
