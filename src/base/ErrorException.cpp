#include "base/ErrorException.h"

#include <cstdarg>
#include <cstdio>

ErrorException::ErrorException(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, kCapacity, format, args);
  va_end(args);
}
