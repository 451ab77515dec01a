#include "base/Files.h"

#include <cstdio>
#include <fstream>

bool FileExists(const char* path) {
  if (path == nullptr) return false;
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

int FindRestartNumber(const std::string& ofprefix) {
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
  std::ofstream log(name, std::ios::app);
  log << line << '\n';
}

std::string OutputFileName(
    const std::string& ofprefix, const std::string& restartSuffix, const std::string& fixedSuffix) {
  return ofprefix + restartSuffix + fixedSuffix;
}
