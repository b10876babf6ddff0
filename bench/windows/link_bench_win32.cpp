// Windows link benchmark, run under Wine by run-link-bench-under-wine.sh (or
// on Windows against a stand-in MCU on COM5): in one run, interleaved,
// GetMCUVersion round trips through Norbeck.dll against a bare Win32 client
// on the same COM port (and a bare client with overlapped I/O, the library's
// way of reading), Disconnect time, and the receiver's wake-ups while
// connected and idle.  Prints the figures; it asserts nothing.
//
//   norbeck_windows_link_bench.exe [SAMPLES]
//
// The idle windows are announced on standard output ("idle-window NAME
// SECONDS") so that the script can count the process's context switches
// from outside meanwhile.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Norbeck.h"
#include "device.h"
#include "port.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// GetMCUVersion as the library sends it, and the MCU's reply (version 5).
const std::uint8_t kRequest[] = {0xF1, 0x00, 0x02, 0x01, 0xAC, 0xF2};
constexpr DWORD kReplyBytes = 7;
constexpr int kBlocks = 8;
constexpr int kIdleSeconds = 3;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

const char* port_name() {
  static char name[MAX_PATH] = "COM5";
  const DWORD n = ::GetEnvironmentVariableA("NORBECK_PORT", name, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) std::snprintf(name, sizeof name, "COM5");
  return name;
}

// Opens the port for a bare client, 115200 8N1, with the given read
// time-outs (writes: 1500 ms).
HANDLE open_bare(DWORD flags, DWORD read_total_ms) {
  const HANDLE h = ::CreateFileA(port_name(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  COMMTIMEOUTS t{0, 0, read_total_ms, 0, 1500};
  if (::GetCommState(h, &dcb)) {
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fParity = FALSE;
    (void)::SetCommState(h, &dcb);
  }
  (void)::SetCommTimeouts(h, &t);
  (void)::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
  return h;
}

// The bare client: a synchronous handle whose reads wait (at most 1 s) for
// exactly the reply's length; write the request, read the reply.  Empty when
// the port cannot be used.
std::vector<double> bare_round_trips(int count) {
  std::vector<double> us;
  const HANDLE h = open_bare(FILE_ATTRIBUTE_NORMAL, 1000);
  if (h == INVALID_HANDLE_VALUE) return us;
  std::uint8_t reply[kReplyBytes];
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    DWORD n = 0;
    if (!::WriteFile(h, kRequest, sizeof kRequest, &n, nullptr) ||
        !::ReadFile(h, reply, kReplyBytes, &n, nullptr) || n != kReplyBytes) {
      us.clear();
      break;
    }
    us.push_back(micros(Clock::now() - t0));
  }
  ::CloseHandle(h);
  return us;
}

// Waits for an overlapped operation started on h with ov; the bytes moved,
// 0 when it failed.
DWORD finish(HANDLE h, OVERLAPPED& ov, BOOL started) {
  DWORD n = 0;
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return 0;
  return ::GetOverlappedResult(h, &ov, &n, TRUE) ? n : 0;
}

// A bare client with overlapped I/O, as the library reads: one thread, an
// overlapped write, then a one-byte read that waits without a time-out and
// a read of what else is queued, until the reply is in.  The cost of
// overlapped I/O itself, without the library's thread hand-over.
std::vector<double> overlapped_round_trips(int count) {
  std::vector<double> us;
  const HANDLE h = open_bare(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, 0);
  if (h == INVALID_HANDLE_VALUE) return us;
  OVERLAPPED ov{};
  const HANDLE done = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::uint8_t reply[64];
  for (int i = 0; i < count && done != nullptr; ++i) {
    const auto t0 = Clock::now();
    ov = OVERLAPPED{};
    ov.hEvent = done;
    if (finish(h, ov, ::WriteFile(h, kRequest, sizeof kRequest, nullptr, &ov)) != sizeof kRequest)
      break;
    DWORD got = 0;
    while (got < kReplyBytes) {
      ov = OVERLAPPED{};
      ov.hEvent = done;
      if (finish(h, ov, ::ReadFile(h, reply, 1, nullptr, &ov)) != 1) break;
      ++got;
      DWORD errors = 0;
      COMSTAT stat{};
      if (!::ClearCommError(h, &errors, &stat) || stat.cbInQue == 0) continue;
      ov = OVERLAPPED{};
      ov.hEvent = done;
      got += finish(
          h, ov,
          ::ReadFile(h, reply + 1, std::min<DWORD>(stat.cbInQue, sizeof reply - 1), nullptr, &ov));
    }
    if (got != kReplyBytes) break;
    us.push_back(micros(Clock::now() - t0));
  }
  if (us.size() != static_cast<std::size_t>(count)) us.clear();
  if (done != nullptr) ::CloseHandle(done);
  ::CloseHandle(h);
  return us;
}

// GetMCUVersion through Norbeck.dll; empty when a call fails.
std::vector<double> library_round_trips(int count) {
  std::vector<double> us;
  if (Connect() != NORBECK_SUCCESS) return us;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    int32_t v = -1;
    if (GetMCUVersion(&v) != NORBECK_SUCCESS || v != 5) {
      us.clear();
      break;
    }
    us.push_back(micros(Clock::now() - t0));
  }
  Disconnect();
  return us;
}

// The script counts during the middle of the window; one second more lets
// its counting end before this process moves on (or ends), also on a
// loaded machine.
void idle_window(const char* name) {
  std::printf("idle-window %s %d\n", name, kIdleSeconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds + 1));
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(kBlocks, std::atoi(argv[1])) : 2000;
  std::printf("Windows link benchmark, %d samples per figure, port %s\n\n", samples, port_name());

  // 1. Round trips, the three clients in alternating blocks on the same port.
  std::vector<double> bare, over, lib;
  for (int block = 0; block < kBlocks; ++block) {
    const auto b = bare_round_trips(samples / kBlocks);
    const auto o = overlapped_round_trips(samples / kBlocks);
    const auto l = library_round_trips(samples / kBlocks);
    if (b.empty() || o.empty() || l.empty()) {
      std::printf("the %s client failed on %s\n",
                  b.empty()   ? "bare"
                  : o.empty() ? "overlapped"
                              : "library",
                  port_name());
      return 1;
    }
    bare.insert(bare.end(), b.begin(), b.end());
    over.insert(over.end(), o.begin(), o.end());
    lib.insert(lib.end(), l.begin(), l.end());
  }
  std::printf("GetMCUVersion through the DLL  median %7.1f us  p10 %7.1f  p90 %7.1f\n",
              pct(lib, 0.5), pct(lib, 0.1), pct(lib, 0.9));
  std::printf("bare Win32 client              median %7.1f us  p10 %7.1f  p90 %7.1f\n",
              pct(bare, 0.5), pct(bare, 0.1), pct(bare, 0.9));
  std::printf("bare overlapped Win32 client   median %7.1f us  p10 %7.1f  p90 %7.1f\n",
              pct(over, 0.5), pct(over, 0.1), pct(over, 0.9));
  std::printf("  ratio DLL / bare (medians)   %7.2f x  (goal <= 1.5)\n",
              pct(lib, 0.5) / pct(bare, 0.5));
  std::printf("  ratio DLL / overlapped       %7.2f x\n\n", pct(lib, 0.5) / pct(over, 0.5));

  // 2. Disconnect while connected and idle, after a request.
  std::vector<double> disc;
  for (int i = 0; i < 50; ++i) {
    int32_t v = -1;
    if (Connect() != NORBECK_SUCCESS || GetMCUVersion(&v) != NORBECK_SUCCESS) {
      std::puts("connect failed");
      return 1;
    }
    const auto t0 = Clock::now();
    Disconnect();
    disc.push_back(micros(Clock::now() - t0) / 1000.0);
  }
  std::printf(
      "Disconnect                     median %7.3f ms  max %7.3f ms  (goal well under 5)\n\n",
      pct(disc, 0.5), *std::max_element(disc.begin(), disc.end()));

  // 3. Wake-ups while idle.  The receiver's own count, from the same
  //    sources linked in statically (each return from its wait is one) ...
  {
    norbeck::Device device(norbeck::platform_port_provider());
    if (device.connect() != 1) {
      std::puts("connect failed");
      return 1;
    }
    int32_t v = -1;
    (void)device.get_mcu_version(&v);
    const std::uint64_t w0 = device.connection().receiver_wakeups();
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    const std::uint64_t w1 = device.connection().receiver_wakeups();
    std::printf("receiver wake-ups while idle   %7.2f per second  (goal 0)\n\n",
                static_cast<double>(w1 - w0) / kIdleSeconds);
    device.disconnect();
  }
  // ... and the whole process through Norbeck.dll, counted from outside.
  idle_window("disconnected");
  if (Connect() != NORBECK_SUCCESS) {
    std::puts("connect failed");
    return 1;
  }
  idle_window("connected");
  Disconnect();
  std::puts("done");
  return 0;
}
