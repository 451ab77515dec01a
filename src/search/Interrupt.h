#pragma once
#include <csignal>

// 1 once the user pressed Ctrl-C; the search reads it once per generation. The handler does
// nothing but store 1 here.
extern volatile std::sig_atomic_t interruptRequested;

// Installs the handler, unless the process started with the interrupt ignored (a job started
// in the background by a shell): then the signal stays ignored for the whole run.
void InstallInterruptHandler();
// Back to the default disposition (or to ignoring it, as above).
void RestoreDefaultInterrupt();

// Writes `prompt` and a newline to standard output, then reads one key press from the
// terminal without echo and without waiting for Enter, and restores the terminal's mode.
// Keys pressed before the prompt appeared are discarded. Returns the key, or 0 when standard
// input is not a terminal or cannot be read.
char PromptKey(const char* prompt);
