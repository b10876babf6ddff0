/*
 * Chooses whether norbeckctl reaches norbeckd's service socket or a serial port, and explains
 * failed connections. choose_route tries NORBECK_PORT, then probes the service socket, then falls
 * back to the default serial port and records why the socket was not used.
 * diagnose_connect_failure probes the route's path again and turns the errno and the stat facts
 * from path_facts into a Failure with an exit code and advice. For a busy port it looks for
 * holders in /proc/locks first, then in each process's open descriptors.
 */
#include "port_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "file_access.h"
#include "unix_socket_posix.h"

namespace norbeck::cli {
namespace {

// Connect bound for service_failure's second probe of the socket.
constexpr int kSocketTimeoutMs = 1000;

std::string error_text(int err) { return std::generic_category().message(err); }

std::string env(const char* name) {
  // Returns an empty string when the variable is unset, so unset and empty are treated alike by
  // choose_route.
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before any thread
  return v != nullptr ? std::string(v) : std::string();
}

bool is_socket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

using norbeck::daemon::group_name;
using norbeck::daemon::mode_text;
using norbeck::daemon::user_name;

std::string ownership(const PathFacts& f) {
  return "owner " + f.owner + ", group " + f.group + ", mode " + mode_text(f.mode);
}

// Gives "?" when the process is gone or its comm file is unreadable.
std::string command_of(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "?" : name;
}

// The fix for a permission problem: the group that may use the file, or
// (for a file only its owner may use) a word about the mode.
std::string permission_fix(const PathFacts& f) {
  // 060 is the group read and write bits. Mode 0660 gives 060, so the advice is to join the group;
  // mode 0600 gives 0, so the advice is to change the mode.
  if ((f.mode & 060u) == 060u) {
    return "add the user to group " + f.group + " (sudo usermod -aG " + f.group +
           " $USER, then log in again)";
  }
  return "give group " + f.group + " read and write access (mode 0660) and add the user to it";
}

Failure serial_failure(const Route& route) {
  const std::string& path = route.path;
  std::string hint;
  // Only a route that fell back to the default port gets this hint, which carries choose_route's
  // socket_problem.
  if (route.rule == Route::Rule::kDefault) {
    hint = " (the default port; ";
    hint +=
        route.socket_problem.empty() ? std::string("no norbeckd answers") : route.socket_problem;
    hint += ")";
  }
  const PathFacts f = path_facts(path);
  if (!f.exists) {
    // A failing stat with EACCES means a directory on the path cannot be searched, so nothing is
    // known about the file itself.
    if (f.stat_errno == EACCES) {
      return {kExitPermission,
              "permission denied looking up " + path + "; set --port or NORBECK_PORT"};
    }
    return {kExitNoDevice, path + " does not exist" + hint + "; set --port or NORBECK_PORT"};
  }
  if (!f.char_device) {
    return {kExitNoDevice,
            path + " is not a character device" + hint + "; set --port or NORBECK_PORT"};
  }
  // Built only when needed: flock holders first, then any process with the same device open.
  const auto busy = [&] {
    std::vector<Holder> holders = lock_holders(path);
    if (holders.empty()) holders = holders_of(f.rdev);
    return Failure{kExitBusy, path + " is in use by " + describe_holders(holders) +
                                  "; stop it, or run norbeckd to share the port"};
  };
  // O_NONBLOCK keeps open from waiting on the line; O_NOCTTY keeps the port from becoming the
  // controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM) {
      return {kExitPermission,
              "permission denied on " + path + " (" + ownership(f) + "); " + permission_fix(f)};
    }
    if (err == EBUSY) return busy();  // another process marked it for exclusive use
    return {kExitNoDevice,
            "cannot open " + path + ": " + error_text(err) + hint + "; set --port or NORBECK_PORT"};
  }
  termios tio{};
  // tcgetattr succeeds only on a terminal, which tells a serial port apart from other character
  // devices.
  const bool tty = ::tcgetattr(fd, &tio) == 0;
  // A non-blocking exclusive flock fails with EWOULDBLOCK only when another descriptor holds a
  // lock. A lock this call takes ends with the close below.
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  if (!tty) {
    return {kExitNoDevice, path + " is not a serial port" + hint + "; set --port or NORBECK_PORT"};
  }
  if (locked) return busy();
  // The port opens, is a terminal and is not locked, so no single cause can be named.
  return {kExitNoDevice,
          "cannot open or configure " + path + hint + "; set --port or NORBECK_PORT"};
}

Failure service_failure(const Route& route) {
  const std::string& path = route.path;
  const int fd = norbeck::connect_unix_socket(path.c_str(), kSocketTimeoutMs);
  // err stays 0 when the connect now succeeds, and the last message then carries no error text.
  const int err = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  if (err == EACCES || err == EPERM) {
    const PathFacts f = path_facts(path);
    return {kExitPermission, "permission denied on norbeckd's socket " + path + " (" +
                                 ownership(f) + "); " + permission_fix(f)};
  }
  if (err == ECONNREFUSED || err == ENOENT) {
    return {kExitNoDevice,
            "nothing listens on " + path +
                " (norbeckd stopped?); start norbeckd, or set --port or NORBECK_PORT"};
  }
  return {kExitNoDevice, "norbeckd at " + path + " did not take the connection" +
                             (err != 0 ? ": " + error_text(err) : std::string()) +
                             "; start norbeckd, or set --port or NORBECK_PORT"};
}

}  // namespace

std::vector<Holder> lock_holders(const std::string& path) {
  std::vector<Holder> found;
  struct stat st {};
  // With no stat, no lock can be matched, so serial_failure's busy check falls back to holders_of.
  if (::stat(path.c_str(), &st) != 0) return found;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 3841 00:18:5 0 EOF"; blocked waiters have "->".
    std::istringstream in(line);
    std::string id, type, mode, access, device;
    long pid = 0;
    // Skips blocked waiters (second field "->") and lines too short to parse.
    if (!(in >> id >> type) || type == "->" || !(in >> mode >> access >> pid >> device)) continue;
    unsigned major_no = 0;
    unsigned minor_no = 0;
    unsigned long inode = 0;
    // Only FLOCK entries matter, since that is the lock serial_failure probes. The device field is
    // hex major, hex minor and decimal inode: "00:18:5" gives major 0, minor 24, inode 5.
    if (type != "FLOCK" ||
        std::sscanf(device.c_str(), "%x:%x:%lu", &major_no, &minor_no, &inode) != 3) {
      continue;
    }
    // Matches the file's own device and inode (st_dev, st_ino), not the device it stands for, and
    // leaves out this process.
    if (major_no == major(st.st_dev) && minor_no == minor(st.st_dev) && inode == st.st_ino &&
        pid > 0 && pid != ::getpid()) {
      found.push_back({static_cast<pid_t>(pid), command_of(static_cast<pid_t>(pid))});
    }
  }
  return found;
}

Route choose_route() {
  Route route;
  const std::string port = env("NORBECK_PORT");
  if (!port.empty()) {
    route.rule = Route::Rule::kPortVariable;
    route.path = port;
    // Only an existing socket selects the service; any other path, even a missing one, is treated
    // as a serial port.
    route.kind = is_socket(port) ? Route::Kind::kService : Route::Kind::kSerial;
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
  // The errno is kept for callers; socket_problem feeds serial_failure's hint and describe_rule.
  route.socket_errno = err;
  if (err == EACCES || err == EPERM) {
    const PathFacts f = path_facts(route.socket_path);
    route.socket_problem =
        "norbeckd's socket " + route.socket_path + " refuses this user: " + permission_fix(f);
  } else if (err == ENOENT) {
    route.socket_problem = "no norbeckd socket at " + route.socket_path;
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
  // Reached only for a value outside the enum's cases.
  return "default";
}

std::string describe_rule(const Route& route) {
  switch (route.rule) {
    case Route::Rule::kPortVariable:
      return route.kind == Route::Kind::kService
                 ? "NORBECK_PORT (or --port) names norbeckd's socket " + route.path
                 : "NORBECK_PORT (or --port) names the serial port " + route.path;
    case Route::Rule::kServiceSocket:
      return "norbeckd answers on " + route.path + " (NORBECK_PORT is not set)";
    case Route::Rule::kDefault:
      return "the default port " + route.path + " (NORBECK_PORT is not set; " +
             route.socket_problem + ")";
  }
  return {};
}

std::vector<Holder> holders_of(std::uint64_t rdev) {
  std::vector<Holder> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  // readdir on a stream of its own is safe; only shared streams are not.
  while (const dirent* e = ::readdir(proc)) {  // NOLINT(concurrency-mt-unsafe)
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are wholly digits are process ids; "self" leaves end on 's' and is skipped.
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;               // gone, or another user's process
    while (const dirent* f = ::readdir(fds)) {  // NOLINT(concurrency-mt-unsafe)
      // Skips "." and "..".
      if (f->d_name[0] == '.') continue;
      struct stat st {};
      // stat follows the descriptor's link to the open file and compares the character device
      // number.
      if (::stat((fd_dir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
          st.st_rdev == rdev) {
        found.push_back({static_cast<pid_t>(pid), command_of(static_cast<pid_t>(pid))});
        // One matching descriptor is enough to list the process once.
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

std::string describe_holders(const std::vector<Holder>& holders) {
  // An empty list usually means the holders are hidden from this user's view of /proc.
  if (holders.empty()) return "another process (not visible to this user in /proc)";
  std::string s;
  for (const Holder& h : holders) {
    if (!s.empty()) s += ", ";
    s += "pid " + std::to_string(h.pid) + " (" + h.command + ")";
  }
  return s;
}

PathFacts path_facts(const std::string& path) {
  PathFacts f;
  struct stat st {};
  // Only stat_errno is filled; exists stays false and the ownership fields keep their defaults.
  if (::stat(path.c_str(), &st) != 0) {
    f.stat_errno = errno;
    return f;
  }
  f.exists = true;
  f.char_device = S_ISCHR(st.st_mode);
  f.socket = S_ISSOCK(st.st_mode);
  f.owner = user_name(st.st_uid);
  f.group = group_name(st.st_gid);
  f.has_ownership = true;
  f.mode = static_cast<unsigned>(st.st_mode);
  // access checks with the real user and group ids.
  f.accessible = ::access(path.c_str(), R_OK | W_OK) == 0;
  f.rdev = st.st_rdev;
  return f;
}

bool service_answers(const std::string& path, int* err) {
  *err = 0;
  // A missing path or a non-socket is reported as ENOENT without a connect attempt.
  if (!is_socket(path)) {
    *err = ENOENT;
    return false;
  }
  // The library's own connect: bounded, and waiting for the greeting.
  const int fd = norbeck::connect_service_socket(path.c_str());
  if (fd < 0) {
    *err = errno;
    return false;
  }
  ::close(fd);
  return true;
}

// route.kind alone decides which probe explains the failure.
Failure diagnose_connect_failure(const Route& route) {
  return route.kind == Route::Kind::kService ? service_failure(route) : serial_failure(route);
}

}  // namespace norbeck::cli
