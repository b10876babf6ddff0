#include "fd_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "log_sink.h"  // errno_text

namespace norbeck::daemon {

struct FdStream::State {
  State(EventLoop& l, int f, ReadFn r, WriteFn w)
      : loop(l), fd(f), read(std::move(r)), write(std::move(w)) {}

  EventLoop& loop;
  int fd;
  ReadFn read;
  WriteFn write;
  Handlers handlers;
  bool started = false;
  bool paused = false;
  // Bytes out[sent..] wait for the descriptor.
  std::vector<std::uint8_t> out;
  std::size_t sent = 0;

  // A failed write waits for the loop to report it: nothing more is taken.
  bool failing = false;

  std::size_t unsent() const { return out.size() - sent; }

  // Ends the stream after a failure: closes it, then tells the owner, with
  // the state kept alive by the caller's reference until it returns.
  static void fail(const std::shared_ptr<State>& s, const std::string& why) {
    const auto closed = s->shut();
    if (closed) closed(why);
  }

  // Closes the descriptor and forgets the handlers; returns closed() to
  // call, if any (called by the caller once nothing of this is touched).
  std::function<void(const std::string&)> shut() {
    if (fd < 0) return {};
    if (started) loop.unwatch(fd);
    ::close(fd);
    fd = -1;
    std::vector<std::uint8_t>().swap(out);
    sent = 0;
    std::function<void(const std::string&)> closed = std::move(handlers.closed);
    handlers = Handlers{};
    return closed;
  }

  // Writes what the descriptor takes now.  Returns the error text when a
  // write failed ("" while all is well).
  std::string flush() {
    while (sent < out.size()) {
      const ssize_t n = write(fd, out.data() + sent, out.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return "write failed: " +
             (n == 0 ? std::string("the descriptor took nothing") : errno_text(errno));
    }
    if (sent == out.size()) {
      out.clear();
      sent = 0;
    } else if (sent > out.size() / 2) {
      // Keeps the buffer from growing by what was sent long ago.
      out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(sent));
      sent = 0;
    }
    return "";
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
  if (s.started || s.fd < 0) return;
  s.handlers = std::move(handlers);
  s.started = true;
  const std::weak_ptr<State> weak = state_;
  const bool watched = s.loop.watch_events(
      s.fd,
      [weak]() -> short {
        const auto p = weak.lock();
        if (!p) return 0;
        return static_cast<short>((p->paused ? 0 : POLLIN) | (p->unsent() > 0 ? POLLOUT : 0));
      },
      [weak](short revents) {
        const auto p = weak.lock();  // the callbacks may destroy the stream
        if (!p || p->fd < 0) return;
        if ((revents & POLLNVAL) != 0)
          return State::fail(p, "read failed: the descriptor is not open");
        if (p->unsent() > 0 && (revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
          const std::size_t before = p->unsent();
          const std::string error = p->flush();
          if (!error.empty()) return State::fail(p, error);
          if (before > 0 && p->unsent() == 0 && p->handlers.drained) {
            const auto drained = p->handlers.drained;
            drained();
            if (p->fd < 0) return;
          }
        }
        if (p->paused || (revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        std::uint8_t buf[kReadChunk];
        const ssize_t n = p->read(p->fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0) return State::fail(p, "read failed: " + errno_text(errno));
        if (n == 0) return State::fail(p, "end of stream");
        if (p->handlers.received) {
          const auto received = p->handlers.received;  // it may close the stream
          received(buf, static_cast<std::size_t>(n));
        }
      });
  if (!watched) {
    const int error = errno;
    // Reported from the loop, as every other end of the stream.
    s.loop.defer([weak, error] {
      if (const auto p = weak.lock())
        State::fail(p, "read failed: cannot watch the descriptor: " + errno_text(error));
    });
    // Not watched: shut() must not unwatch a descriptor of someone else.
    s.started = false;
  }
}

void FdStream::write(const std::uint8_t* data, std::size_t size) {
  State& s = *state_;
  if (s.fd < 0 || s.failing || size == 0) return;
  const bool waiting = s.unsent() > 0;
  s.out.insert(s.out.end(), data, data + size);
  if (waiting || !s.started) return;  // after what waits, in order
  // Straight out when the descriptor takes it; an error is reported from the
  // loop, not from inside the caller's write().
  const std::string error = s.flush();
  if (!error.empty()) {
    const std::weak_ptr<State> weak = state_;
    std::vector<std::uint8_t>().swap(s.out);
    s.sent = 0;
    s.failing = true;
    s.loop.defer([weak, error] {
      if (const auto p = weak.lock()) State::fail(p, error);
    });
  }
}

std::size_t FdStream::unsent() const { return state_->unsent(); }

void FdStream::pause_reading(bool paused) { state_->paused = paused; }

bool FdStream::is_open() const { return state_->fd >= 0; }

void FdStream::close() { (void)state_->shut(); }

int FdStream::fd() const { return state_->fd; }

}  // namespace norbeck::daemon
