// POSIX serial port: termios, poll() with a wake-up pipe, flock for
// exclusive use.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#  include <sys/syscall.h>
#endif

#include <chrono>
#include <cstdlib>
#include <memory>

#include "port.h"
#include "serial_line_posix.h"

namespace norbeck {
namespace {

// Like the Windows write time-out constant: a stalled line fails the write.
constexpr int kWriteTimeoutMs = 1500;

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

class PosixPort final : public Port {
 public:
  PosixPort(int fd, int wake_read, int wake_write)
      : fd_(fd), wake_read_(wake_read), wake_write_(wake_write) {}
  ~PosixPort() override {
    close_serial_line(fd_);
    close_quietly(wake_read_);
    close_quietly(wake_write_);
  }

  ReadResult read(std::uint8_t* buf, std::size_t cap) override {
    for (;;) {
      pollfd fds[2] = {{wake_read_, POLLIN, 0}, {fd_, POLLIN, 0}};
      // After a hang-up the port is left out: only a wake-up ends the wait.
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
      if (hung_up_) continue;
      const short ev = fds[1].revents;
      if (ev & POLLIN) {
        const ssize_t n = ::read(fd_, buf, cap);
        if (n > 0) return {ReadStatus::kData, static_cast<std::size_t>(n)};
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // 0 bytes on a readable descriptor, or EIO: the device is gone.
        hung_up_ = true;
        return {ReadStatus::kHungUp, 0};
      }
      if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
        hung_up_ = true;
        return {ReadStatus::kHungUp, 0};
      }
    }
  }

  bool write(const std::uint8_t* data, std::size_t len) override {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    while (len > 0) {
      const ssize_t n = ::write(fd_, data, len);
      if (n > 0) {
        data += n;
        len -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return false;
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
    // A full pipe already holds a wake-up; nothing more to do then.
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
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    close_serial_line(fd);
    return nullptr;
  }
  return std::make_unique<PosixPort>(fd, wake[0], wake[1]);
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
