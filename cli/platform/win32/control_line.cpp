// norbeckd's control pipe on Windows: the same JSON lines as the control
// socket on Linux, over \\.\pipe\norbeck-control opened for overlapped I/O
// so that every wait is bounded and an interruption ends it.
#include "control_line.h"

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "interruption_wait.h"
#include "platform_defaults.h"
#include "win32_error.h"

namespace norbeck::cli {
namespace {

constexpr int kConnectTimeoutMs = 2000;
// A write the service does not take within this time counts as a closed
// connection (the service reads every request line at once).
constexpr DWORD kWriteTimeoutMs = 5000;

// Waits for an overlapped operation, at most timeout_ms (INFINITE) and, with
// `interrupt`, until the interruption; cancels it when it has not ended.
// WAIT_OBJECT_0 when it ended (its result in *bytes / the return of
// GetOverlappedResult in *ok), WAIT_TIMEOUT, WAIT_OBJECT_0 + 1 (interrupted)
// or WAIT_FAILED.
DWORD finish(HANDLE file, OVERLAPPED* ov, DWORD timeout_ms, HANDLE interrupt, DWORD* bytes,
             bool* ok) {
  HANDLE waits[2] = {ov->hEvent, interrupt};
  const DWORD r =
      ::WaitForMultipleObjects(interrupt != nullptr ? 2U : 1U, waits, FALSE, timeout_ms);
  if (r != WAIT_OBJECT_0) ::CancelIoEx(file, ov);
  // Always wait for the end: the OVERLAPPED and the buffer are the caller's.
  *ok = ::GetOverlappedResult(file, ov, bytes, TRUE) != 0;
  // An operation that ended before the cancel counts as ended.
  if (*ok || ::GetLastError() != ERROR_OPERATION_ABORTED) return WAIT_OBJECT_0;
  return r;
}

}  // namespace

struct ControlLine::Impl {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

ControlLine::ControlLine() : impl_(std::make_unique<Impl>()) {}

ControlLine::~ControlLine() {
  if (impl_->pipe != INVALID_HANDLE_VALUE) ::CloseHandle(impl_->pipe);
  if (impl_->event != nullptr) ::CloseHandle(impl_->event);
}

std::optional<Failure> ControlLine::open(const std::string& path) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  DWORD err = 0;
  for (;;) {
    // Identification only: a server that is not norbeckd cannot act as
    // this user.
    impl_->pipe = ::CreateFileA(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (impl_->pipe != INVALID_HANDLE_VALUE) return std::nullopt;
    err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY) break;
    // Every instance is taken: wait for one, within the bound.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return Failure{kExitNoDevice, "norbeckd's " + std::string(kControlEndpoint) + " " + path +
                                        " stayed busy for " + std::to_string(kConnectTimeoutMs) +
                                        " ms; try again"};
    }
    ::WaitNamedPipeA(path.c_str(), static_cast<DWORD>(left));
  }
  if (err == ERROR_ACCESS_DENIED) {
    return Failure{kExitPermission, "permission denied on norbeckd's control pipe " + path +
                                        "; add the user to the local group " + kUsersGroup +
                                        " (net localgroup \"" + kUsersGroup +
                                        "\" USER /add, then log on again), or run as an "
                                        "administrator"};
  }
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_BAD_PATHNAME) {
    return Failure{kExitNoDevice, "norbeckd does not answer on " + path + " (not running?); " +
                                      kStartService +
                                      ", or set NORBECK_CONTROL_SOCKET to its control pipe"};
  }
  return Failure{kExitNoDevice, "cannot connect to norbeckd's control pipe " + path + ": " +
                                    win32_error_text(err)};
}

bool ControlLine::send_all(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED ov{};
    ov.hEvent = impl_->event;
    ::ResetEvent(impl_->event);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1U << 20));
    DWORD n = 0;
    if (::WriteFile(impl_->pipe, data + done, chunk, &n, &ov) == 0) {
      if (::GetLastError() != ERROR_IO_PENDING) return false;
      bool ok = false;
      if (finish(impl_->pipe, &ov, kWriteTimeoutMs, nullptr, &n, &ok) != WAIT_OBJECT_0 || !ok) {
        return false;
      }
    } else if (!::GetOverlappedResult(impl_->pipe, &ov, &n, TRUE)) {
      return false;
    }
    done += n;
  }
  return true;
}

ControlLine::Read ControlLine::read_some(char* buf, std::size_t capacity, std::size_t* got,
                                         int timeout_ms, bool interruptible, std::string* error) {
  *got = 0;
  OVERLAPPED ov{};
  ov.hEvent = impl_->event;
  ::ResetEvent(impl_->event);
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(capacity, 1U << 20));
  bool ok = ::ReadFile(impl_->pipe, buf, want, &n, &ov) != 0;
  DWORD r = WAIT_OBJECT_0;
  if (!ok) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return Read::kClosed;
    if (err == ERROR_MORE_DATA) {
      ok = true;  // a message longer than the buffer: the rest comes next
    } else if (err != ERROR_IO_PENDING) {
      *error = "reading norbeckd's control pipe: " + win32_error_text(err);
      return Read::kFailed;
    } else {
      r = finish(impl_->pipe, &ov, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms),
                 interruptible ? interruption_event() : nullptr, &n, &ok);
    }
  } else {
    ok = ::GetOverlappedResult(impl_->pipe, &ov, &n, TRUE) != 0;
  }
  if (r == WAIT_TIMEOUT) return Read::kTimedOut;
  if (r == WAIT_OBJECT_0 + 1) return Read::kInterrupted;
  if (r == WAIT_FAILED) {
    *error = "waiting for norbeckd's control pipe: " + win32_error_text(::GetLastError());
    return Read::kFailed;
  }
  if (!ok) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_MORE_DATA) {
      *got = n;
      return Read::kData;
    }
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return Read::kClosed;
    *error = "reading norbeckd's control pipe: " + win32_error_text(err);
    return Read::kFailed;
  }
  *got = n;
  return Read::kData;
}

}  // namespace norbeck::cli
