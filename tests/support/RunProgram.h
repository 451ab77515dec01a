#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

// Runs the ormel executable in `directory` with `arguments` (a shell word list), standard
// input from /dev/null; returns the exit code and fills `output` with stdout and stderr.
int RunOrmel(const std::string& directory, const std::string& arguments, std::string& output);

// The exit code of a child of RunStoppedBetweenRenames that stopped where it was told to.
constexpr int kStoppedBetweenRenames = 86;

// Runs the program inside a forked child ("ormel -b -T 1 SETTINGS") in `directory`, its
// output in "console.txt" there. After every rename of a file set it replaces
// (ReplaceFileSet) the child asks `stopHere` with the number of renames made in that set
// (its working directory is `directory`), and on true ends itself at once, as a kill at that
// moment would: the one moment a kill from outside almost never hits. Returns its exit code.
int RunStoppedBetweenRenames(
    const std::string& directory, const std::string& settings, bool (*stopHere)(size_t renamesMade));

// A fresh empty directory under the system's temporary folder, removed by the destructor.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path; }
  std::string File(const std::string& name) const { return path + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path;
};

// Runs for the kill-and-restart tests.

// The program started in the background in `dir` ("-b ormel.conf", standard input from
// /dev/null), its output in "console.txt" there. Returns the child's pid, or -1.
pid_t StartInBackground(const ScratchDir& dir);

// Waits until `ready` holds while the program `pid` still runs, asking every `poll`. False when
// the program ended first (it is reaped then); true when ready or after `limit`, so that the
// caller kills it either way.
bool WaitWhileRunning(pid_t pid, const std::function<bool()>& ready,
    std::chrono::microseconds poll = std::chrono::microseconds(200),
    std::chrono::seconds limit = std::chrono::seconds(600));

// Kills the program with SIGKILL and reaps it; true when that signal ended it.
bool KillAndReap(pid_t pid);

// Whole number `index` (from 0) of the first line of a checkpoint file's text, tab-separated:
// the replicate of ".reps.check" and ".boot.check", the generation of ".pop.check"; -1 while
// the file is missing or the line is shorter.
int CheckpointField(const std::string& text, int index);
