#include "base/DurableWrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Records the failure and removes what was written so far; errno is kept for the caller.
bool Fail(const std::string& temporary, WriteFailure::Step step, int error, WriteFailure& failure) {
  ::unlink(temporary.c_str());
  failure.step = step;
  failure.error = error;
  errno = error;
  return false;
}

}  // namespace

std::string TemporaryName(const std::string& path) { return path + ".tmp"; }

bool WriteTemporary(const std::string& path, const std::string& bytes, WriteFailure& failure) {
  const std::string temporary = TemporaryName(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    failure.step = WriteFailure::kCreate;
    failure.error = errno;
    return false;
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t got = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // write() returning 0 for a non-empty request means no room is left.
      const int error = got == 0 ? ENOSPC : errno;
      ::close(fd);
      return Fail(temporary, WriteFailure::kWrite, error, failure);
    }
    written += static_cast<size_t>(got);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return Fail(temporary, WriteFailure::kWrite, error, failure);
  }
  if (::close(fd) != 0) return Fail(temporary, WriteFailure::kWrite, errno, failure);
  return true;
}

bool ReplaceWithTemporary(const std::string& path, WriteFailure& failure) {
  const std::string temporary = TemporaryName(path);
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    return Fail(temporary, WriteFailure::kReplace, errno, failure);
  return true;
}

bool WriteDurably(const std::string& path, const std::string& bytes, WriteFailure& failure) {
  return WriteTemporary(path, bytes, failure) && ReplaceWithTemporary(path, failure);
}

void SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
