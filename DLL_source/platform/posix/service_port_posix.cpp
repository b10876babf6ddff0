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

#include <chrono>
#include <cstring>
#include <memory>

#include "serial_line_posix.h"

namespace norbeck {
namespace {

// Like the serial port's write time-out: a service that stops reading fails
// the write.
constexpr int kWriteTimeoutMs = 1500;
// A service that does not accept within this time counts as absent.
constexpr int kConnectTimeoutMs = 1000;

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

class ServicePort final : public Port {
 public:
  ServicePort(int fd, int wake_read, int wake_write)
      : fd_(fd), wake_read_(wake_read), wake_write_(wake_write) {}
  ~ServicePort() override {
    close_quietly(fd_);
    close_quietly(wake_read_);
    close_quietly(wake_write_);
  }

  ReadResult read(std::uint8_t* buf, std::size_t cap) override {
    for (;;) {
      pollfd fds[2] = {{wake_read_, POLLIN, 0}, {fd_, POLLIN, 0}};
      // Once the service has gone, only a wake-up ends the wait.
      const nfds_t count = hung_up_ ? 1 : 2;
      const int r = ::poll(fds, count, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return {ReadStatus::kIdle, 0};
      }
      if (fds[0].revents != 0) {
        drain_wake();
        return {ReadStatus::kIdle, 0};
      }
      if (hung_up_ || fds[1].revents == 0) continue;
      const ssize_t n = ::recv(fd_, buf, cap, 0);
      if (n > 0) return {ReadStatus::kData, static_cast<std::size_t>(n)};
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of stream or a reset: the service has gone.
      hung_up_ = true;
      return {ReadStatus::kHungUp, 0};
    }
  }

  bool write(const std::uint8_t* data, std::size_t len) override {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    while (len > 0) {
      const ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
      if (n > 0) {
        data += n;
        len -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return false;  // EPIPE: the service has gone
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p = {fd_, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno != EINTR) return false;
      if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    }
    return true;
  }

  void wake() override {
    const std::uint8_t b = 1;
    (void)!::write(wake_write_, &b, 1);
  }

 private:
  void drain_wake() {
    std::uint8_t buf[64];
    while (::read(wake_read_, buf, sizeof buf) > 0) {
    }
  }

  const int fd_;
  const int wake_read_;
  const int wake_write_;
  bool hung_up_ = false;  // touched only by the receiver thread
};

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
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<ServicePort>(fd, wake[0], wake[1]);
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
