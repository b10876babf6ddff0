// Windows serial port: COM5 through the Win32 communications functions.
//
// The receiver polls: each read() asks the driver how many bytes wait in its
// receive queue, sleeps 1 ms when there are none, and otherwise reads what is
// waiting.  So the receiver sees its run flag at least once a millisecond and
// wake() has nothing to do.
#include <windows.h>
#include <mmsystem.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "port.h"

namespace norbeck {
namespace {

constexpr int kPortNumber = 5;
constexpr DWORD kPathBufferSize = 260;
constexpr char kDeviceNamespace[] = "\\\\.\\";

// Flag word bits of the DCB cleared by the configuration: fParity (0x0002),
// fDtrControl (0x0030) and fRtsControl (0x3000).
static_assert(DTR_CONTROL_DISABLE == 0 && RTS_CONTROL_DISABLE == 0, "disabled line control is 0");

HANDLE open_by_name(const char* name) {
  // Read and write, not shared, the device must exist, synchronous I/O.
  return ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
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

// A one-byte read on a silent line returns after 600 ms; a write may take up
// to 1500 ms.
bool configure_timeouts(HANDLE h) {
  COMMTIMEOUTS t;
  std::memset(&t, 0, sizeof t);
  if (!::GetCommTimeouts(h, &t)) return false;
  t.ReadIntervalTimeout = 500;
  t.ReadTotalTimeoutMultiplier = 100;
  t.ReadTotalTimeoutConstant = 500;
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = 1500;
  return ::SetCommTimeouts(h, &t) != FALSE;
}

class Win32Port final : public Port {
 public:
  explicit Win32Port(HANDLE h) : h_(h) {
    // Sleep(1) sleeps one timer period: ask for 1 ms periods while the port
    // is open, or the receiver would poll every 15.6 ms.
    timer_period_set_ = ::timeBeginPeriod(1) == TIMERR_NOERROR;
  }
  ~Win32Port() override {
    ::CloseHandle(h_);
    if (timer_period_set_) ::timeEndPeriod(1);
  }
  Win32Port(const Win32Port&) = delete;
  Win32Port& operator=(const Win32Port&) = delete;

  ReadResult read(std::uint8_t* buf, std::size_t cap) override {
    // Also clears a pending line error; a failed call counts as nothing
    // waiting (a vanished device fails here for ever).
    DWORD errors = 0;
    COMSTAT stat;
    std::memset(&stat, 0, sizeof stat);
    if (!::ClearCommError(h_, &errors, &stat) || stat.cbInQue == 0 || cap == 0) {
      ::Sleep(1);
      return {ReadStatus::kIdle, 0};
    }
    // The bytes are already in the queue, so the read time-outs never start.
    const DWORD want = stat.cbInQue < cap ? stat.cbInQue : static_cast<DWORD>(cap);
    DWORD got = 0;
    if (!::ReadFile(h_, buf, want, &got, nullptr) || got == 0) {
      ::Sleep(1);
      return {ReadStatus::kIdle, 0};
    }
    return {ReadStatus::kData, got};
  }

  bool write(const std::uint8_t* data, std::size_t len) override {
    // Only success or failure counts, not the number of bytes written.
    DWORD written = 0;
    return ::WriteFile(h_, data, static_cast<DWORD>(len), &written, nullptr) != FALSE;
  }

  // The receiver re-checks its run flag after at most 1 ms.
  void wake() override {}

 private:
  const HANDLE h_;
  bool timer_period_set_ = false;
};

class Win32PortProvider final : public PortProvider {
 public:
  std::unique_ptr<Port> open() override {
    const HANDLE h = open_mcu_port();
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    if (!configure_line(h) || !configure_timeouts(h)) {
      ::CloseHandle(h);
      return nullptr;
    }
    // Bytes that waited before the connection never reach the receiver.
    (void)::PurgeComm(h, PURGE_TXCLEAR | PURGE_RXCLEAR);
    return std::make_unique<Win32Port>(h);
  }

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
