#include "unix_listener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "file_access.h"
#include "log_sink.h"
#include "unix_socket_posix.h"

// config_values.cpp checks socket paths against this room without the
// system's header.
static_assert(sizeof(sockaddr_un{}.sun_path) == 108, "config_values.cpp's kSocketPathRoom");

namespace norbeck::daemon {
namespace {

// How long a listener whose backlog is full has to take the probe.
constexpr int kProbeTimeoutMs = 1000;

bool make_address(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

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

std::string describe_file(const struct stat& st) {
  const char* type = S_ISLNK(st.st_mode)    ? "a symbolic link"
                     : S_ISREG(st.st_mode)  ? "a regular file"
                     : S_ISDIR(st.st_mode)  ? "a directory"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "a special file";
  return std::string(type) + " owned by uid " + std::to_string(st.st_uid);
}

bool identify_own_socket(const std::string& path, FileIdentity& id, std::string& problem) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    problem = path + ": " + errno_text(errno);
    return false;
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    problem = path + " is not the socket the service has just made, but " + describe_file(st) +
              ": someone else can change its directory; make the directory writable by root "
              "only";
    return false;
  }
  id = {st.st_dev, st.st_ino, true};
  return true;
}

bool change_own_socket(const std::string& path, const FileIdentity& id, gid_t gid, mode_t mode,
                       std::string& problem) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    problem = path + ": " + errno_text(errno) +
              "; the socket this service made is gone, it is left alone (restart the service "
              "for a new one)";
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    problem = path + ": " + errno_text(errno);
  } else if (!id.known || !S_ISSOCK(st.st_mode) || st.st_dev != id.dev || st.st_ino != id.ino) {
    problem = path + " is no longer the socket this service made but " + describe_file(st) +
              "; it is left alone. Remove it, make its directory writable by root only and "
              "restart the service";
    ok = false;
  }
  if (ok && gid != static_cast<gid_t>(-1) && st.st_gid != gid &&
      ::fchownat(fd, "", static_cast<uid_t>(-1), gid, AT_EMPTY_PATH) != 0) {
    problem = path + ": " + errno_text(errno);
    ok = false;
  }
  if (ok && mode != 0 && (st.st_mode & 07777) != mode) {
    // chmod has no form for an O_PATH descriptor before Linux 6.6; its
    // /proc entry names exactly the file it holds.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::chmod(self.c_str(), mode) != 0) {
      problem = path + ": cannot set mode " + mode_text(mode) + " (" + errno_text(errno) + ")";
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

SocketPath claim_socket_path(const std::string& path, const std::string& setting,
                             std::string& problem) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return SocketPath::kFree;
    problem =
        "cannot check " + path + ": " + errno_text(errno) + "; fix it or choose another " + setting;
    return SocketPath::kRefused;
  }
  if (!S_ISSOCK(st.st_mode)) {
    problem = path + " exists and is not a socket; remove it or choose another " + setting;
    return SocketPath::kRefused;
  }
  // Only a connect answers whether a service listens; a greeting is no test
  // (a service may send none, or close a client it has no slot for).
  const int probe = norbeck::connect_unix_socket(path.c_str(), kProbeTimeoutMs);
  if (probe >= 0) {
    const std::string who = listener_text(probe);
    ::close(probe);
    problem = "another service already listens on " + path + (who.empty() ? "" : " (" + who + ")") +
              "; stop it first, or give this one another " + setting;
    return SocketPath::kInUse;
  }
  const int e = errno;
  if (e == ENOENT) return SocketPath::kFree;  // removed meanwhile
  if (e != ECONNREFUSED) {
    // EAGAIN: a listener whose backlog stayed full; EACCES and the like: no
    // way to tell.  Left in place either way.
    problem = "cannot tell whether another service listens on " + path +
              " (connect: " + errno_text(e) +
              "); it is left in place: stop that service, or remove " + path +
              " if nothing uses it, or choose another " + setting;
    return e == EAGAIN || e == ETIMEDOUT ? SocketPath::kInUse : SocketPath::kRefused;
  }
  // Nobody listens: a socket file left behind by a service that ended.
  // Removed only if it is still that file.
  struct stat again {};
  if (::lstat(path.c_str(), &again) == 0 &&
      (!S_ISSOCK(again.st_mode) || again.st_dev != st.st_dev || again.st_ino != st.st_ino)) {
    problem = path + " was replaced while it was checked; start again or choose another " + setting;
    return SocketPath::kRefused;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    problem = "cannot remove the stale socket " + path + ": " + errno_text(errno) +
              "; remove it or choose another " + setting;
    return SocketPath::kRefused;
  }
  return SocketPath::kFree;
}

UnixListener::~UnixListener() { close(); }

bool UnixListener::bind(const std::string& path, mode_t mode, const std::string& setting,
                        Failure& failure) {
  close();
  failure = Failure{};
  sockaddr_un addr{};
  if (!make_address(path, addr)) {
    failure.step = Step::kTooLong;
    return false;
  }
  failure.claim = claim_socket_path(path, setting, failure.problem);
  if (failure.claim != SocketPath::kFree) {
    failure.step = Step::kClaim;
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    failure.step = Step::kCreate;
    failure.error = errno;
    return false;
  }
  // Mode 0660 from the start: no moment in which others may connect.
  const mode_t old_mask = ::umask(0117);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    failure.step = Step::kBind;
    failure.error = bind_errno;
    return false;
  }
  fd_ = fd;
  path_ = path;
  // From here on only the file bind() made is ever changed or removed.
  if (!identify_own_socket(path, id_, failure.problem) ||
      !change_own_socket(path, id_, static_cast<gid_t>(-1), mode, failure.problem)) {
    failure.step = Step::kOwn;
    close();
    return false;
  }
  return true;
}

bool UnixListener::set_group(gid_t gid, std::string& problem) {
  return change_own_socket(path_, id_, gid, 0, problem);
}

bool UnixListener::listen(int backlog, Failure& failure) {
  failure = Failure{};
  if (::listen(fd_, backlog) == 0) return true;
  failure.step = Step::kListen;
  failure.error = errno;
  return false;
}

int UnixListener::accept(PeerCredentials& peer, bool with_groups) {
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  peer = PeerCredentials{};
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
  }
  if (with_groups) {
    std::vector<gid_t> groups(64);
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) != 0) {
      // ERANGE: glen is the length needed.  Any other failure: no groups.
      if (errno == ERANGE) {
        groups.resize(glen / sizeof(gid_t) + 1);
        glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) != 0) glen = 0;
      } else {
        glen = 0;
      }
    }
    groups.resize(glen / sizeof(gid_t));
    peer.groups = std::move(groups);
  }
  return fd;
}

void UnixListener::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  // Only the socket this daemon made: a successor may have replaced it.
  struct stat st {};
  if (id_.known && ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_dev == id_.dev && st.st_ino == id_.ino) {
    ::unlink(path_.c_str());
  }
  id_ = FileIdentity{};
}

}  // namespace norbeck::daemon
