/*
 * Formats printf-style arguments into a std::string. It tries a 128-byte stack buffer first; when
 * the result is longer, it formats again from a va_list copy into a heap buffer of exactly the
 * needed size plus the terminator. A formatting error gives an empty string.
 */
#include "code_text.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace norbeck_ui {

std::string Format(const char* format, ...) {
  char small[128];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string result;
  if (needed < 0) {
    result.clear();
  } else if (static_cast<std::size_t>(needed) < sizeof small) {
    result.assign(small, static_cast<std::size_t>(needed));
  } else {
    std::vector<char> big(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(big.data(), big.size(), format, copy);
    result.assign(big.data(), static_cast<std::size_t>(needed));
  }
  va_end(copy);
  return result;
}

}  // namespace norbeck_ui
