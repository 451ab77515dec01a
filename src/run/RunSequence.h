#pragma once

// Exit codes of the program: an orderly ending, a failure that ended the run, and a
// command line the program does not understand.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// One whole run: command line, settings, seed, screen log, banner, data, population and the
// kind of run the settings ask for, then the final pause. Returns the process exit code.
int RunProgram(int argc, const char* const* argv);
