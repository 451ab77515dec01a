#include "run/ScratchFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/ErrorException.h"

namespace {

constexpr const char* kStem = "ormel-rank-";
// What mkdtemp puts after the process number: a dash and six characters.
constexpr size_t kUniqueTail = 7;

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  // A name with a slash could not be a file name.
  std::string host(name);
  for (char& c : host)
    if (c == '/') c = '_';
  return host;
}

// Whether a process of that number exists: kill with no signal asks only that. A process of
// another user answers EPERM, and counts as existing.
bool ProcessExists(long pid) {
  if (pid <= 0) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

std::string MakeScratchFolder(const std::string& parent) {
  std::string pattern = (std::filesystem::path(parent) /
                         (kStem + HostName() + "-" + std::to_string(::getpid()) + "-XXXXXX"))
                            .string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw ErrorException("A scratch folder for this rank cannot be created in %s.", parent.c_str());
  return pattern;
}

int RemoveAbandonedScratch(const std::string& parent) {
  namespace fs = std::filesystem;
  const std::string start = kStem + HostName() + "-";
  int removed = 0;
  std::error_code error;
  for (fs::directory_iterator it(parent, error), last; !error && it != last; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= start.size() + kUniqueTail || name.compare(0, start.size(), start) != 0)
      continue;
    const std::string digits = name.substr(start.size(), name.size() - start.size() - kUniqueTail);
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos ||
        name[name.size() - kUniqueTail] != '-')
      continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid())
      continue;
    if (ProcessExists(std::atol(digits.c_str()))) continue;
    std::error_code ignored;
    if (fs::remove_all(it->path(), ignored) != static_cast<std::uintmax_t>(-1) && !ignored)
      ++removed;
  }
  return removed;
}
