// The MCU line through the norbeckd service: a Unix stream socket that
// carries the MCU's own frames, and the choice between it and the serial
// port at Connect().
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "fd_port_posix.h"
#include "serial_line_posix.h"

namespace norbeck {
namespace {

// A service that does not accept within this time counts as absent.
constexpr int kConnectTimeoutMs = 1000;

ssize_t receive(int fd, void* buf, std::size_t cap) { return ::recv(fd, buf, cap, 0); }
// A service that has gone fails the write with EPIPE, without SIGPIPE.
ssize_t send_no_signal(int fd, const void* data, std::size_t len) {
  return ::send(fd, data, len, MSG_NOSIGNAL);
}
void close_socket(int fd) { ::close(fd); }

bool is_socket(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::unique_ptr<Port> serial(const char* path, PortChoice* chosen) {
  if (chosen) *chosen = {PortChoice::kSerial, path};
  const int fd = open_serial_line(path);
  return fd < 0 ? nullptr : make_serial_port(fd);
}

}  // namespace

int connect_service_socket(const char* path) {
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
  // A blocking connect bounded by the send time-out: a service whose
  // backlog is full gets a moment to accept.
  timeval tv{};
  tv.tv_sec = kConnectTimeoutMs / 1000;
  tv.tv_usec = static_cast<suseconds_t>(kConnectTimeoutMs % 1000) * 1000;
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

std::unique_ptr<Port> make_service_port(int fd) {
  return make_fd_port(fd, FdIo{&receive, &send_no_signal, &close_socket});
}

std::unique_ptr<Port> open_chosen_port(const char* port_variable, const char* socket_variable,
                                       const char* default_serial, PortChoice* chosen) {
  if (port_variable != nullptr && port_variable[0] != '\0') {
    if (!is_socket(port_variable)) return serial(port_variable, chosen);
    if (chosen) *chosen = {PortChoice::kService, port_variable};
    const int fd = connect_service_socket(port_variable);
    return fd < 0 ? nullptr : make_service_port(fd);
  }
  const char* socket_path = (socket_variable != nullptr && socket_variable[0] != '\0')
                                ? socket_variable
                                : kDefaultServiceSocket;
  const int fd = connect_service_socket(socket_path);
  if (fd >= 0) {
    if (chosen) *chosen = {PortChoice::kService, socket_path};
    return make_service_port(fd);
  }
  return serial(default_serial, chosen);
}

}  // namespace norbeck
