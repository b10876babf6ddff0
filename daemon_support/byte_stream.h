// A connection or line the event loop drives: a client of the data socket or
// pipe, a control connection, the MCU's serial line.  The service's modules
// read and write through it instead of raw descriptors or handles, so the same
// module runs on POSIX (fd_stream.h: a non-blocking descriptor) and on Windows
// (handle_stream.h: an overlapped HANDLE on the loop's completion port).
// Portable: no platform header.
//
// All calls and callbacks happen in the loop's thread.  A callback may call
// anything on the stream, close() and destroying it included (the stream
// takes care not to touch itself after a callback that closed it).
//
// Bounds: a stream reads at most kReadChunk bytes at a time and keeps one
// read pending; it does not bound its output queue: the caller bounds it with
// unsent() (as Clients does with its per-client output limit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace norbeck::daemon {

class ByteStream {
 public:
  // The most bytes one received() call hands over.
  static constexpr std::size_t kReadChunk = 4096;

  struct Handlers {
    // Bytes that came, in order; never empty.
    std::function<void(const std::uint8_t* data, std::size_t size)> received;
    // End of stream or an error ("end of stream", "read failed: ...",
    // "write failed: ..."): the stream is closed when this is called, and it
    // is called at most once.  Not called after close().
    std::function<void(const std::string& why)> closed;
    // Optional: all output has been written (unsent() is 0 again).
    std::function<void()> drained;
  };

  ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  // Closes the stream (as close()).
  virtual ~ByteStream() = default;

  // Begins reading; the handlers stay until the stream is closed.  Once.
  virtual void start(Handlers handlers) = 0;
  // Queues the bytes; they are sent as the other end takes them, in the order
  // written.  Ignored once the stream is closed.
  virtual void write(const std::uint8_t* data, std::size_t size) = 0;
  // Bytes written but not yet taken by the other end.
  virtual std::size_t unsent() const = 0;
  // While paused, received() is not called (bytes a pending read brings are
  // kept, at most kReadChunk, and handed over after resuming) and nothing more
  // is read; an end of stream is reported after resuming.
  virtual void pause_reading(bool paused) = 0;
  // False once closed (by close(), end of stream or an error).
  virtual bool is_open() const = 0;
  // Closes the descriptor or handle; unsent output is dropped.  No callback
  // after it.  Closing a closed stream does nothing.
  virtual void close() = 0;
};

}  // namespace norbeck::daemon
