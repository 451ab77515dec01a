#include "search/Interrupt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

volatile std::sig_atomic_t interruptRequested = 0;

namespace {

// Decided at the first installation: a process that inherited "ignore" keeps it.
enum class Inherited { kUnknown, kIgnored, kHandled };
Inherited inherited = Inherited::kUnknown;

extern "C" void OnInterrupt(int) { interruptRequested = 1; }

bool InterruptIgnoredAtStart() {
  if (inherited == Inherited::kUnknown) {
    struct sigaction current {};
    sigaction(SIGINT, nullptr, &current);
    inherited = current.sa_handler == SIG_IGN ? Inherited::kIgnored : Inherited::kHandled;
  }
  return inherited == Inherited::kIgnored;
}

void SetDisposition(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART a console write that the signal interrupts fails with EINTR, the
  // console stream goes bad, and every later message (the prompt included) is lost.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

void InstallInterruptHandler() {
  if (!InterruptIgnoredAtStart()) SetDisposition(OnInterrupt);
}

void RestoreDefaultInterrupt() {
  if (!InterruptIgnoredAtStart()) SetDisposition(SIG_DFL);
}

char PromptKey(const char* prompt) {
  struct termios saved {};
  const bool terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    struct termios oneKey = saved;
    oneKey.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    oneKey.c_cc[VMIN] = 1;
    oneKey.c_cc[VTIME] = 0;
    // The mode changes before the prompt appears, so a key typed in answer to it is never
    // thrown away with the keys typed during the search.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &oneKey);
  }
  std::cout << prompt << std::endl;
  if (!terminal) return 0;
  char key = 0;
  ssize_t got;
  do {
    got = read(STDIN_FILENO, &key, 1);
  } while (got < 0 && errno == EINTR);  // another Ctrl-C while the question is open
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return got == 1 ? key : 0;
}
