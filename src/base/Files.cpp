#include "base/Files.h"

#include <cstdio>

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

std::string OutputFileName(
    const std::string& ofprefix, const std::string& restartSuffix, const std::string& fixedSuffix) {
  return ofprefix + restartSuffix + fixedSuffix;
}
