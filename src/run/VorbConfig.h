#pragma once
#include <string>
#include <utility>
#include <vector>

#include "search/RunSettings.h"

// Where the settings of a run come from: an optional settings file, then the command line's
// keys in the order given (a later one wins, and every one wins over the file).
struct SettingsSources {
  std::string settingsPath;  // empty: no settings file
  std::vector<std::pair<std::string, std::string>> overrides;
};

// The settings of a run: filled once from the settings file and the command line, then only
// read.
struct VorbConfig : RunSettings {
  struct General {
    // ReadSettings with the file at `path` and nothing from the command line. Returns 0.
    static int Read(VorbConfig& config, const std::string& path);
  };

  // Every key is optional. Without a settings file every default is the shipped example's
  // (examples/ormel.conf) and checkpoints are written, so that rerunning the command resumes;
  // with one, keys every file once had to give default to the example's values and the
  // others keep their RunSettings default. `ofprefix` defaults to `datafname`. Raises
  // ErrorException for a file that cannot be read, an unknown section or key (naming the
  // nearest known key), a key in the wrong section, a value of the wrong form or out of
  // range, and a run without data; only the first problem is reported.
  static void ReadSettings(VorbConfig& config, const SettingsSources& sources);

  // Rejects values that the run cannot use (checked after reading, in key order).
  void CheckValues() const;
};
