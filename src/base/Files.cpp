/*
 * Builds the names of output files and diagnostic logs, and appends to those logs without ever
 * ending the run. A restart probes the disk for a free number, which reaches the output names
 * through the suffix given to OutputFileName.
 */
#include "base/Files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "base/MessageLog.h"

bool FileExists(const char* path) {
  if (path == nullptr) return false;
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

int FindRestartNumber(const std::string& ofprefix) {
  // Counting stops at the first gap: with restart1 and restart3 on disk the result is 2.
  int number = 1;
  while (FileExists(ofprefix + ".restart" + std::to_string(number) + ".best.tre")) ++number;
  return number;
}

std::string RestartSuffix(const std::string& ofprefix, bool restart) {
  return restart ? ".restart" + std::to_string(FindRestartNumber(ofprefix)) : std::string();
}

std::string RescaleLogName() { return "rescale.log"; }

std::string TreeStringLogName() { return "treestring.log"; }

void AppendDiagnosticLine(const std::string& name, const std::string& line) {
  // Cleared so that the warning below cannot report an errno left by an earlier, unrelated call.
  errno = 0;
  std::ofstream log(name, std::ios::app);
  if (log) log << line << '\n' << std::flush;
  if (log) return;
  // Said once per log: a working folder that refuses it would otherwise repeat the warning
  // at every rescaling step.
  static std::set<std::string> warned;
  if (!warned.insert(name).second) return;
  MessageLog::Print("Could not write diagnostic log %s: %s; the run goes on without it.",
      name.c_str(), errno != 0 ? std::strerror(errno) : "the stream failed");
}

std::string OutputFileName(
    const std::string& ofprefix, const std::string& restartSuffix, const std::string& fixedSuffix) {
  return ofprefix + restartSuffix + fixedSuffix;
}
