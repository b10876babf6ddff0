// The MCU's line on Windows: a COM port opened for exclusive, overlapped use
// at 115200 8N1 (as the library opens it: DLL_source/platform/win32/
// serial_port_win32.cpp), a HandleStream on the loop's completion port.
//
// Reads: ReadIntervalTimeout and ReadTotalTimeoutMultiplier MAXDWORD with a
// constant just below MAXDWORD, so a pending read completes as soon as a
// byte is there, with whatever is queued (up to kReadChunk), and otherwise
// waits (the stream starts a read that ends empty again).  Writes time out
// after 1500 ms.
#include <windows.h>

#include <cstdio>
#include <string>

#include "handle_stream.h"
#include "mcu_port.h"

namespace norbeckd {
namespace {

constexpr DWORD kWriteTimeoutMs = 1500;
constexpr char kDeviceNamespace[] = "\\\\.\\";

// "Access is denied. (error 5)".
std::string error_text(DWORD error) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string s = n > 0 && text != nullptr ? std::string(text, n) : "";
  if (text != nullptr) ::LocalFree(text);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return (s.empty() ? "error" : s) + " (error " + std::to_string(error) + ")";
}

// The fix for the errors whose cause is known.
std::string fix_for(DWORD error, const std::string& port) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return ": another program holds " + port +
             " (the utility, a terminal program, a second norbeckd); close it, norbeckd keeps "
             "trying";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ": there is no such port; check [Device] Port in norbeckd.conf against the Ports "
             "of Device Manager";
    default: return "";
  }
}

HANDLE open_by_name(const std::string& name) {
  // Read and write, not shared, the device must exist, overlapped I/O.
  return ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

// 115200 baud, 8N1, no parity check, DTR and RTS disabled, the time-outs
// above, both queues purged.
bool configure(HANDLE h) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) return false;
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fParity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  if (!::SetCommState(h, &dcb)) return false;
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = MAXDWORD;
  t.ReadTotalTimeoutConstant = MAXDWORD - 1;
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = kWriteTimeoutMs;
  if (!::SetCommTimeouts(h, &t)) return false;
  return ::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR) != FALSE;
}

}  // namespace

McuPortOpen open_mcu_port(norbeck::daemon::EventLoop& loop, const std::string& port) {
  McuPortOpen r;
  // "COM5", then "\\.\COM5" (COM10 and above need it).
  HANDLE h = open_by_name(port);
  DWORD error = h == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  if (h == INVALID_HANDLE_VALUE &&
      port.compare(0, sizeof kDeviceNamespace - 1, kDeviceNamespace) != 0) {
    h = open_by_name(kDeviceNamespace + port);
    if (h == INVALID_HANDLE_VALUE && error == ERROR_FILE_NOT_FOUND) error = ::GetLastError();
  }
  if (h == INVALID_HANDLE_VALUE) {
    r.error = error != 0 ? error : ERROR_GEN_FAILURE;
    r.problem = error_text(error) + fix_for(error, port);
    return r;
  }
  if (!configure(h)) {
    error = ::GetLastError();
    ::CloseHandle(h);
    r.error = error != 0 ? error : ERROR_GEN_FAILURE;
    r.problem =
        "cannot set 115200 8N1 on it: " + error_text(error) + "; is " + port + " a serial port?";
    return r;
  }
  if (!loop.attach(h)) {
    error = ::GetLastError();
    ::CloseHandle(h);
    r.error = error != 0 ? error : ERROR_GEN_FAILURE;
    r.problem = "cannot wait for it: " + error_text(error);
    return r;
  }
  r.stream = std::make_unique<norbeck::daemon::HandleStream>(loop, h);
  return r;
}

}  // namespace norbeckd
