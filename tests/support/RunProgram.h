#pragma once
#include <string>

// Runs the ormel executable in `directory` with `arguments` (a shell word list), standard
// input from /dev/null; returns the exit code and fills `output` with stdout and stderr.
int RunOrmel(const std::string& directory, const std::string& arguments, std::string& output);

// A fresh empty directory under the system's temporary folder, removed by the destructor.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path; }
  std::string File(const std::string& name) const { return path + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path;
};
