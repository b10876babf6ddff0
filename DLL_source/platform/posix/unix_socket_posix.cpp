#include "unix_socket_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace norbeck {
namespace {

// A service that does not accept or greet within this time counts as absent.
constexpr int kConnectTimeoutMs = 1000;

}  // namespace

int connect_unix_socket(const char* path, int timeout_ms) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path, length + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A blocking connect bounded by the send time-out.
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  tv = timeval{0, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

int connect_service_socket(const char* path) {
  const int fd = connect_unix_socket(path, kConnectTimeoutMs);
  if (fd < 0) return -1;
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The service sends one end byte when it has taken the connection: from
  // then on every event reaches this client.  A service that refuses the
  // client (it has too many) closes the connection instead.
  pollfd p = {fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, kConnectTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  std::uint8_t greeting = 0;
  const ssize_t n = ready > 0 ? ::recv(fd, &greeting, 1, 0) : -1;
  if (n != 1 || greeting != kServiceGreeting) {
    ::close(fd);
    errno = ready == 0 ? ETIMEDOUT : ECONNREFUSED;
    return -1;
  }
  return fd;
}

}  // namespace norbeck
