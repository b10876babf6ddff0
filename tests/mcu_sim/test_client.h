// The far end of the simulator's line, as the library sees it: the slave
// side of the pseudo-terminal, opened raw, read with poll() and a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytes.h"
#include "frame_codec.h"

namespace norbeck::sim::testing {

using norbeck::testing::Bytes;
using norbeck::testing::frame;
using norbeck::testing::frame_with_lead;
using norbeck::testing::to_hex;
using std::chrono::milliseconds;

class LineClient {
 public:
  explicit LineClient(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  int fd() const { return fd_; }

  void write_bytes(const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      const ssize_t w = ::write(fd_, b.data() + off, b.size() - off);
      if (w > 0) {
        off += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        throw std::runtime_error("write failed");
      }
    }
  }

  // Reads whatever arrives in one read() within the time-out (empty: none).
  Bytes read_some(milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    std::uint8_t buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return {};
    return Bytes(buf, buf + n);
  }

  // Reads up to and including the next end byte (0xF2), keeping every byte
  // before it, or returns what came when the time-out passes first.
  Bytes read_frame(milliseconds timeout = milliseconds(2000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i] == kFrameEnd) {
          Bytes out(pending_.begin(), pending_.begin() + static_cast<long>(i) + 1);
          pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(i) + 1);
          return out;
        }
      }
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        Bytes out;
        out.swap(pending_);
        return out;
      }
      const Bytes got = read_some(left);
      pending_.insert(pending_.end(), got.begin(), got.end());
    }
  }

  // Sends a request and returns the next frame on the line.
  Bytes ask(const Bytes& request, milliseconds timeout = milliseconds(2000)) {
    write_bytes(request);
    return read_frame(timeout);
  }

 private:
  int fd_ = -1;
  Bytes pending_;
};

}  // namespace norbeck::sim::testing
