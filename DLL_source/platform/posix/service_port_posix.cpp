// The MCU line through the norbeckd service: a Unix stream socket that
// carries the MCU's own frames, and the choice between it and the serial
// port at Connect().
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "fd_port_posix.h"
#include "serial_line_posix.h"

namespace norbeck {
namespace {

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
