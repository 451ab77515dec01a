#pragma once
#include <cstddef>
#include <string>
#include <vector>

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

// A temporary name beside `path` that no other process writing `path` at the same time
// uses: the host's name and the process number.
std::string UniqueTemporaryName(const std::string& path);

// Removes the regular files that UniqueTemporaryName gave `path` in processes of this host
// that have ended (a killed run leaves its temporary behind); those of living processes and
// of other hosts stay.
void RemoveStaleTemporaries(const std::string& path);

// WriteDurably through UniqueTemporaryName, for a file that runs of other output prefixes
// (outside each other's locks) may write at the same moment, such as the compressed copy
// beside a data file that several runs read: each rename is whole, so the file is always
// one run's complete text.
bool WriteDurablyBesideOthers(const std::string& path, const std::string& bytes, WriteFailure& failure);

// Makes the renames in the folder of `path` survive a power loss. A failure here loses
// nothing that the next write would not make again, so it is not reported.
void SyncFolderOf(const std::string& path);

// One file of a set that is replaced as a whole.
struct PendingFile {
  std::string path;
  std::string bytes;
};

// Where the write of a set failed: the step, the file (its temporary for kCreate and kWrite)
// and the errno.
struct SetFailure {
  WriteFailure::Step step = WriteFailure::kCreate;
  std::string path;
  int error = 0;
};

// Replaces every file of `files` and removes every path of `removed` as one step, so that a
// kill at any moment leaves either the old set on disk or a committed new one that
// FinishFileSet completes, never some files of one moment beside others of another.
// Every temporary is written and forced to the device first; the durable write of the
// commit mark `mark` (which names the files) then commits the set; the renames and removals
// follow, and last the mark is removed. Every path lies in the folder of `mark`.
// False with `failure` when a step fails: before the commit the old files stay as they
// were and the temporaries are removed; after it (a failed rename) the mark and the
// temporaries still to rename stay, for FinishFileSet. A mark left by an earlier set is
// completed first, so that this set's temporaries can never be taken for that one's.
bool ReplaceFileSet(const std::string& mark, const std::vector<PendingFile>& files,
    const std::vector<std::string>& removed, SetFailure& failure);

// Completes the set of a commit mark left on disk by a write that was stopped after its
// commit: renames the temporaries still there over their files, removes the removed ones,
// then removes the mark. True when that is done or there is no mark; false with `failure`
// (kReplace, or kWrite for a mark that cannot be read) otherwise, the mark kept.
bool FinishFileSet(const std::string& mark, SetFailure& failure);

// Called, when set, after every rename that ReplaceFileSet makes, with the number made so
// far in this set: the one place where a test can stop a process between two renames.
extern void (*afterFileSetRename)(size_t renamesMade);
