#include "handle_stream.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace norbeck::daemon {
namespace {

// The most one WriteFile is given (the rest follows when it completes).
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;

std::string error_text(DWORD error) {
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, text, sizeof text, nullptr);
  std::string s(text, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  if (s.empty()) s = "Windows error";
  return s + " (error " + std::to_string(error) + ")";
}

// The other end is gone: the end of the stream, not a failure.
bool is_end(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
         error == ERROR_HANDLE_EOF;
}

}  // namespace

// Lives while the stream is open and, after it closed, until the loop has
// delivered the completions of what was pending (self_read, self_write).
struct HandleStream::State : std::enable_shared_from_this<State> {
  State(EventLoop& l, HANDLE h, std::size_t size)
      : loop(l),
        handle(h),
        read_size(static_cast<DWORD>(std::clamp<std::size_t>(size, 1, kReadChunk))) {}

  EventLoop& loop;
  HANDLE handle;
  DWORD read_size;
  Handlers handlers;
  bool open = true;
  bool started = false;
  bool paused = false;
  // A failure found while starting an operation, reported from the loop.
  bool failing = false;

  EventLoop::Overlapped read_op;
  std::uint8_t buf[kReadChunk] = {};
  std::shared_ptr<State> self_read;  // while a read is pending
  // What a read brought while paused: bytes in buf, or the end.
  std::size_t held = 0;
  bool held_end = false;
  std::string held_why;

  EventLoop::Overlapped write_op;
  std::shared_ptr<State> self_write;  // while a write is pending
  std::vector<std::uint8_t> writing;  // writing[written..] is being written
  std::size_t written = 0;
  std::vector<std::uint8_t> queued;  // after writing

  std::size_t unsent() const { return writing.size() - written + queued.size(); }

  void shut() {
    if (!open) return;
    open = false;
    handlers = Handlers{};
    // The system ends what is pending; its completions still come through
    // the port and release this state.
    if (self_read || self_write) (void)CancelIoEx(handle, nullptr);
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    std::vector<std::uint8_t>().swap(queued);
  }

  void fail(const std::string& why) {
    if (!open) return;
    const auto keep = shared_from_this();
    const auto closed = std::move(handlers.closed);
    shut();
    if (closed) closed(why);
  }

  // Reports a failure from the loop, not from inside the caller's call.
  void fail_later(std::string why) {
    failing = true;
    std::weak_ptr<State> weak = shared_from_this();
    loop.defer([weak, why = std::move(why)] {
      if (const auto s = weak.lock()) s->fail(why);
    });
  }

  void start_read() {
    if (!open || !started || paused || failing || self_read || held > 0 || held_end) return;
    read_op.ov = OVERLAPPED{};
    if (!ReadFile(handle, buf, read_size, nullptr, &read_op.ov)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) {
        // Failed at once: nothing comes through the port.
        fail_later(is_end(error) ? "end of stream" : "read failed: " + error_text(error));
        return;
      }
    }
    self_read = shared_from_this();  // done() comes either way
  }

  void read_done(DWORD error, DWORD bytes) {
    const auto keep = std::move(self_read);
    if (!open) return;
    if (error == ERROR_TIMEOUT) error = 0;  // Wine: a COM read's time-out
    if (error != 0) {
      const std::string why = is_end(error) ? "end of stream" : "read failed: " + error_text(error);
      if (paused) {
        held_end = true;
        held_why = why;
        return;
      }
      fail(why);
      return;
    }
    if (bytes == 0) {  // a COM port's time-out, an empty message
      start_read();
      return;
    }
    if (paused) {
      held = bytes;
      return;
    }
    deliver(bytes);
  }

  void deliver(std::size_t bytes) {
    const auto keep = shared_from_this();
    if (handlers.received) {
      const auto received = handlers.received;  // it may close the stream
      received(buf, bytes);
    }
    start_read();
  }

  // Hands over what came while paused, from the loop.
  void resume_later() {
    std::weak_ptr<State> weak = shared_from_this();
    loop.defer([weak] {
      const auto s = weak.lock();
      if (!s || !s->open || s->paused) return;
      if (s->held > 0) {
        const std::size_t bytes = s->held;
        s->held = 0;
        s->deliver(bytes);
      } else if (s->held_end) {
        s->held_end = false;
        s->fail(s->held_why);
      }
    });
  }

  void start_write() {
    if (!open || !started || failing || self_write) return;
    if (written == writing.size()) {
      writing.clear();
      written = 0;
      if (queued.empty()) return;
      writing.swap(queued);
    }
    const std::size_t size = std::min(writing.size() - written, kWriteChunk);
    write_op.ov = OVERLAPPED{};
    if (!WriteFile(handle, writing.data() + written, static_cast<DWORD>(size), nullptr,
                   &write_op.ov)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) {
        fail_later("write failed: " + error_text(error));
        return;
      }
    }
    self_write = shared_from_this();
  }

  void write_done(DWORD error, DWORD bytes) {
    const auto keep = std::move(self_write);
    if (!open) return;
    if (error != 0) {
      fail("write failed: " + error_text(error));
      return;
    }
    written += std::min<std::size_t>(bytes, writing.size() - written);
    start_write();
    if (open && unsent() == 0 && handlers.drained) {
      const auto drained = handlers.drained;
      drained();
    }
  }
};

HandleStream::HandleStream(EventLoop& loop, HANDLE handle, std::size_t read_size)
    : state_(std::make_shared<State>(loop, handle, read_size)) {
  State* s = state_.get();
  // The state outlives every pending operation (self_read, self_write):
  // the raw pointer is valid whenever the loop calls these.
  s->read_op.done = [s](DWORD error, DWORD bytes) { s->read_done(error, bytes); };
  s->write_op.done = [s](DWORD error, DWORD bytes) { s->write_done(error, bytes); };
}

HandleStream::~HandleStream() { close(); }

void HandleStream::start(Handlers handlers) {
  State& s = *state_;
  if (s.started || !s.open) return;
  s.handlers = std::move(handlers);
  s.started = true;
  s.start_read();
  s.start_write();
}

void HandleStream::write(const std::uint8_t* data, std::size_t size) {
  State& s = *state_;
  if (!s.open || s.failing || size == 0) return;
  s.queued.insert(s.queued.end(), data, data + size);
  s.start_write();
}

std::size_t HandleStream::unsent() const { return state_->unsent(); }

void HandleStream::pause_reading(bool paused) {
  State& s = *state_;
  if (s.paused == paused) return;
  s.paused = paused;
  if (paused || !s.open) return;
  if (s.held > 0 || s.held_end) {
    s.resume_later();
  } else {
    s.start_read();
  }
}

bool HandleStream::is_open() const { return state_->open; }

void HandleStream::close() { state_->shut(); }

HANDLE HandleStream::handle() const { return state_->open ? state_->handle : INVALID_HANDLE_VALUE; }

}  // namespace norbeck::daemon
