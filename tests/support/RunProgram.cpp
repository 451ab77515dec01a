/*
 * Runs the program under test as a separate process and collects what it leaves behind. One path
 * goes through a shell and a pipe, one forks and calls the program's entry function in the child,
 * and one forks and executes the binary for tests that poll it and then kill it. Both forked forms
 * change directory before redirecting output, because the console file is opened by a relative
 * name.
 */
#include "support/RunProgram.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/DurableWrite.h"
#include "run/RunSequence.h"

int RunOrmel(const std::string& directory, const std::string& arguments, std::string& output) {
  // The quotes keep a directory with spaces in one piece, while `arguments` stays unquoted so that
  // the shell splits it into words.
  const std::string command =
      "cd '" + directory + "' && '" ORMEL_EXE "' " + arguments + " </dev/null 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  output.clear();
  std::array<char, 4096> chunk;
  size_t got;
  while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), got);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ormel-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer, and `pattern`
  // holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

ScratchDir::~ScratchDir() {
  // The overload taking an error code reports a failed removal there, so the destructor does not
  // throw.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void ScratchDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream out(File(name), std::ios::binary);
  out << content;
}

std::string ScratchDir::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {
// The rename hook is a plain function that gets only a count, so the test's predicate reaches it
// through this variable, set in the child alone.
bool (*stopChildHere)(size_t) = nullptr;

// In a forked child in its run's folder: output to "console.txt" there, input from /dev/null.
void RedirectChildInAndOut() {
  const int out = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int in = open("/dev/null", O_RDONLY);
  if (out < 0 || in < 0) _exit(126);
  dup2(out, STDOUT_FILENO);
  dup2(out, STDERR_FILENO);
  dup2(in, STDIN_FILENO);
}

void StopBetweenRenames(size_t renamesMade) {
  // _exit runs no destructors or exit handlers and flushes no stdio buffers, so the files stay as
  // the last rename left them.
  if (stopChildHere(renamesMade)) _exit(kStoppedBetweenRenames);
}
}  // namespace

int RunStoppedBetweenRenames(
    const std::string& directory, const std::string& settings, bool (*stopHere)(size_t renamesMade)) {
  // Text still buffered at the fork would be copied into the child and written a second time by
  // its own flush.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(directory.c_str()) != 0) _exit(126);
    RedirectChildInAndOut();
    stopChildHere = stopHere;
    afterFileSetRename = StopBetweenRenames;
    const char* argv[] = {"ormel", "-b", "-T", "1", settings.c_str(), nullptr};
    const int code = RunProgram(5, argv);
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t StartInBackground(const ScratchDir& dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.Path().c_str()) != 0) _exit(126);
    RedirectChildInAndOut();
    execl(ORMEL_EXE, "ormel", "-b", "ormel.conf", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

bool WaitWhileRunning(pid_t pid, const std::function<bool()>& ready, std::chrono::microseconds poll,
    std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (!ready()) {
    // This call has reaped the child, so after false the pid must not be passed to KillAndReap.
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

bool KillAndReap(pid_t pid) {
  int status = 0;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  // A program that exited by itself before the signal came gives false, since its status then
  // records a normal exit.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int CheckpointField(const std::string& text, int index) {
  const std::string line = text.substr(0, text.find('\n'));
  size_t at = 0;
  // For "3\t120\t7" and index 1, `at` moves from 0 to 2, and atoi reads 120 and stops at the next
  // tab.
  for (int k = 0; k < index; ++k) {
    at = line.find('\t', at);
    if (at == std::string::npos) return -1;
    ++at;
  }
  return line.empty() ? -1 : std::atoi(line.c_str() + at);
}
