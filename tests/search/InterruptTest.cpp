// The interrupt prompt, driven through a pseudo-terminal as a user at a console would: Ctrl-C
// during the search, then one key without Enter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "search/Interrupt.h"
#include "support/SearchSupport.h"

namespace {

constexpr const char* kPrompt = "Perform final branch-length optimization and terminate now? (y/n)";
constexpr char kCtrlC = '\x03';
constexpr int kTimeoutMs = 120000;  // generous: sanitizer builds are slow

// The program running on the terminal side of a pseudo-terminal in `dir`.
class TerminalRun {
 public:
  TerminalRun(const std::string& dir, bool ignoreInterrupt) {
    pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      if (ignoreInterrupt) signal(SIGINT, SIG_IGN);
      execl(ORMEL_EXE, "ormel", "-b", "ormel.conf", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (pid > 0 && !finished) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool Started() const { return pid > 0; }
  // Reads until `text` appears after position `from` of the output (true), or the program
  // ends or the time runs out (false). Returns where the text was found through `at`.
  bool WaitFor(const std::string& text, size_t from, size_t* at = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    for (;;) {
      const size_t found = output.find(text, from);
      if (found != std::string::npos) {
        if (at != nullptr) *at = found + text.size();
        return true;
      }
      if (!ReadSome(deadline)) return false;
    }
  }
  void Send(char key) { ASSERT_EQ(write(master, &key, 1), 1); }
  // Reads to the end and returns the exit code (-1 when it did not end in time).
  int Finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (ReadSome(deadline)) {
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    finished = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Output() const { return output; }

 private:
  // False at the end of the output (the terminal closes when the program ends) or timeout.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(master, chunk, sizeof chunk);
    if (got <= 0) return false;
    output.append(chunk, static_cast<size_t>(got));
    return true;
  }

  pid_t pid = -1;
  int master = -1;
  bool finished = false;
  std::string output;
};

// A search that never ends by itself; progress lines every ten generations show that the
// loop (and so the interrupt handler) is running.
SearchDir EndlessSearch() {
  return SearchDir(With(With(kSearchGeneral, "enforcetermconditions", "0"), "saveevery", "10"),
      With(kSearchMaster, "stopgen", "100000000"));
}

// The progress line of generation 20: printed once the handler is in place.
const char* kRunning = "\t20        ";

TEST(InterruptPrompt, AnyKeyButLowerCaseYContinuesAndYEndsWithNotes) {
  const SearchDir dir = EndlessSearch();
  TerminalRun run(dir.Path(), false);
  ASSERT_TRUE(run.Started());
  size_t at = 0;
  ASSERT_TRUE(run.WaitFor(kRunning, 0, &at)) << run.Output();
  for (char key : {'n', 'Y'}) {
    run.Send(kCtrlC);
    ASSERT_TRUE(run.WaitFor(kPrompt, at, &at)) << run.Output();
    const size_t question = at;
    run.Send(key);
    ASSERT_TRUE(run.WaitFor("continuing ...", at, &at)) << key << run.Output();
    // Nothing but the prompt's line end in between: the key was read without echo.
    EXPECT_EQ(run.Output().substr(question, at - question), "\r\ncontinuing ...") << key;
  }
  run.Send(kCtrlC);
  ASSERT_TRUE(run.WaitFor(kPrompt, at, &at)) << run.Output();
  run.Send('y');
  EXPECT_EQ(run.Finish(), 0) << run.Output();
  const std::string& output = run.Output();
  EXPECT_NE(output.find("Performing final model and branch optimization...", at), std::string::npos);
  EXPECT_NE(output.find("NOTE: ***Run was terminated before termination condition was reached!\r\n"
                        "Likelihood scores, topologies and model estimates obtained may not\r\n"
                        "be fully optimal!***",
                at),
      std::string::npos)
      << output;

  const std::string best = dir.Read("out.best.tre");
  EXPECT_NE(best.find("[NOTE: ORMEL Run was terminated before termination condition was "
                      "reached!\nLikelihood scores, topologies and model estimates obtained may "
                      "not be fully optimal!]\ntree best = "),
      std::string::npos)
      << best;
  EXPECT_NE(best.find("[! ****NOTE: ORMEL Run was terminated before termination condition was "
                      "reached!\nLikelihood scores, topologies and model estimates obtained may "
                      "not be fully optimal!****]\n"),
      std::string::npos);
  EXPECT_NE(dir.Read("out.log00.log")
                .find("***NOTE: Run was terminated before termination condition was "
                      "reached!\nLikelihood scores, topologies and model estimates obtained may "
                      "not be fully optimal!***\n"),
      std::string::npos);
  EXPECT_NE(dir.Read("out.treelog00.log")
                .find("[! ***NOTE: ORMEL run was terminated before termination condition was "
                      "reached!\nLikelihood scores, topologies and model estimates obtained may "
                      "not be fully optimal!***]\n  tree final= "),
      std::string::npos);
}

TEST(InterruptPrompt, AnInheritedIgnoreIsKept) {
  const SearchDir dir(kSearchGeneral, With(kSearchMaster, "stopgen", "200"));
  TerminalRun run(dir.Path(), true);
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitFor("Running Genetic Algorithm", 0)) << run.Output();
  run.Send(kCtrlC);
  EXPECT_EQ(run.Finish(), 0) << run.Output();
  EXPECT_EQ(run.Output().find(kPrompt), std::string::npos);
  EXPECT_NE(run.Output().find("finished"), std::string::npos);
}

// Standard input replaced for the duration of a test.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
  ~StdinFrom() {
    dup2(saved, STDIN_FILENO);
    close(saved);
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved;
};

TEST(PromptKey, IsZeroWithoutATerminal) {
  const int devNull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  StdinFrom in(devNull);
  EXPECT_EQ(PromptKey("question"), 0);
  close(devNull);
}

TEST(PromptKey, ReadsOneKeyWithoutEnterAndRestoresTheTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  tcgetattr(slave, &before);
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  {
    StdinFrom in(slave);
    // A line typed before the question: thrown away, so it cannot answer it. The terminal
    // passes it on asynchronously; wait until it is there.
    ASSERT_EQ(write(master, "q\n", 2), 2);
    pollfd typed{slave, POLLIN, 0};
    ASSERT_EQ(poll(&typed, 1, 5000), 1);
    // The answer comes from another process once the question is open.
    const pid_t typist = fork();
    if (typist == 0) {
      usleep(200000);
      if (write(master, "k", 1) != 1) _exit(1);
      _exit(0);
    }
    EXPECT_EQ(PromptKey("question"), 'k');
    waitpid(typist, nullptr, 0);
  }
  termios after{};
  tcgetattr(slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  close(slave);
  close(master);
}

}  // namespace
