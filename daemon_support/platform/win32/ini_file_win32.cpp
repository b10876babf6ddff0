// read_ini_file() and drop_in_files() of the Windows build: the file read
// with the wide API (UTF-8 paths) and parsed by IniTextReader, which reads
// as the Linux build's libinih does; the drop-ins listed with
// FindFirstFileW.
#include <windows.h>

#include <algorithm>

#include "ini_file.h"
#include "ini_text.h"
#include "win_text.h"

namespace norbeck::daemon {

bool read_ini_file(const std::string& path, bool must_exist, const IniHandler& handler,
                   std::string& error) {
  const std::wstring wide = win::widen(path);
  win::Handle file(::CreateFileW(wide.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD e = ::GetLastError();
    if ((e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) && !must_exist) return true;
    // A directory does not open without FILE_FLAG_BACKUP_SEMANTICS.
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      error = path + ": cannot read: Is a directory";
      return false;
    }
    error = path + ": cannot read: " + win::error_text(e);
    return false;
  }
  IniTextReader reader(path, handler);
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      error = path + ": cannot read: " + win::error_text(::GetLastError());
      return false;
    }
    if (got == 0) break;
    reader.feed(buffer, got);
  }
  return reader.finish(error);
}

std::vector<std::string> drop_in_files(const std::string& path) {
  // As glob("<path>.d/*.conf") on Linux: every name ending in ".conf" (in
  // any case here) that does not start with '.', directories included (they
  // then fail to read), sorted by their bytes.  All names are listed and
  // filtered here, not by the pattern "*.conf", which also matches short
  // (8.3) names.
  const std::string directory = path + ".d\\";
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileExW(win::widen(directory + "*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return {};
  do {
    const std::string name = win::narrow(found.cFileName);
    if (name.size() <= 5 || name[0] == '.') continue;
    std::string end = name.substr(name.size() - 5);
    std::transform(end.begin(), end.end(), end.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (end == ".conf") names.push_back(name);
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  std::sort(names.begin(), names.end());
  std::vector<std::string> files;
  files.reserve(names.size());
  for (const std::string& name : names) files.push_back(directory + name);
  return files;
}

}  // namespace norbeck::daemon
