#include "fd_stream.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "log_sink.h"

namespace norbeck::daemon {
namespace {

// The memory of a large output goes back once it is sent.
constexpr std::size_t kKeptCapacity = std::size_t{64} * 1024;

}  // namespace

// Shared with the watch's callback, which holds it while it runs: a callback
// that closes or destroys the stream leaves the state alive until it
// returns.
struct FdStream::State {
  EventLoop& loop;
  int fd;
  ReadFn read;
  WriteFn write;
  Handlers handlers;
  bool watched = false;
  bool paused = false;
  bool reported = false;  // closed() called, or closed by the owner
  std::vector<std::uint8_t> out;

  State(EventLoop& l, int f, ReadFn r, WriteFn w)
      : loop(l), fd(f), read(std::move(r)), write(std::move(w)) {}

  void close() {
    if (fd < 0) return;
    if (watched) loop.unwatch(fd);
    watched = false;
    ::close(fd);
    fd = -1;
    std::vector<std::uint8_t>().swap(out);
  }

  // The handlers stay (one of them may be running); the descriptor being
  // closed keeps them from being called again.
  void fail(const std::string& why) {
    close();
    if (reported) return;
    reported = true;
    const auto closed = handlers.closed;
    if (closed) closed(why);
  }

  void read_once() {
    std::uint8_t buf[kReadChunk];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n == 0) {
      fail("end of stream");
      return;
    }
    if (n < 0) {
      fail("read failed: " + errno_text(errno));
      return;
    }
    if (handlers.received) {
      const auto received = handlers.received;
      received(buf, static_cast<std::size_t>(n));
    }
  }

  void flush() {
    while (!out.empty()) {
      const ssize_t n = write(fd, out.data(), out.size());
      if (n > 0) {
        out.erase(out.begin(), out.begin() + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;  // the rest when it takes it
      fail(n == 0 ? std::string("write failed: nothing taken")
                  : "write failed: " + errno_text(errno));
      return;
    }
    if (out.capacity() > kKeptCapacity) std::vector<std::uint8_t>().swap(out);
    if (handlers.drained) {
      const auto drained = handlers.drained;
      drained();
    }
  }

  void ready(short revents) {
    if (!paused && (revents & POLLIN)) {
      read_once();
    } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
      // Hung up with nothing to read: what waits to be written fails.
      if (out.empty()) {
        if (!paused) fail("end of stream");
      } else {
        flush();
      }
      return;
    }
    if (fd >= 0 && (revents & POLLOUT) && !out.empty()) flush();
  }
};

FdStream::ReadFn FdStream::plain_read() {
  return [](int fd, void* buf, std::size_t size) { return ::read(fd, buf, size); };
}

FdStream::WriteFn FdStream::plain_write() {
  return [](int fd, const void* buf, std::size_t size) { return ::write(fd, buf, size); };
}

FdStream::ReadFn FdStream::socket_read() {
  return [](int fd, void* buf, std::size_t size) { return ::recv(fd, buf, size, 0); };
}

FdStream::WriteFn FdStream::socket_write() {
  return
      [](int fd, const void* buf, std::size_t size) { return ::send(fd, buf, size, MSG_NOSIGNAL); };
}

FdStream::FdStream(EventLoop& loop, int fd, ReadFn read, WriteFn write)
    : state_(std::make_shared<State>(loop, fd, std::move(read), std::move(write))) {}

FdStream::~FdStream() { close(); }

void FdStream::start(Handlers handlers) {
  State& s = *state_;
  s.handlers = std::move(handlers);
  if (s.fd < 0 || s.watched) return;
  const std::weak_ptr<State> weak = state_;
  s.watched = s.loop.watch_events(
      s.fd,
      [weak] {
        const auto st = weak.lock();
        if (!st) return short{0};
        return static_cast<short>((st->paused ? 0 : POLLIN) | (st->out.empty() ? 0 : POLLOUT));
      },
      [weak](short revents) {
        if (const auto st = weak.lock()) st->ready(revents);
      });
}

void FdStream::write(const std::uint8_t* data, std::size_t size) {
  State& s = *state_;
  if (s.fd < 0 || size == 0) return;
  const bool was_empty = s.out.empty();
  s.out.insert(s.out.end(), data, data + size);
  // Behind bytes that wait for the descriptor: they go when it takes them.
  if (was_empty) {
    const auto keep = state_;
    keep->flush();
  }
}

std::size_t FdStream::unsent() const { return state_->out.size(); }

void FdStream::pause_reading(bool paused) { state_->paused = paused; }

bool FdStream::is_open() const { return state_->fd >= 0; }

void FdStream::close() {
  state_->close();
  state_->reported = true;
}

int FdStream::fd() const { return state_->fd; }

}  // namespace norbeck::daemon
