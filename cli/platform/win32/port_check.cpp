// Which line Connect() uses and why it failed, on Windows: COM ports
// (CreateFile's error says whether the port is missing, held by another
// program or refused) and norbeckd's named pipe (whether it exists).
#include "port_check.h"

#include <windows.h>

#include <cctype>
#include <string>

#include "win32_error.h"

namespace norbeck::cli {
namespace {

// The variable as the library reads it (GetEnvironmentVariableA); empty
// when unset or longer than a path may be.
std::string env(const char* name) {
  char buf[1024];
  const DWORD n = ::GetEnvironmentVariableA(name, buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

bool starts_with_nocase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// A name of the pipe namespace: \\.\pipe\NAME.
bool is_pipe_name(const std::string& path) { return starts_with_nocase(path, R"(\\.\pipe\)"); }

// The device name CreateFile opens: "\\.\COM5" for "COM5" (COM10 and up
// exist only under that name), the name itself when it has a prefix.
std::string device_name(const std::string& path) {
  if (starts_with_nocase(path, R"(\\)")) return path;
  return R"(\\.\)" + path;
}

// Whether the pipe exists: WaitNamedPipe connects to nothing (unlike
// CreateFile, which would take an instance from the service).  A pipe
// whose instances are all busy exists too.
bool pipe_exists(const std::string& path, DWORD* err) {
  if (::WaitNamedPipeA(path.c_str(), 1) != 0) {
    *err = 0;
    return true;
  }
  *err = ::GetLastError();
  return *err == ERROR_SEM_TIMEOUT || *err == ERROR_PIPE_BUSY;
}

// The port opened as the library opens it; INVALID_HANDLE_VALUE with *err.
HANDLE open_port(const std::string& path, DWORD* err) {
  const HANDLE h = ::CreateFileA(device_name(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  *err = h == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  return h;
}

Failure serial_failure(const Route& route) {
  const std::string& path = route.path;
  std::string hint;
  if (route.rule == Route::Rule::kDefault) {
    hint = " (the default port; ";
    hint +=
        route.socket_problem.empty() ? std::string("no norbeckd answers") : route.socket_problem;
    hint += ")";
  }
  DWORD err = 0;
  const HANDLE h = open_port(path, &err);
  if (h == INVALID_HANDLE_VALUE) {
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_BAD_PATHNAME ||
        err == ERROR_INVALID_NAME) {
      return {kExitNoDevice, path + " does not exist" + hint + "; set --port or NORBECK_PORT"};
    }
    // A COM port is open in one program at a time: Windows answers any
    // other with "access denied" (or a sharing violation).
    if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) {
      return {kExitBusy, path + " is in use by another program (" + win32_error_text(err) +
                             "; Windows does not say which); stop it, or run norbeckd to share "
                             "the port"};
    }
    return {kExitNoDevice, "cannot open " + path + ": " + win32_error_text(err) + hint +
                               "; set --port or NORBECK_PORT"};
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  const bool serial = ::GetFileType(h) == FILE_TYPE_CHAR && ::GetCommState(h, &dcb) != 0;
  ::CloseHandle(h);
  if (!serial) {
    return {kExitNoDevice, path + " is not a serial port" + hint + "; set --port or NORBECK_PORT"};
  }
  return {kExitNoDevice,
          "cannot open or configure " + path + hint + "; set --port or NORBECK_PORT"};
}

Failure service_failure(const Route& route) {
  const std::string& path = route.path;
  DWORD err = 0;
  if (!pipe_exists(path, &err)) {
    if (err == ERROR_ACCESS_DENIED) {
      return {kExitPermission, "permission denied on norbeckd's pipe " + path +
                                   "; add the user to the local group " + kUsersGroup +
                                   " (net localgroup \"" + kUsersGroup +
                                   "\" USER /add, then log on again)"};
    }
    return {kExitNoDevice, "nothing listens on " + path + " (norbeckd stopped?); " + kStartService +
                               ", or set --port or NORBECK_PORT"};
  }
  // The pipe is there: the library's CreateFile failed on it.
  const HANDLE h =
      ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  err = h == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  if (err == ERROR_ACCESS_DENIED) {
    return {kExitPermission, "permission denied on norbeckd's pipe " + path +
                                 "; add the user to the local group " + kUsersGroup +
                                 " (net localgroup \"" + kUsersGroup +
                                 "\" USER /add, then log on again)"};
  }
  return {kExitNoDevice, "norbeckd at " + path + " did not take the connection" +
                             (err != 0 ? ": " + win32_error_text(err) : std::string()) + "; " +
                             kStartService + ", or set --port or NORBECK_PORT"};
}

}  // namespace

std::vector<Holder> lock_holders(const std::string& /*path*/) { return {}; }

std::vector<Holder> holders_of(std::uint64_t /*rdev*/) { return {}; }

std::string describe_holders(const std::vector<Holder>& holders) {
  if (holders.empty()) return "another program (Windows does not say which)";
  std::string s;
  for (const Holder& h : holders) {
    if (!s.empty()) s += ", ";
    s += "pid " + std::to_string(h.pid) + " (" + h.command + ")";
  }
  return s;
}

Route choose_route() {
  Route route;
  const std::string port = env("NORBECK_PORT");
  if (!port.empty()) {
    route.rule = Route::Rule::kPortVariable;
    route.path = port;
    route.kind = is_pipe_name(port) ? Route::Kind::kService : Route::Kind::kSerial;
    return route;
  }
  const std::string socket_var = env("NORBECK_SOCKET");
  route.socket_path = socket_var.empty() ? std::string(kDefaultServiceSocket) : socket_var;
  int err = 0;
  if (service_answers(route.socket_path, &err)) {
    route.rule = Route::Rule::kServiceSocket;
    route.kind = Route::Kind::kService;
    route.path = route.socket_path;
    return route;
  }
  route.socket_errno = err;
  if (static_cast<DWORD>(err) == ERROR_ACCESS_DENIED) {
    route.socket_problem = "norbeckd's pipe " + route.socket_path +
                           " refuses this user: add the user to the local group " + kUsersGroup;
  } else if (static_cast<DWORD>(err) == ERROR_FILE_NOT_FOUND) {
    route.socket_problem = "no norbeckd pipe at " + route.socket_path;
  } else {
    route.socket_problem = "norbeckd at " + route.socket_path + " does not answer";
  }
  route.rule = Route::Rule::kDefault;
  route.kind = Route::Kind::kSerial;
  route.path = kDefaultSerialPort;
  return route;
}

const char* rule_name(Route::Rule rule) {
  switch (rule) {
    case Route::Rule::kPortVariable: return "NORBECK_PORT";
    case Route::Rule::kServiceSocket: return "service-socket";
    case Route::Rule::kDefault: return "default";
  }
  return "default";
}

std::string describe_rule(const Route& route) {
  switch (route.rule) {
    case Route::Rule::kPortVariable:
      return route.kind == Route::Kind::kService
                 ? "NORBECK_PORT (or --port) names norbeckd's pipe " + route.path
                 : "NORBECK_PORT (or --port) names the serial port " + route.path;
    case Route::Rule::kServiceSocket:
      return "norbeckd answers on " + route.path + " (NORBECK_PORT is not set)";
    case Route::Rule::kDefault:
      return "the default port " + route.path + " (NORBECK_PORT is not set; " +
             route.socket_problem + ")";
  }
  return {};
}

PathFacts path_facts(const std::string& path) {
  PathFacts f;
  DWORD err = 0;
  if (is_pipe_name(path)) {
    f.exists = pipe_exists(path, &err);
    f.socket = f.exists;
    // Whether this user may open it shows only by opening it, which would
    // take an instance from the service: the library's Connect() says.
    f.accessible = f.exists;
    f.stat_errno = static_cast<int>(err);
    return f;
  }
  const HANDLE h = open_port(path, &err);
  if (h == INVALID_HANDLE_VALUE) {
    // Held by another program (access denied, sharing violation): it exists.
    f.exists = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
    f.char_device = f.exists;
    f.stat_errno = static_cast<int>(err);
    return f;
  }
  f.exists = true;
  f.char_device = ::GetFileType(h) == FILE_TYPE_CHAR;
  f.accessible = true;
  ::CloseHandle(h);
  return f;
}

bool service_answers(const std::string& path, int* err) {
  DWORD e = 0;
  const bool there = is_pipe_name(path) && pipe_exists(path, &e);
  *err = there ? 0 : static_cast<int>(is_pipe_name(path) ? e : ERROR_FILE_NOT_FOUND);
  return there;
}

Failure diagnose_connect_failure(const Route& route) {
  return route.kind == Route::Kind::kService ? service_failure(route) : serial_failure(route);
}

}  // namespace norbeck::cli
