// The text of a Windows error code for norbeckctl's messages (platform/win32
// only): "The system cannot find the file specified (error 2)".
#pragma once

#include <windows.h>

#include <string>

namespace norbeck::cli {

inline std::string win32_error_text(DWORD error) {
  char buf[512] = {};
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, buf, sizeof buf, nullptr);
  while (n > 0 &&
         (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.')) {
    buf[--n] = '\0';
  }
  const std::string code = "error " + std::to_string(error);
  return n == 0 ? code : std::string(buf, n) + " (" + code + ")";
}

}  // namespace norbeck::cli
