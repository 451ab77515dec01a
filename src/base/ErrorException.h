#pragma once
#include <exception>

// The one exception for failures that end a run. It carries the complete message a user
// reads (printf-formatted, cut at 399 characters); only the entry point catches it.
class ErrorException : public std::exception {
 public:
  explicit ErrorException(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const char* what() const noexcept override { return message; }
  const char* Message() const noexcept { return message; }

  static constexpr int kCapacity = 400;  // 399 characters plus the terminator

 private:
  char message[kCapacity];
};
