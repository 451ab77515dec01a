#pragma once
#include <string>

// Writing a file so that neither a crash, a kill nor a full disk ever leaves a truncated file
// under its name: the bytes go to a temporary beside it (on the same file system, so that
// the rename is atomic), are forced to the device, and only then is the temporary renamed
// over the old file. A failed step removes the temporary and leaves the old file as it was.

// The step at which a durable write failed, and the errno it gave.
struct WriteFailure {
  enum Step { kCreate, kWrite, kReplace };
  Step step = kCreate;
  int error = 0;
};

// The temporary a durable write of `path` goes through: `path` + ".tmp".
std::string TemporaryName(const std::string& path);

// Writes `bytes` to TemporaryName(path) and forces them to the device; false (the temporary
// removed) when it cannot be created (kCreate) or written, synced or closed (kWrite).
bool WriteTemporary(const std::string& path, const std::string& bytes, WriteFailure& failure);

// Renames the temporary that WriteTemporary made over `path`; false (kReplace, the temporary
// removed) when the rename fails.
bool ReplaceWithTemporary(const std::string& path, WriteFailure& failure);

// WriteTemporary, then ReplaceWithTemporary: the whole durable write of one file.
bool WriteDurably(const std::string& path, const std::string& bytes, WriteFailure& failure);

// Makes the renames in the folder of `path` survive a power loss. A failure here loses
// nothing that the next write would not make again, so it is not reported.
void SyncFolderOf(const std::string& path);
