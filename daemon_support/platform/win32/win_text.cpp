/*
 * Converts text between the portable code's UTF-8 and the UTF-16 of Win32 calls, and renders Win32
 * error codes as one-line messages. Each conversion first measures the output, then fills a buffer
 * of exactly that size.
 */
#include "win_text.h"

#include <climits>

namespace norbeck::daemon::win {

std::wstring widen(const std::string& utf8) {
  // The conversion calls take an int count, so input longer than INT_MAX gives an empty string,
  // just as empty input does.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string narrow(const wchar_t* wide) {
  return wide == nullptr ? "" : narrow(std::wstring(wide));
}

std::string error_text(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = narrow(std::wstring(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  // When the system has no text for the code, the result reads "Win32 error (error N)".
  if (text.empty()) text = "Win32 error";
  return text + " (error " + std::to_string(error) + ")";
}

}  // namespace norbeck::daemon::win
