#include "fd_port_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace norbeck {
namespace {

// Like the Windows write time-out constant: a stalled line, or a service
// that stops reading, fails the write.
constexpr int kWriteTimeoutMs = 1500;

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

class FdPort final : public Port {
 public:
  FdPort(int fd, const FdIo& io, int wake_read, int wake_write)
      : fd_(fd), io_(io), wake_read_(wake_read), wake_write_(wake_write) {}
  ~FdPort() override {
    io_.close(fd_);
    close_quietly(wake_read_);
    close_quietly(wake_write_);
  }
  FdPort(const FdPort&) = delete;
  FdPort& operator=(const FdPort&) = delete;

  ReadResult read(std::uint8_t* buf, std::size_t cap) override {
    for (;;) {
      pollfd fds[2] = {{wake_read_, POLLIN, 0}, {fd_, POLLIN, 0}};
      // After a hang-up the descriptor is left out: only a wake-up ends the
      // wait.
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
        const ssize_t n = io_.read(fd_, buf, cap);
        if (n > 0) return {ReadStatus::kData, static_cast<std::size_t>(n)};
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // 0 bytes on a readable descriptor (end of stream), EIO or a reset:
        // the device or the service is gone.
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
      const ssize_t n = io_.write(fd_, data, len);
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
  const FdIo io_;
  const int wake_read_;
  const int wake_write_;
  bool hung_up_ = false;  // touched only by the receiver thread
};

}  // namespace

std::unique_ptr<Port> make_fd_port(int fd, const FdIo& io) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    io.close(fd);
    return nullptr;
  }
  return std::make_unique<FdPort>(fd, io, wake[0], wake[1]);
}

}  // namespace norbeck
