/*
 * Formats in two passes: a short text comes straight from a stack buffer, a longer one is written
 * again into a string of the measured length.
 */
#include "base/Format.h"

#include <cstdio>

std::string FormatList(const char* format, va_list arguments) {
  // The first vsnprintf uses up `arguments`, so the second pass needs its own copy.
  va_list again;
  va_copy(again, arguments);
  char small[256];
  const int length = std::vsnprintf(small, sizeof small, format, arguments);
  std::string text;
  if (length < 0) {
    text = format;  // a format the library refuses: its words are still the best message
  } else if (static_cast<size_t>(length) < sizeof small) {
    // The length excludes the terminating null: 255 characters still fit here, 256 take the second
    // pass.
    text.assign(small, static_cast<size_t>(length));
  } else {
    text.resize(static_cast<size_t>(length));
    std::vsnprintf(&text[0], text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

std::string Format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = FormatList(format, arguments);
  va_end(arguments);
  return text;
}
