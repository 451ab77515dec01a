#pragma once
#include <cstdarg>
#include <string>

// printf-style formatting into a string of whatever length the text needs: a message that
// names a long path must still reach its reason.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatList(const char* format, va_list arguments);
