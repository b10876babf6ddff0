// Small helpers shared by the pages: code tables and formatting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace norbeck_ui {

// The text of `code` in a table of `count` texts, "Undefined" outside it
// (negative codes included).
template <std::size_t N>
std::string CodeText(const char* const (&table)[N], int32_t code) {
  if (code < 0 || static_cast<std::size_t>(code) >= N) return "Undefined";
  return table[code];
}

// printf-style formatting into a string.
std::string Format(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace norbeck_ui
