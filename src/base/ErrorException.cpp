/*
 * Formats the printf-style arguments into the message once, when the exception is constructed.
 */
#include "base/ErrorException.h"

#include <cstdarg>

#include "base/Format.h"

ErrorException::ErrorException(const char* format, ...) {
  va_list args;
  va_start(args, format);
  message = FormatList(format, args);
  va_end(args);
}
