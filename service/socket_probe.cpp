#include "socket_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unix_socket_posix.h"

namespace norbeckd {
namespace {

// How long a listener whose backlog is full has to take the probe.
constexpr int kProbeTimeoutMs = 1000;

// The program name of a process (/proc/PID/comm), printable characters
// only; empty when it cannot be read.
std::string program_name(pid_t pid) {
  if (pid <= 0) return "";
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  std::string name;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == '\n') break;
    name += buf[i] >= 0x20 && buf[i] < 0x7f ? buf[i] : '?';
  }
  return name;
}

// "norbeckd, pid 812, uid 0" of the process that listens on the connected
// socket fd; empty when the kernel does not say.
std::string listener_text(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return "";
  const std::string name = program_name(cred.pid);
  return (name.empty() ? "" : name + ", ") + "pid " + std::to_string(cred.pid) + ", uid " +
         std::to_string(cred.uid);
}

}  // namespace

SocketPath claim_socket_path(const Log& log, const std::string& path, const char* setting,
                             const char* field) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return SocketPath::kFree;
    log.write(
        LOG_ERR,
        "cannot check " + path + ": " + errno_text(errno) + "; fix it or choose another " + setting,
        {{field, path}});
    return SocketPath::kRefused;
  }
  if (!S_ISSOCK(st.st_mode)) {
    log.write(LOG_ERR, path + " exists and is not a socket; remove it or choose another " + setting,
              {{field, path}});
    return SocketPath::kRefused;
  }
  // Only a connect answers whether a service listens; the service's
  // greeting is no test (the control socket sends none, and the data socket
  // closes a client it has no slot for).
  const int probe = norbeck::connect_unix_socket(path.c_str(), kProbeTimeoutMs);
  if (probe >= 0) {
    const std::string who = listener_text(probe);
    ::close(probe);
    log.write(LOG_ERR,
              "another service already listens on " + path + (who.empty() ? "" : " (" + who + ")") +
                  "; stop it first, or give this one another " + setting,
              {{field, path}});
    return SocketPath::kInUse;
  }
  const int e = errno;
  if (e == ENOENT) return SocketPath::kFree;  // removed meanwhile
  if (e != ECONNREFUSED) {
    // EAGAIN: a listener whose backlog stayed full; EACCES and the like: no
    // way to tell.  Left in place either way.
    log.write(LOG_ERR,
              "cannot tell whether another service listens on " + path + " (connect: " +
                  errno_text(e) + "); it is left in place: stop that service, or remove " + path +
                  " if nothing uses it, or choose another " + setting,
              {{field, path}});
    return e == EAGAIN || e == ETIMEDOUT ? SocketPath::kInUse : SocketPath::kRefused;
  }
  // Nobody listens: a socket file left behind by a service that ended.
  // Removed only if it is still that file.
  struct stat again {};
  if (::lstat(path.c_str(), &again) == 0 &&
      (!S_ISSOCK(again.st_mode) || again.st_dev != st.st_dev || again.st_ino != st.st_ino)) {
    log.write(LOG_ERR,
              path + " was replaced while it was checked; start again or choose another " + setting,
              {{field, path}});
    return SocketPath::kRefused;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log.write(LOG_ERR,
              "cannot remove the stale socket " + path + ": " + errno_text(errno) +
                  "; remove it or choose another " + setting,
              {{field, path}});
    return SocketPath::kRefused;
  }
  return SocketPath::kFree;
}

}  // namespace norbeckd
