// Windows serial port: COM5 through the Win32 communications functions,
// with overlapped I/O; and the port provider, which goes through the
// norbeckd service's pipe instead when the service runs
// (service_port_win32.cpp).
//
// The receiver keeps one overlapped one-byte ReadFile pending and waits in
// WaitForMultipleObjects for it or for the port's stop event, so it sleeps
// until a byte arrives or Disconnect wakes it; then it reads whatever else is
// already queued.  The read time-outs are all zero (a read waits for its
// bytes without limit), so an idle line wakes nobody.  Writes are overlapped
// too and bounded by the 1500 ms write time-out.
//
// WaitCommEvent(EV_RXCHAR) is not used: under Wine on a pseudo-terminal it
// completes with ERROR_OPERATION_ABORTED at once, again and again (Wine asks
// for the modem lines, which a pseudo-terminal does not have), so a receiver
// built on it would spin there.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "port.h"
#include "service_port_win32.h"

namespace norbeck {
namespace {

constexpr int kPortNumber = 5;
constexpr DWORD kPathBufferSize = 260;
constexpr char kDeviceNamespace[] = "\\\\.\\";

// Flag word bits of the DCB cleared by the configuration: fParity (0x0002),
// fDtrControl (0x0030) and fRtsControl (0x3000).
static_assert(DTR_CONTROL_DISABLE == 0 && RTS_CONTROL_DISABLE == 0, "disabled line control is 0");

HANDLE open_by_name(const char* name) {
  // Read and write, not shared, the device must exist, overlapped I/O.
  return ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

// "COM5", then "\\.\COM5"; with NORBECK_PORT set and not empty, that name,
// then the same name in the device namespace.
HANDLE open_mcu_port() {
  char name[kPathBufferSize] = {};
  const DWORD n = ::GetEnvironmentVariableA("NORBECK_PORT", name, kPathBufferSize);
  if (n == 0 || n >= kPathBufferSize) {
    std::snprintf(name, sizeof name, "COM%d", kPortNumber);
  }
  HANDLE h = open_by_name(name);
  if (h != INVALID_HANDLE_VALUE) return h;

  if (std::strncmp(name, kDeviceNamespace, sizeof kDeviceNamespace - 1) == 0)
    return INVALID_HANDLE_VALUE;
  char device[kPathBufferSize] = {};
  if (n == 0 || n >= kPathBufferSize) {
    std::snprintf(device, sizeof device, "\\\\.\\COM%d", kPortNumber);
  } else if (std::snprintf(device, sizeof device, "%s%s", kDeviceNamespace, name) >=
             static_cast<int>(sizeof device)) {
    return INVALID_HANDLE_VALUE;
  }
  return open_by_name(device);
}

// 115200 baud, 8N1, no parity check, DTR and RTS disabled; every other flag
// as the driver reported it.
bool configure_line(HANDLE h) {
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) return false;
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fParity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  return ::SetCommState(h, &dcb) != FALSE;
}

// A write may take up to 1500 ms.
constexpr DWORD kWriteTimeoutMs = 1500;
// How much longer than the write time-out a write is waited for before it is
// cancelled: only a driver that ignores its time-outs ever needs this.
constexpr DWORD kWriteBackstopMs = 500;

// Reads without any time-out: a read waits until it has its bytes (or is
// cancelled), so the pending one-byte read costs nothing while the line is
// silent.  Writes time out after 1500 ms.
bool configure_timeouts(HANDLE h) {
  COMMTIMEOUTS t;
  std::memset(&t, 0, sizeof t);
  if (!::GetCommTimeouts(h, &t)) return false;
  t.ReadIntervalTimeout = 0;
  t.ReadTotalTimeoutMultiplier = 0;
  t.ReadTotalTimeoutConstant = 0;
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = kWriteTimeoutMs;
  return ::SetCommTimeouts(h, &t) != FALSE;
}

// An unnamed manual-reset event, not signalled; nullptr when it cannot be made.
HANDLE make_event() { return ::CreateEventA(nullptr, TRUE, FALSE, nullptr); }

void close_event(HANDLE e) {
  if (e != nullptr) ::CloseHandle(e);
}

// The port after Connect.  read() runs on the receiver thread only; write()
// runs under the connection's port lock, one at a time; wake() may come from
// any thread.  Each direction has an OVERLAPPED and an event of its own, so a
// write never waits for the pending read.
class Win32Port final : public Port {
 public:
  // Takes over the port and the three events.
  Win32Port(HANDLE h, HANDLE stop, HANDLE read_done, HANDLE write_done)
      : h_(h), stop_(stop), read_done_(read_done), write_done_(write_done) {}
  ~Win32Port() override {
    // The OVERLAPPED and the byte of a read still in progress must stay
    // until it has ended.
    if (read_pending_) {
      (void)::CancelIoEx(h_, &read_ov_);
      DWORD n = 0;
      (void)::GetOverlappedResult(h_, &read_ov_, &n, TRUE);
    }
    ::CloseHandle(h_);
    close_event(stop_);
    close_event(read_done_);
    close_event(write_done_);
  }
  Win32Port(const Win32Port&) = delete;
  Win32Port& operator=(const Win32Port&) = delete;

  ReadResult read(std::uint8_t* buf, std::size_t cap) override {
    if (hung_up_ || cap == 0) {
      // Nothing more comes from this port: only a wake-up ends the wait.
      if (::WaitForSingleObject(stop_, INFINITE) == WAIT_OBJECT_0) ::ResetEvent(stop_);
      return {ReadStatus::kIdle, 0};
    }
    bool stopped = false;
    if (!read_pending_) {
      const Started started = start_read(&first_byte_, 1);
      if (started == Started::kFailed) return after_empty_read();
      if (started == Started::kPending) stopped = wait_for_read();
    } else {
      stopped = wait_for_read();
    }
    const DWORD got = finish_read();
    if (got == 0) return stopped ? ReadResult{ReadStatus::kIdle, 0} : after_empty_read();
    empty_reads_ = 0;
    buf[0] = first_byte_;
    return {ReadStatus::kData, 1 + read_queued(buf + 1, cap - 1)};
  }

  bool write(const std::uint8_t* data, std::size_t len) override {
    write_ov_ = OVERLAPPED{};
    write_ov_.hEvent = write_done_;
    if (!::WriteFile(h_, data, static_cast<DWORD>(len), nullptr, &write_ov_)) {
      if (::GetLastError() != ERROR_IO_PENDING) return false;
      // The driver ends the write after its 1500 ms time-out; one that does
      // not is cancelled a little later.
      if (::WaitForSingleObject(write_done_, kWriteTimeoutMs + kWriteBackstopMs) != WAIT_OBJECT_0) {
        (void)::CancelIoEx(h_, &write_ov_);
        DWORD n = 0;
        (void)::GetOverlappedResult(h_, &write_ov_, &n, TRUE);
        return false;
      }
    }
    // Only success or failure counts, not the number of bytes written.
    DWORD written = 0;
    return ::GetOverlappedResult(h_, &write_ov_, &written, FALSE) != FALSE;
  }

  void wake() override { (void)::SetEvent(stop_); }

 private:
  enum class Started { kFailed, kPending, kDone };

  // Starts an overlapped read of len bytes into dst.  kDone: it completed at
  // once (the bytes were queued), with no need to wait for its event.
  Started start_read(std::uint8_t* dst, DWORD len) {
    read_ov_ = OVERLAPPED{};
    read_ov_.hEvent = read_done_;
    if (::ReadFile(h_, dst, len, nullptr, &read_ov_)) {
      read_pending_ = true;
      return Started::kDone;
    }
    if (::GetLastError() != ERROR_IO_PENDING) return Started::kFailed;
    read_pending_ = true;
    return Started::kPending;
  }

  // Sleeps until the pending read ends or wake() is called.  Woken, it
  // cancels the read (which then ends at once, keeping a byte it already
  // has), so that no read outlives the receiver, and returns true.
  bool wait_for_read() {
    HANDLE waits[2] = {stop_, read_done_};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) return false;
    ::ResetEvent(stop_);
    (void)::CancelIoEx(h_, &read_ov_);
    return true;
  }

  // Waits for the started read to end (it has ended, or been cancelled) and
  // returns the bytes it delivered, also when it ended with an error.
  DWORD finish_read() {
    DWORD got = 0;
    (void)::GetOverlappedResult(h_, &read_ov_, &got, TRUE);
    read_pending_ = false;
    return got;
  }

  // After the first byte: what else the driver has queued, without waiting
  // for the line.  A wake-up cancels this read too; it is set again, so that
  // the next read() returns at once.
  std::size_t read_queued(std::uint8_t* dst, std::size_t cap) {
    DWORD errors = 0;
    COMSTAT stat;
    std::memset(&stat, 0, sizeof stat);
    if (cap == 0 || !::ClearCommError(h_, &errors, &stat) || stat.cbInQue == 0) return 0;
    const DWORD want = stat.cbInQue < cap ? stat.cbInQue : static_cast<DWORD>(cap);
    const Started started = start_read(dst, want);
    if (started == Started::kFailed) return 0;
    if (started == Started::kPending && wait_for_read()) wake();
    const DWORD got = finish_read();
    return got < want ? got : want;
  }

  // A read ended without a byte.  A vanished device fails ClearCommError
  // from then on; anything else (a line error that aborted the read) is
  // cleared by that same call and the next read starts afresh.  Reads that
  // keep ending empty pause 1 ms each, so even a misbehaving driver never
  // makes the receiver spin.
  ReadResult after_empty_read() {
    DWORD errors = 0;
    COMSTAT stat;
    std::memset(&stat, 0, sizeof stat);
    if (!::ClearCommError(h_, &errors, &stat)) return lost();
    if (++empty_reads_ > 1 && ::WaitForSingleObject(stop_, 1) == WAIT_OBJECT_0) ::ResetEvent(stop_);
    return {ReadStatus::kIdle, 0};
  }

  ReadResult lost() {
    hung_up_ = true;
    return {ReadStatus::kHungUp, 0};
  }

  const HANDLE h_;
  const HANDLE stop_;        // wake(): manual reset, reset by read()
  const HANDLE read_done_;   // the OVERLAPPED event of the receiver's reads
  const HANDLE write_done_;  // the OVERLAPPED event of the writes
  // Touched only by the receiver thread (and by the destructor, after it).
  OVERLAPPED read_ov_{};
  std::uint8_t first_byte_ = 0;
  bool read_pending_ = false;
  bool hung_up_ = false;
  unsigned empty_reads_ = 0;
  OVERLAPPED write_ov_{};  // under the connection's port lock
};

}  // namespace

std::unique_ptr<Port> open_serial_port() {
  const HANDLE h = open_mcu_port();
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  if (!configure_line(h) || !configure_timeouts(h)) {
    ::CloseHandle(h);
    return nullptr;
  }
  // Bytes that waited before the connection never reach the receiver.
  (void)::PurgeComm(h, PURGE_TXCLEAR | PURGE_RXCLEAR);
  HANDLE stop = make_event();
  HANDLE read_done = make_event();
  HANDLE write_done = make_event();
  if (stop == nullptr || read_done == nullptr || write_done == nullptr) {
    close_event(stop);
    close_event(read_done);
    close_event(write_done);
    ::CloseHandle(h);
    return nullptr;
  }
  return std::make_unique<Win32Port>(h, stop, read_done, write_done);
}

namespace {

class Win32PortProvider final : public PortProvider {
 public:
  // The service's pipe or the serial port (service_port_win32.h).
  std::unique_ptr<Port> open() override { return open_chosen_port(); }

  void raise_receiver_priority() override {
    (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  }
};

}  // namespace

PortProvider& platform_port_provider() {
  static Win32PortProvider provider;
  return provider;
}

}  // namespace norbeck
