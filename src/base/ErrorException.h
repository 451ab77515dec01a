#pragma once
#include <exception>
#include <string>

// The one exception for failures that end a run. It carries the complete message a user
// reads (printf-formatted, whole however long); only the entry point catches it.
class ErrorException : public std::exception {
 public:
  explicit ErrorException(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const char* what() const noexcept override { return message.c_str(); }
  const char* Message() const noexcept { return message.c_str(); }

 private:
  std::string message;
};
