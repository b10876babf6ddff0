// POSIX serial port: termios, flock for exclusive use, and the descriptor
// port of fd_port_posix.h (poll() with a wake-up pipe).
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#  include <sys/syscall.h>
#endif

#include <cstdlib>
#include <memory>

#include "fd_port_posix.h"
#include "port.h"
#include "serial_line_posix.h"

namespace norbeck {
namespace {

ssize_t read_line(int fd, void* buf, std::size_t cap) { return ::read(fd, buf, cap); }
ssize_t write_line(int fd, const void* data, std::size_t len) { return ::write(fd, data, len); }

bool configure_raw_115200(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  ::cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP | INLCR | IGNCR |
                                      ICRNL | BRKINT | PARMRK | IGNPAR);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
#ifdef CRTSCTS
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, B115200) != 0 || ::cfsetospeed(&t, B115200) != 0) return false;
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

int open_serial_line(const char* name) {
  const int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  // Exclusive like an unshared Windows open: a second process gets -1.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !configure_raw_115200(fd)) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  (void)::ioctl(fd, TIOCEXCL);
  // Drop DTR and RTS; a device without modem lines (a pseudo-terminal)
  // refuses this, which is fine.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd, TIOCMBIC, &lines);
  // Bytes that waited before the connection never reach the receiver.
  (void)::tcflush(fd, TCIOFLUSH);
  return fd;
}

// Gives the line up.  The exclusive-use mark (TIOCEXCL) is cleared first: a
// pseudo-terminal keeps it after this descriptor closes while its other end
// is open, and then every later open by a user other than root fails with
// EBUSY, this program's next Connect included.  The flock goes with the
// close.
void close_serial_line(int fd) {
  if (fd < 0) return;
  (void)::ioctl(fd, TIOCNXCL);
  ::close(fd);
}

std::unique_ptr<Port> make_serial_port(int fd) {
  return make_fd_port(fd, FdIo{&read_line, &write_line, &close_serial_line});
}

namespace {

class PosixPortProvider final : public PortProvider {
 public:
  std::unique_ptr<Port> open() override {
    // The port and the socket are read from the environment at each Connect
    // by design; the library never changes the environment itself.
    return open_chosen_port(std::getenv("NORBECK_PORT"),    // NOLINT(concurrency-mt-unsafe)
                            std::getenv("NORBECK_SOCKET"),  // NOLINT(concurrency-mt-unsafe)
                            kDefaultSerialPort);
  }

  void raise_receiver_priority() override {
#if defined(__linux__)
    // The nice value is per thread on Linux; lowering it needs privilege and
    // fails silently otherwise.  Never a real-time policy.
    const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, tid, -10);
#endif
  }
};

}  // namespace

PortProvider& platform_port_provider() {
  static PosixPortProvider provider;
  return provider;
}

}  // namespace norbeck
