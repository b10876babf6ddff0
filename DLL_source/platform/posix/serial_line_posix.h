// The POSIX side of the MCU line, shared by the library's port provider and
// by the norbeckd service (which polls the descriptors in its own loop).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "port.h"
#include "unix_socket_posix.h"

namespace norbeck {

// The service socket when neither NORBECK_PORT nor NORBECK_SOCKET names one.
constexpr const char* kDefaultServiceSocket = "/run/norbeck/norbeckd.sock";
// COM5 is the fifth serial port; COM1 is ttyS0.
constexpr const char* kDefaultSerialPort = "/dev/ttyS4";

// Opens the serial device at path for exclusive use (flock and TIOCEXCL: a
// second opener fails), raw at 115200 8N1 without flow control, modem lines
// dropped, both queues purged.  Non-blocking, close-on-exec.  Returns the
// descriptor, or -1 with errno set.
int open_serial_line(const char* path);
// Gives up exclusive use and closes a descriptor of open_serial_line().
void close_serial_line(int fd);

// A Port over a descriptor of open_serial_line(); takes it over.  nullptr
// when the wake-up pipe cannot be made (the descriptor is then closed).
std::unique_ptr<Port> make_serial_port(int fd);
// A Port over a descriptor of connect_service_socket(); takes it over.
std::unique_ptr<Port> make_service_port(int fd);

// Where Connect() goes.  port_variable and socket_variable are the values of
// NORBECK_PORT and NORBECK_SOCKET (nullptr when unset):
//  - NORBECK_PORT set and not empty: the service when it names a Unix socket
//    (which must accept the connection), else that serial device;
//  - else the service socket (NORBECK_SOCKET when set and not empty, else
//    kDefaultServiceSocket) when it accepts a connection;
//  - else default_serial.
// A socket path that is missing, or refuses the connection (a stale socket
// file), falls through to the serial port.
struct PortChoice {
  enum Kind { kSerial, kService } kind;
  std::string path;
};
std::unique_ptr<Port> open_chosen_port(const char* port_variable, const char* socket_variable,
                                       const char* default_serial, PortChoice* chosen = nullptr);

}  // namespace norbeck
