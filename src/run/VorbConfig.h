#pragma once
#include <string>

#include "search/RunSettings.h"

// The settings of a run as the settings file gives them: VorbConfig::General::Read fills the
// record once, then it is only read.
struct VorbConfig : RunSettings {
  struct General {
    // Loads the settings file and reads every key in file-table order, general first.
    // Returns 0; every problem (missing file, section or required key, a missing pair,
    // a value no run can use) raises ErrorException, so only the first is reported.
    static int Read(VorbConfig& config, const std::string& path);
  };

  // Rejects values that the run cannot use (checked after reading, in key order).
  void CheckValues() const;
};
