// A ByteStream over an overlapped HANDLE attached to the Windows event loop:
// a named-pipe instance, a COM port.  One read of up to kReadChunk bytes is
// pending at a time; writes go out in the order written, one WriteFile
// pending at a time.  Windows only.
//
// The stream owns the handle: close() (and the destructor) cancels what is
// pending with CancelIoEx and closes the handle.  The buffers and OVERLAPPEDs
// of the cancelled operations live on until the loop has delivered their
// completions, so the system never writes to freed memory and no callback
// reaches the caller after close().
//
// closed() comes once: "end of stream" on ERROR_BROKEN_PIPE,
// ERROR_PIPE_NOT_CONNECTED, ERROR_HANDLE_EOF; "read failed: <message>" or
// "write failed: <message>" on any other error.  A read that completes with
// 0 bytes (a COM port's read time-out, an empty message) or ends with
// ERROR_TIMEOUT (Wine's way of ending a COM read at its time-out) hands over
// what it brought and is started again.
//
// A COM port: a read ends when it has all the bytes it asked for or at the
// port's read time-outs.  With no time-outs (all of COMMTIMEOUTS' read fields
// 0, as the library's receiver sets them) give read_size 1, so each byte is
// handed over as it comes; the {MAXDWORD, MAXDWORD, n} setting that returns
// at the first byte on Windows did not under Wine.
#pragma once

#include <windows.h>

#include <memory>

#include "byte_stream.h"
#include "event_loop.h"

namespace norbeck::daemon {

class HandleStream final : public ByteStream {
 public:
  // `handle` was opened with FILE_FLAG_OVERLAPPED and attached to `loop`
  // (EventLoop::attach); the loop outlives the stream.  Each read asks for
  // read_size bytes (1 to kReadChunk).
  HandleStream(EventLoop& loop, HANDLE handle, std::size_t read_size = kReadChunk);
  ~HandleStream() override;

  void start(Handlers handlers) override;
  void write(const std::uint8_t* data, std::size_t size) override;
  std::size_t unsent() const override;
  void pause_reading(bool paused) override;
  bool is_open() const override;
  void close() override;

  // The handle while open (for GetNamedPipeClientProcessId and the like),
  // else INVALID_HANDLE_VALUE.
  HANDLE handle() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace norbeck::daemon
