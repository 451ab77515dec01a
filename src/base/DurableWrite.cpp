#include "base/DurableWrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace {

// Records the failure and removes what was written so far; errno is kept for the caller.
bool Fail(const std::string& temporary, WriteFailure::Step step, int error, WriteFailure& failure) {
  ::unlink(temporary.c_str());
  failure.step = step;
  failure.error = error;
  errno = error;
  return false;
}

// The first line of a commit mark; the lines after it are "replace\tNAME" or "remove\tNAME",
// NAME without its folder, which is the mark's.
constexpr const char* kMarkHeader = "file set";

std::string FolderPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string NamePart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A set's files in mark order: true for one to replace, false for one to remove.
using SetEntries = std::vector<std::pair<bool, std::string>>;

// The renames and removals of a committed set, then the mark's removal. A temporary that is
// gone was renamed before a stop; nothing else removes one while its mark exists.
bool CompleteSet(const std::string& mark, const SetEntries& entries, bool fromCommit,
    SetFailure& failure) {
  size_t renamed = 0;
  for (const auto& [replace, path] : entries) {
    if (!replace) continue;
    const std::string temporary = TemporaryName(path);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
      if (errno == ENOENT) continue;
      failure = {WriteFailure::kReplace, path, errno};
      return false;
    }
    ++renamed;
    if (fromCommit && afterFileSetRename != nullptr) afterFileSetRename(renamed);
  }
  for (const auto& [replace, path] : entries)
    if (!replace) ::unlink(path.c_str());
  // The renames reach the device before the mark goes: a removal of the mark that outlived
  // a lost rename after a power failure would leave half a set and nothing to complete it.
  SyncFolderOf(mark);
  ::unlink(mark.c_str());
  // And the mark's removal before the next set's temporaries are written, which a mark
  // that came back after a power loss would otherwise complete half-written.
  SyncFolderOf(mark);
  return true;
}

}  // namespace

void (*afterFileSetRename)(size_t renamesMade) = nullptr;

std::string TemporaryName(const std::string& path) { return path + ".tmp"; }

namespace {

bool WriteFileAndSync(const std::string& temporary, const std::string& bytes, WriteFailure& failure) {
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

bool RenameOver(const std::string& temporary, const std::string& path, WriteFailure& failure) {
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    return Fail(temporary, WriteFailure::kReplace, errno, failure);
  return true;
}

}  // namespace

bool WriteTemporary(const std::string& path, const std::string& bytes, WriteFailure& failure) {
  return WriteFileAndSync(TemporaryName(path), bytes, failure);
}

bool ReplaceWithTemporary(const std::string& path, WriteFailure& failure) {
  return RenameOver(TemporaryName(path), path, failure);
}

bool WriteDurably(const std::string& path, const std::string& bytes, WriteFailure& failure) {
  return WriteTemporary(path, bytes, failure) && ReplaceWithTemporary(path, failure);
}

namespace {

std::string HostName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return host;
}

}  // namespace

std::string UniqueTemporaryName(const std::string& path) {
  return path + "." + HostName() + "." + std::to_string(::getpid()) + ".tmp";
}

void RemoveStaleTemporaries(const std::string& path) {
  const std::string folder = FolderPart(path);
  const std::string start = path.substr(folder.size()) + "." + HostName() + ".";
  const std::string end = ".tmp";
  DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() <= start.size() + end.size() || name.compare(0, start.size(), start) != 0 ||
        name.compare(name.size() - end.size(), end.size(), end) != 0)
      continue;
    const std::string digits = name.substr(start.size(), name.size() - start.size() - end.size());
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(digits);
    // Only a process of this host that no longer exists is known to have left the file; a
    // living one (or a reused number) may still be writing it, and of another host nothing
    // can be told.
    if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
      continue;
    struct stat info;
    const std::string full = folder + name;
    if (::lstat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(full.c_str());
  }
  ::closedir(listing);
}

bool WriteDurablyBesideOthers(
    const std::string& path, const std::string& bytes, WriteFailure& failure) {
  RemoveStaleTemporaries(path);
  const std::string temporary = UniqueTemporaryName(path);
  return WriteFileAndSync(temporary, bytes, failure) && RenameOver(temporary, path, failure);
}

void SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool ReplaceFileSet(const std::string& mark, const std::vector<PendingFile>& files,
    const std::vector<std::string>& removed, SetFailure& failure) {
  if (!FinishFileSet(mark, failure)) return false;
  SetEntries entries;
  std::string text = std::string(kMarkHeader) + "\n";
  for (const PendingFile& file : files) {
    entries.emplace_back(true, file.path);
    text += "replace\t" + NamePart(file.path) + "\n";
  }
  for (const std::string& path : removed) {
    entries.emplace_back(false, path);
    text += "remove\t" + NamePart(path) + "\n";
  }
  const auto dropTemporaries = [&files](size_t count) {
    for (size_t k = 0; k < count; ++k) ::unlink(TemporaryName(files[k].path).c_str());
  };
  WriteFailure one;
  for (size_t k = 0; k < files.size(); ++k) {
    if (WriteTemporary(files[k].path, files[k].bytes, one)) continue;
    dropTemporaries(k);
    failure = {one.step, TemporaryName(files[k].path), one.error};
    return false;
  }
  // The temporaries' names reach the device before the mark that sends a restart to them.
  SyncFolderOf(mark);
  if (!WriteDurably(mark, text, one)) {
    dropTemporaries(files.size());
    failure = {one.step, one.step == WriteFailure::kReplace ? mark : TemporaryName(mark), one.error};
    return false;
  }
  SyncFolderOf(mark);
  return CompleteSet(mark, entries, true, failure);
}

bool FinishFileSet(const std::string& mark, SetFailure& failure) {
  std::ifstream in(mark, std::ios::binary);
  if (!in) return true;
  const std::string folder = FolderPart(mark);
  SetEntries entries;
  std::string line;
  bool header = false;
  while (std::getline(in, line)) {
    if (!header) {
      header = line == kMarkHeader;
      if (!header) break;
      continue;
    }
    const size_t tab = line.find('\t');
    const std::string kind = line.substr(0, tab == std::string::npos ? 0 : tab);
    const std::string name = tab == std::string::npos ? "" : line.substr(tab + 1);
    if ((kind != "replace" && kind != "remove") || name.empty() ||
        name.find('/') != std::string::npos) {
      header = false;
      break;
    }
    entries.emplace_back(kind == "replace", folder + name);
  }
  if (!header || in.bad()) {
    failure = {WriteFailure::kWrite, mark, EINVAL};
    return false;
  }
  return CompleteSet(mark, entries, false, failure);
}
