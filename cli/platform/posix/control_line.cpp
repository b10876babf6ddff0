/*
 * Connects norbeckd's control socket as a Unix socket and moves raw bytes over it. open stores the
 * descriptor in Impl, or turns the connect errno into a Failure with an exit code and advice.
 * send_all and read_some use that stored descriptor, and the destructor closes it. read_some waits
 * with poll on the socket and, if asked, on the interruption pipe, then reads once.
 */
#include "control_line.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "interruption_wait.h"
#include "port_check.h"
#include "unix_socket_posix.h"

namespace norbeck::cli {
namespace {

// Bound in milliseconds that open passes to connect_unix_socket.
constexpr int kConnectTimeoutMs = 2000;

std::string error_text(int err) { return std::generic_category().message(err); }

}  // namespace

struct ControlLine::Impl {
  // Stays -1 until open succeeds; the destructor closes only a non-negative descriptor.
  int fd = -1;
};

ControlLine::ControlLine() : impl_(std::make_unique<Impl>()) {}

ControlLine::~ControlLine() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

std::optional<Failure> ControlLine::open(const std::string& path) {
  impl_->fd = norbeck::connect_unix_socket(path.c_str(), kConnectTimeoutMs);
  if (impl_->fd >= 0) return std::nullopt;
  // Copied at once, because path_facts and the string building below may change errno.
  const int err = errno;
  if (err == EACCES || err == EPERM) {
    const PathFacts f = path_facts(path);
    return Failure{kExitPermission, "permission denied on norbeckd's control socket " + path +
                                        " (group " + f.group + "); add the user to group " +
                                        f.group};
  }
  // ENOENT (no socket file) and ECONNREFUSED (a file but no listener) both read as norbeckd not
  // running.
  if (err == ENOENT || err == ECONNREFUSED) {
    return Failure{kExitNoDevice, "norbeckd does not answer on " + path +
                                      " (not running?); start norbeckd, or set "
                                      "NORBECK_CONTROL_SOCKET to its control socket"};
  }
  return Failure{kExitNoDevice,
                 "cannot connect to norbeckd's control socket " + path + ": " + error_text(err)};
}

bool ControlLine::send_all(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE. A short write
    // resumes at data + done: size 10, send takes 4, so the next call sends 6 bytes from data + 4.
    const ssize_t n = ::send(impl_->fd, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A zero return or any error other than EINTR gives up on the whole buffer.
    return false;
  }
  return true;
}

ControlLine::Read ControlLine::read_some(char* buf, std::size_t capacity, std::size_t* got,
                                         int timeout_ms, bool interruptible, std::string* error) {
  *got = 0;
  // -1 either when not interruptible or when no pipe exists, and then poll watches only the
  // socket.
  const int interrupt_fd = interruptible ? interruption_fd() : -1;
  pollfd fds[2] = {{impl_->fd, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
  const int r = ::poll(fds, interrupt_fd >= 0 ? 2 : 1, timeout_ms);
  if (r < 0 && errno != EINTR) {
    *error = "poll: " + error_text(errno);
    return Read::kFailed;
  }
  if (r < 0) return Read::kData;  // a signal: nothing read, the caller looks again
  if (r == 0) return Read::kTimedOut;
  // The interruption is checked before reading, so it wins even when data is also waiting.
  if (interrupt_fd >= 0 && fds[1].revents != 0) return Read::kInterrupted;
  const ssize_t n = ::recv(impl_->fd, buf, capacity, 0);
  if (n > 0) {
    *got = static_cast<std::size_t>(n);
    return Read::kData;
  }
  // Nothing read but the line still open, so this reports data with *got left at 0.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Read::kData;
  // End of stream (0) and any other recv error both count as closed.
  return Read::kClosed;
}

}  // namespace norbeck::cli
