// Small helpers shared by the pages: code tables and formatting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace norbeck_ui {

// The text of `code` in a table of texts (an array or a vector), "Undefined"
// outside it (negative codes included).
template <typename Table>
std::string CodeText(const Table& table, int32_t code) {
  if (code < 0 || static_cast<std::size_t>(code) >= std::size(table)) return "Undefined";
  return table[static_cast<std::size_t>(code)];
}

// printf-style formatting into a string.
std::string Format(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace norbeck_ui
