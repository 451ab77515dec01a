#include "run/OutputLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ErrorException.h"

namespace {
// Each attempt that fails this way means another run removed the file at that very moment.
constexpr int kAttempts = 100;
}  // namespace

OutputLock::OutputLock(const std::string& lockPath) : path(lockPath) {
  // The file may be unlinked by the run that held it between our open and our lock; the lock
  // then guards a file nobody else can see, so it is taken again on the file the name shows.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
      throw ErrorException("Could not create lock file %s: %s", path.c_str(), std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int reason = errno;
      ::close(fd);
      fd = -1;
      if (reason == EWOULDBLOCK)
        throw ErrorException(
            "Another run is using the output prefix of this one: it holds the lock on %s.\nWait "
            "until it has finished, or give this run another ofprefix. (The lock ends with the "
            "run that holds it; a file %s left by a run that was killed holds no lock and "
            "may be removed.)",
            path.c_str(), path.c_str());
      throw ErrorException("Could not lock file %s: %s", path.c_str(), std::strerror(reason));
    }
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return;
    ::close(fd);
    fd = -1;
  }
  throw ErrorException("Could not lock file %s: it is removed and made again by another process",
      path.c_str());
}

OutputLock::~OutputLock() {
  if (fd < 0) return;
  // Removed while still locked, so no other run can take over a name that is about to vanish.
  ::unlink(path.c_str());
  ::close(fd);
}
