#pragma once
#include <fstream>
#include <string>

// A progress log written while the run goes on. The text goes through the stream as usual;
// Flush and Close check that it reached the file, so a log the disk cannot take ends the run
// with the file's name instead of losing its lines while the run reports success.
class LogFile : public std::ofstream {
 public:
  // Creates or replaces the file. Open raises ErrorException naming the file and the reason
  // when it cannot be created; TryOpen returns false instead, for a caller with its own message.
  void Open(const std::string& path);
  bool TryOpen(const std::string& path);
  // Raise ErrorException naming the file when any text written so far did not reach it.
  void Flush();
  void Close();
  const std::string& Name() const { return name; }

 private:
  void Check(const char* step);
  std::string name;
};
