// The Windows defaults and value checks of norbeckd's configuration: the
// files under %ProgramData%\Norbeck (the known folder, looked up at run
// time), the service's named pipes, the installer's local group, COM5 and
// the built-in power-off (InitiateShutdownW).
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstring>

#include "platform_defaults.h"
#include "win_text.h"

namespace norbeckd {
namespace {

// %ProgramData% as the system knows it; the environment's ProgramData, then
// the system drive's, only when the known folder cannot be had.
std::string program_data() {
  wchar_t* path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &path)))
    out = norbeck::daemon::win::narrow(path);
  ::CoTaskMemFree(path);
  if (!out.empty()) return out;
  wchar_t buffer[MAX_PATH] = {};
  DWORD n = ::GetEnvironmentVariableW(L"ProgramData", buffer, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return norbeck::daemon::win::narrow(buffer);
  n = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  if (n >= 2 && n < MAX_PATH)
    return norbeck::daemon::win::narrow(std::wstring(buffer, 2)) + "\\ProgramData";
  return "\\ProgramData";
}

bool is_slash(char c) { return c == '\\' || c == '/'; }

// "C:\..." or "C:/...", "\\server\share\..." or "\\?\...".
bool is_absolute(const std::string& v) {
  const bool drive = v.size() >= 3 &&
                     ((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z')) &&
                     v[1] == ':' && is_slash(v[2]);
  const bool unc = v.size() >= 3 && is_slash(v[0]) && is_slash(v[1]) && !is_slash(v[2]);
  return drive || unc;
}

StringType checked(std::string (*check)(const std::string&)) {
  return StringType{[check](const std::string& v, std::string& out) -> std::string {
                      std::string why = check(v);
                      if (why.empty()) out = v;
                      return why;
                    },
                    [](const std::string& v) { return v; }};
}

}  // namespace

const PlatformDefaults& platform_defaults() {
  static const PlatformDefaults defaults = [] {
    const std::string base = program_data() + "\\Norbeck\\";
    return PlatformDefaults{base + "norbeckd.conf",
                            "COM5",
                            "\\\\.\\pipe\\norbeck",
                            "Norbeck Users",
                            base + "hooks.d",
                            base + "history\\history.jsonl",
                            "\\\\.\\pipe\\norbeck-control",
                            "Administrators",
                            "",
                            base + "metrics"};
  }();
  return defaults;
}

StringType device_path_value() {
  return checked([](const std::string& v) -> std::string {
    // COM1 to COM255, or a device's own name (\\.\COM12, \\.\...).
    bool com = v.size() >= 4 && v.size() <= 6 && _strnicmp(v.c_str(), "COM", 3) == 0 && v[3] != '0';
    for (std::size_t i = 3; com && i < v.size(); ++i) com = v[i] >= '0' && v[i] <= '9';
    if (com && std::stoi(v.substr(3)) <= 255) return "";
    if (v.size() > 4 && v.compare(0, 4, "\\\\.\\") == 0) return "";
    return "'" + v + "' is neither a COM port (COM1 to COM255) nor a device name (\\\\.\\NAME)";
  });
}

StringType absolute_path_value() {
  return checked([](const std::string& v) -> std::string {
    return is_absolute(v) ? "" : "'" + v + "' is not an absolute path";
  });
}

StringType endpoint_value() {
  return checked([](const std::string& v) -> std::string {
    constexpr const char* kPrefix = "\\\\.\\pipe\\";
    const std::size_t prefix = std::strlen(kPrefix);
    if (v.size() <= prefix || _strnicmp(v.c_str(), kPrefix, prefix) != 0)
      return "'" + v + "' is not a pipe name (\\\\.\\pipe\\NAME)";
    if (v.size() > 256)
      return "'" + v + "' is longer than 256 characters, the limit of a pipe name";
    return "";
  });
}

StringType group_value() {
  return checked([](const std::string& v) -> std::string {
    // A local group's name: up to 256 characters, none of "/\[]:|<>+=;?,*@,
    // not only dots and spaces.
    bool good = !v.empty() && v.size() <= 256 && v.find_first_not_of(". ") != std::string::npos;
    for (const char c : v)
      good = good && std::strchr("\"/\\[]:|<>+=;?,*@", c) == nullptr && c >= ' ';
    return good ? "" : "'" + v + "' is not a group name";
  });
}

StringType metrics_file_value() {
  return checked([](const std::string& v) -> std::string {
    if (!v.empty() && (!is_absolute(v) || is_slash(v.back())))
      return "'" + v + "' is not an absolute file name (empty: no metrics file)";
    return "";
  });
}

bool builtin_poweroff() { return true; }

}  // namespace norbeckd
