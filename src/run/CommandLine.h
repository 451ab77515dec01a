#pragma once
#include <string>

#include "run/SupportSummary.h"
#include "run/VorbConfig.h"

// What the command line asks for.
struct CommandLine {
  enum class Action {
    kRun,            // a run with the settings below
    kHelp,           // -h, --help: the usage summary
    kVersion,        // --version
    kPrintSettings,  // --print-settings: the settings in force as a settings file
    kUsage,          // nothing to run (no settings file, no alignment): the usage summary
  };
  Action action = Action::kRun;
  bool batch = false;  // no pause for Enter at the end
  SettingsSources sources;
  // The summary mode (--support, --trees, ...): a run of its own, without settings or data.
  SupportSummaryRequest summary;
};

// Reads the arguments after the program name. Returns false, after printing why through the
// MessageLog, for an option the program does not know or one without its value; the caller
// then ends with the usage exit code. "ormel.conf" in the working directory is the settings
// file when none is named and no alignment is given.
bool ParseCommandLine(int argc, const char* const* argv, CommandLine& line);

// The usage summary that -h, --help and a command line with nothing to run print.
std::string UsageText();
// The version, the compiler and the likelihood kernels this build uses on this machine.
std::string VersionText();
