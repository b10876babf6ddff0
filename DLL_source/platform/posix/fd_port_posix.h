// One Port over a descriptor, for the serial line and the service socket
// alike: poll() with a wake-up pipe, a hang-up after which only a wake-up
// ends a read, and writes bounded by 1500 ms.  The two differ only in how
// they read, write and give the descriptor up.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "port.h"

namespace norbeck {

struct FdIo {
  // Reads at most cap bytes: read(2) or recv(2).
  ssize_t (*read)(int fd, void* buf, std::size_t cap);
  // Writes at most len bytes: write(2), or send(2) without SIGPIPE.
  ssize_t (*write)(int fd, const void* data, std::size_t len);
  // Gives the descriptor up.
  void (*close)(int fd);
};

// A Port over the non-blocking descriptor fd; takes it over.  nullptr when
// the wake-up pipe cannot be made (fd is then given up with io.close).
std::unique_ptr<Port> make_fd_port(int fd, const FdIo& io);

}  // namespace norbeck
