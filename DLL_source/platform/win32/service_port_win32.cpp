// The MCU line through the norbeckd service on Windows: its named pipe,
// which carries the MCU's own frames, and the choice between it and the
// serial port at Connect().
//
// The receiver's design is the serial port's: one overlapped ReadFile
// pending at a time, and WaitForMultipleObjects on its event and on the
// port's stop event, so the receiver sleeps until bytes come or Disconnect
// wakes it.  A pipe read completes with whatever the service has written
// (up to the receiver's buffer), so no second read for queued bytes is
// needed.  The service ending (ERROR_BROKEN_PIPE) is a lost line.
#include "service_port_win32.h"

#include <cwchar>
#include <memory>

namespace norbeck {
namespace {

constexpr DWORD kNameBufferSize = 260;
// A request written to a service that stops reading fails after this time,
// as a write on a stalled serial line does.
constexpr DWORD kWriteTimeoutMs = 1500;

HANDLE make_event() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

void close_event(HANDLE e) {
  if (e != nullptr) ::CloseHandle(e);
}

// Ends the overlapped operation `ov` on h: cancelled, then waited for, so
// that neither the OVERLAPPED nor its buffer is in use after this.  Returns
// the bytes it moved before it ended.
DWORD cancel_and_finish(HANDLE h, OVERLAPPED& ov) {
  (void)::CancelIoEx(h, &ov);
  DWORD n = 0;
  (void)::GetOverlappedResult(h, &ov, &n, TRUE);
  return n;
}

// The pipe after Connect.  read() runs on the receiver thread only; write()
// runs under the connection's port lock; wake() may come from any thread.
// Each direction has an OVERLAPPED and an event of its own.  No operation
// outlives the call that started it.
class PipePort final : public Port {
 public:
  // Takes over the pipe and the three events.
  PipePort(HANDLE h, HANDLE stop, HANDLE read_done, HANDLE write_done)
      : h_(h), stop_(stop), read_done_(read_done), write_done_(write_done) {}
  ~PipePort() override {
    ::CloseHandle(h_);
    close_event(stop_);
    close_event(read_done_);
    close_event(write_done_);
  }
  PipePort(const PipePort&) = delete;
  PipePort& operator=(const PipePort&) = delete;

  ReadResult read(std::uint8_t* buf, std::size_t cap) override {
    if (hung_up_ || cap == 0) {
      // Nothing more comes from this pipe: only a wake-up ends the wait.
      if (::WaitForSingleObject(stop_, INFINITE) == WAIT_OBJECT_0) ::ResetEvent(stop_);
      return {ReadStatus::kIdle, 0};
    }
    const DWORD want = cap < MAXDWORD ? static_cast<DWORD>(cap) : MAXDWORD;
    OVERLAPPED ov{};
    ov.hEvent = read_done_;
    DWORD got = 0;
    if (!::ReadFile(h_, buf, want, nullptr, &ov)) {
      // ERROR_MORE_DATA: part of a longer message is in (its count comes
      // below).
      const DWORD error = ::GetLastError();
      if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return ended(error, 0);
      HANDLE waits[2] = {stop_, read_done_};
      if (error == ERROR_IO_PENDING &&
          ::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
        // Woken: the read is cancelled (keeping what it already has).
        ::ResetEvent(stop_);
        got = cancel_and_finish(h_, ov);
        return got > 0 ? ReadResult{ReadStatus::kData, got} : ReadResult{ReadStatus::kIdle, 0};
      }
    }
    if (!::GetOverlappedResult(h_, &ov, &got, FALSE)) return ended(::GetLastError(), got);
    return got > 0 ? ReadResult{ReadStatus::kData, got} : ReadResult{ReadStatus::kIdle, 0};
  }

  bool write(const std::uint8_t* data, std::size_t len) override {
    OVERLAPPED ov{};
    ov.hEvent = write_done_;
    if (!::WriteFile(h_, data, static_cast<DWORD>(len), nullptr, &ov)) {
      if (::GetLastError() != ERROR_IO_PENDING) return false;  // ERROR_NO_DATA: the service went
      // The pipe's buffer is full: the service has stopped reading.
      if (::WaitForSingleObject(write_done_, kWriteTimeoutMs) != WAIT_OBJECT_0) {
        (void)cancel_and_finish(h_, ov);
        return false;
      }
    }
    DWORD written = 0;
    return ::GetOverlappedResult(h_, &ov, &written, FALSE) != FALSE && written == len;
  }

  void wake() override { (void)::SetEvent(stop_); }

 private:
  // A read that ended with `error`.  A message-mode server's longer message
  // (ERROR_MORE_DATA) still delivered `got` bytes; anything else means the
  // service has gone (ERROR_BROKEN_PIPE) or the pipe is unusable: the line
  // is lost until Disconnect.
  ReadResult ended(DWORD error, DWORD got) {
    if (error == ERROR_MORE_DATA && got > 0) return {ReadStatus::kData, got};
    if (error == ERROR_OPERATION_ABORTED) return {ReadStatus::kIdle, 0};
    hung_up_ = true;
    return {ReadStatus::kHungUp, 0};
  }

  const HANDLE h_;
  const HANDLE stop_;        // wake(): manual reset, reset by read()
  const HANDLE read_done_;   // the OVERLAPPED event of the receiver's reads
  const HANDLE write_done_;  // the OVERLAPPED event of the writes
  bool hung_up_ = false;     // touched only by the receiver thread
};

// Opens the pipe, waiting (at most kPipeBusyWaitMs in all) while every
// instance is busy.
HANDLE open_pipe(const wchar_t* name, PipeOutcome& outcome) {
  const ULONGLONG start = ::GetTickCount64();
  bool seen = false;
  for (;;) {
    // SECURITY_IDENTIFICATION: the service may learn who the caller is, but
    // cannot act as the caller.
    const HANDLE h = ::CreateFileW(
        name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    const DWORD error = ::GetLastError();
    if (!seen && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) {
      outcome = PipeOutcome::kAbsent;
      return INVALID_HANDLE_VALUE;
    }
    // Access denied, or the pipe vanished while this client waited for it.
    outcome = PipeOutcome::kRefused;
    if (error != ERROR_PIPE_BUSY) return INVALID_HANDLE_VALUE;
    seen = true;
    const ULONGLONG spent = ::GetTickCount64() - start;
    if (spent >= kPipeBusyWaitMs) return INVALID_HANDLE_VALUE;
    // Returns when an instance is free (another client may still take it
    // first: then the loop waits again), or after the time left.
    if (!::WaitNamedPipeW(name, kPipeBusyWaitMs - static_cast<DWORD>(spent)) &&
        ::GetLastError() == ERROR_SEM_TIMEOUT) {
      return INVALID_HANDLE_VALUE;
    }
  }
}

// Waits for the service's greeting on the new connection.
bool greeted(HANDLE h, HANDLE event) {
  std::uint8_t byte = 0;
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD got = 0;
  if (!::ReadFile(h, &byte, 1, nullptr, &ov)) {
    if (::GetLastError() != ERROR_IO_PENDING) return false;
    if (::WaitForSingleObject(event, kGreetingWaitMs) != WAIT_OBJECT_0) {
      (void)cancel_and_finish(h, ov);
      return false;
    }
  }
  return ::GetOverlappedResult(h, &ov, &got, FALSE) && got == 1 && byte == kServiceGreeting;
}

// An environment variable when it is set, not empty and fits.
bool read_variable(const wchar_t* variable, wchar_t (&value)[kNameBufferSize]) {
  const DWORD n = ::GetEnvironmentVariableW(variable, value, kNameBufferSize);
  return n > 0 && n < kNameBufferSize;
}

}  // namespace

bool is_pipe_name(const wchar_t* name) {
  return ::_wcsnicmp(name, kPipePrefix, std::wcslen(kPipePrefix)) == 0;
}

std::unique_ptr<Port> connect_service_pipe(const wchar_t* name, PipeOutcome& outcome) {
  const HANDLE h = open_pipe(name, outcome);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  outcome = PipeOutcome::kRefused;
  HANDLE stop = make_event();
  HANDLE read_done = make_event();
  HANDLE write_done = make_event();
  if (stop == nullptr || read_done == nullptr || write_done == nullptr || !greeted(h, read_done)) {
    close_event(stop);
    close_event(read_done);
    close_event(write_done);
    ::CloseHandle(h);
    return nullptr;
  }
  outcome = PipeOutcome::kConnected;
  return std::make_unique<PipePort>(h, stop, read_done, write_done);
}

std::unique_ptr<Port> open_chosen_port() {
  wchar_t port[kNameBufferSize] = {};
  PipeOutcome outcome = PipeOutcome::kAbsent;
  if (read_variable(L"NORBECK_PORT", port)) {
    return is_pipe_name(port) ? connect_service_pipe(port, outcome) : open_serial_port();
  }
  wchar_t pipe[kNameBufferSize] = {};
  const wchar_t* name = read_variable(L"NORBECK_SOCKET", pipe) ? pipe : kDefaultServicePipe;
  std::unique_ptr<Port> through_service = connect_service_pipe(name, outcome);
  if (through_service) return through_service;
  // A pipe that refuses this client belongs to a service that runs and
  // holds the serial port: no second opener beside it.
  return outcome == PipeOutcome::kAbsent ? open_serial_port() : nullptr;
}

}  // namespace norbeck
