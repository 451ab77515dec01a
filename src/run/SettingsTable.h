#pragma once
#include <string>
#include <variant>
#include <vector>

#include "search/RunSettings.h"

// Every key a settings file or the command line may set: its section, its field of
// RunSettings and where its default comes from. The one list from which settings are read,
// checked for typos and written back out.
struct SettingField {
  const char* key;
  const char* section;  // "general" or "master"
  std::variant<int*, double*, bool*, std::string*> field;
  // Keys every settings file had to give before all became optional: when a file leaves one
  // out, it takes the shipped example's value. The others keep RunSettings' own default, so
  // an older file that omitted them runs exactly as it did.
  bool exampleDefault;
};

// The keys in the order they are read and printed, general first.
std::vector<SettingField> SettingFields(RunSettings& settings);

// The known key nearest to `key` (by edit distance, ignoring case), or "" when none is
// close enough to be a plausible typo.
std::string NearestSettingKey(const std::string& key);
// True for a key of either section.
bool IsSettingKey(const std::string& key);

// Converts `text` into the field's type and stores it. Whole numbers and numbers must be
// nothing but the number (surrounding blanks aside); switches are true/false/yes/no/1/0 in any
// case. Raises ErrorException "<key> = <text> is not ..." otherwise; `where` ends the message
// (e.g. " (line 12 of run.conf)"), and may be empty.
void SetSettingValue(const SettingField& field, const std::string& text, const std::string& where);

// The value as a settings file writes it: numbers with 17 significant digits only where
// fewer would change them, switches as 1 or 0.
std::string SettingValueText(const SettingField& field);

// A complete settings file with every key and its value in `settings`, which read back
// gives the same record.
std::string SettingsFileText(const RunSettings& settings);
