#pragma once
#include <string>

struct RunSettings;

// Makes the folder that the output prefix names when it is missing and its parent exists,
// before anything is written there. Raises ErrorException naming the folder when neither
// exists or it cannot be made, or when the name is a file.
void PrepareOutputFolder(const std::string& ofprefix);

// What an earlier run of the same prefix left behind, decided before any work starts.
enum class EarlierRun {
  kNone,        // nothing that this run would replace (or "redo" asked to replace it)
  kUnfinished,  // its checkpoint: this run continues it
};

// Raises ErrorException when a finished run, or results of a run that cannot be continued,
// carry the prefix and "redo" is off; with "redo" on nothing is continued and nothing
// refused. Runs with "restart" set are not checked: they write their own ".restartN" files.
EarlierRun CheckEarlierRun(const RunSettings& settings);

// Marks the run of `ofprefix` as finished: a rerun of the same command then refuses to
// replace its results. Raises ErrorException when the mark cannot be written.
void MarkRunFinished(const std::string& ofprefix);

// The mark's file name: "<ofprefix>.finished".
std::string FinishedMarkName(const std::string& ofprefix);
