#pragma once
#include <string>

// True exactly when the file can be opened for reading (it is closed again at once).
bool FileExists(const char* path);
inline bool FileExists(const std::string& path) { return FileExists(path.c_str()); }

// The smallest N >= 1 for which "<ofprefix>.restartN.best.tre" does not exist yet.
int FindRestartNumber(const std::string& ofprefix);

// ".restartN" for a restarted run (N from FindRestartNumber), empty otherwise.
std::string RestartSuffix(const std::string& ofprefix, bool restart);

// Every output file is named here: ofprefix, the restart suffix (may be empty), then the
// fixed suffix of that file, e.g. OutputFileName("run", ".restart2", ".best.tre").
std::string OutputFileName(
    const std::string& ofprefix, const std::string& restartSuffix, const std::string& fixedSuffix);

// The diagnostic logs, in the working directory whatever the output prefix, appended to by
// every run: each lowering of the rescaling threshold, and the unreadable rest of a tree
// description.
std::string RescaleLogName();
std::string TreeStringLogName();
// Appends `line` and a line end to the diagnostic log `name`; a log that cannot be opened or
// written loses the line with a warning (once per log), and the run goes on.
void AppendDiagnosticLine(const std::string& name, const std::string& line);
