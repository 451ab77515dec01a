#pragma once

struct FailureCode;
class Ranks;

// Exit codes of the program: an orderly ending, a failure that ended the run, and a
// command line the program does not understand.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// One whole run: command line, settings, seed, screen log, banner, data, population and the
// kind of run the settings ask for, then the final pause. Returns the process exit code.
// With `ranks` of more than one process, the search replicates are spread over them.
int RunProgram(int argc, const char* const* argv, Ranks* ranks = nullptr);

// Tells the user, through the MessageLog, why a failure code that reached the entry point
// ended the run: "not able to allocate enough memory!!!" when the arrays could not be
// allocated, an ERROR frame naming the cause for every other code.
void ReportFailure(const FailureCode& failure);
