// A ByteStream over a non-blocking descriptor watched by the POSIX event loop
// (watch_events): a client socket, a control connection, a serial line.  The
// functions that read and write are passed in (read/write for a line,
// recv/send with MSG_NOSIGNAL for a socket), so each keeps its own calls.
// POSIX only.
//
// The stream owns the descriptor: close() (and the destructor) unwatches and
// closes it.  It reads at most kReadChunk bytes per readiness, writes while
// the descriptor takes bytes, and asks for POLLOUT only while output waits.
//
// closed() comes once: "end of stream" when a read returns 0 or the
// descriptor hung up with nothing left to read; "read failed: <strerror>",
// "write failed: <strerror>" on an error (EAGAIN and EINTR are no errors).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "byte_stream.h"
#include "event_loop.h"

namespace norbeck::daemon {

class FdStream final : public ByteStream {
 public:
  // ssize_t (int fd, void* buf, size_t size): as read(2) / recv(2).
  using ReadFn = std::function<ssize_t(int fd, void* buf, std::size_t size)>;
  // ssize_t (int fd, const void* buf, size_t size): as write(2) / send(2).
  using WriteFn = std::function<ssize_t(int fd, const void* buf, std::size_t size)>;

  // The calls of a descriptor that is no socket: read(2) and write(2).
  static ReadFn plain_read();
  static WriteFn plain_write();
  // A socket's: recv(2) and send(2) with MSG_NOSIGNAL.
  static ReadFn socket_read();
  static WriteFn socket_write();

  // `fd` is non-blocking; the loop outlives the stream.  Nothing is watched
  // before start(); bytes written before it wait for it.
  FdStream(EventLoop& loop, int fd, ReadFn read = plain_read(), WriteFn write = plain_write());
  ~FdStream() override;

  void start(Handlers handlers) override;
  void write(const std::uint8_t* data, std::size_t size) override;
  std::size_t unsent() const override;
  void pause_reading(bool paused) override;
  bool is_open() const override;
  void close() override;

  // The descriptor while open (for tcflush and the like), else -1.
  int fd() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace norbeck::daemon
