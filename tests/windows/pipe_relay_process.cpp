/*
 * Drives the test relay and talks to its pipe as a client. RelayProcess starts
 * norbeck_test_pipe_relay.exe from the folder of the path this_program() gives, with a log file of
 * its own in the temporary folder. It waits for the pipe to appear, and later counts log lines for
 * clients() and requests(). kill() and the destructor end the process, and the destructor also
 * deletes the log. pipe_round_trip opens its own connection, sends one supply voltage query and
 * scans the bytes that come back until a matching reply frame decodes.
 */
#include "pipe_relay_process.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "frame_codec.h"
#include "win_checks.h"

namespace norbeck::wintest {

// The process id keeps concurrent test runs apart and the tag keeps pipes within one run apart,
// e.g. tag "a" gives "\\.\pipe\norbeck-test-1234-a".
std::string test_pipe_name(const std::string& tag) {
  return "\\\\.\\pipe\\norbeck-test-" + std::to_string(::GetCurrentProcessId()) + "-" + tag;
}

// WaitNamedPipeA fails at once while no pipe has the name, so the loop sleeps between tries; its
// 100 ms only bounds the wait for a busy instance.
bool wait_for_pipe(const std::string& name, DWORD timeout_ms) {
  const ULONGLONG until = ::GetTickCount64() + timeout_ms;
  while (::GetTickCount64() < until) {
    if (::WaitNamedPipeA(name.c_str(), 100)) return true;
    ::Sleep(20);
  }
  return false;
}

RelayProcess::~RelayProcess() {
  kill();
  if (!log_.empty()) (void)::DeleteFileA(log_.c_str());
}

bool RelayProcess::start(const std::string& pipe, const std::string& arguments,
                         std::string& error) {
  const std::string program = this_program();
  const std::string folder = program.substr(0, program.find_last_of('\\') + 1);
  char temp[MAX_PATH] = {};
  (void)::GetTempPathA(MAX_PATH, temp);
  // One log per pipe name: pipe "\\.\pipe\norbeck-test-1234-a" gives
  // "norbeck-relay-PID-norbeck-test-1234-a.log" in the temporary folder.
  log_ = std::string(temp) + "norbeck-relay-" + std::to_string(::GetCurrentProcessId()) + "-" +
         pipe.substr(pipe.find_last_of('\\') + 1) + ".log";
  (void)::DeleteFileA(log_.c_str());
  std::string command = "\"" + folder + "norbeck_test_pipe_relay.exe\" --pipe " + pipe +
                        " --log \"" + log_ + "\" " + arguments;
  // CreateProcessA may modify its command line, so it gets a writable, NUL-terminated copy.
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  STARTUPINFOA si{};
  si.cb = sizeof si;
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &process_)) {
    error = "cannot start " + command + " (" + std::to_string(::GetLastError()) + ")";
    return false;
  }
  // On a timeout the started process is ended, so it does not outlive the failed start.
  if (!wait_for_pipe(pipe, 10000)) {
    error = "the relay did not create " + pipe + " within 10 s: " + command;
    kill();
    return false;
  }
  return true;
}

void RelayProcess::kill() {
  if (process_.hProcess == nullptr) return;
  (void)::TerminateProcess(process_.hProcess, 9);
  (void)::WaitForSingleObject(process_.hProcess, 10000);
  ::CloseHandle(process_.hProcess);
  ::CloseHandle(process_.hThread);
  // Cleared so that a second kill(), or the destructor after kill(), does nothing.
  process_ = PROCESS_INFORMATION{};
}

// Counts the lines that start with word; a log that cannot be opened counts 0.
int RelayProcess::count(const char* word) const {
  std::ifstream in(log_);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.rfind(word, 0) == 0) ++n;
  }
  return n;
}

int RelayProcess::clients() const { return count("client"); }
int RelayProcess::requests() const { return count("request"); }

namespace {

// Whether `frame` (the bytes between start and end byte) is the reply to
// the supply voltage query.
bool is_supply_voltage_reply(const std::vector<std::uint8_t>& frame, std::uint8_t cmd) {
  std::vector<std::uint8_t> payload(frame.size());
  DecodedFrame f;
  return decode_frame(frame.data(), frame.size(), payload.data(), f) == kFrameOk &&
         f.cls == kClassQuery && f.cmd == cmd;
}

}  // namespace

bool pipe_round_trip(const std::string& name) {
  constexpr std::uint8_t kSupplyVoltage = 0x0B;
  std::uint8_t wire[kSendBufferSize];
  // The query carries no payload.
  const std::size_t n = encode_frame(kClassQuery, kSupplyVoltage, nullptr, 0, wire);
  if (!wait_for_pipe(name, 10000)) return false;
  const HANDLE h = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::uint8_t> frame;
  bool in_frame = false, answered = false, failed = false;
  const ULONGLONG until = ::GetTickCount64() + 20000;
  while (!answered && !failed && ::GetTickCount64() < until) {
    OVERLAPPED wov{};
    wov.hEvent = event;
    DWORD moved = 0;
    if ((!::WriteFile(h, wire, static_cast<DWORD>(n), nullptr, &wov) &&
         ::GetLastError() != ERROR_IO_PENDING) ||
        !::GetOverlappedResult(h, &wov, &moved, TRUE)) {
      break;
    }
    // Resent every 2 s, so up to ten times within the 20 s.
    const ULONGLONG resend = ::GetTickCount64() + 2000;
    while (!answered && ::GetTickCount64() < resend) {
      std::uint8_t buf[256];
      OVERLAPPED rov{};
      rov.hEvent = event;
      if (!::ReadFile(h, buf, sizeof buf, nullptr, &rov) && ::GetLastError() != ERROR_IO_PENDING) {
        failed = true;
        break;
      }
      const ULONGLONG now = ::GetTickCount64();
      // On a timeout the read is cancelled, and GetOverlappedResult with TRUE then waits for it to
      // finish, so rov and buf are no longer in use after this pass; an aborted read counts as
      // zero bytes.
      if (::WaitForSingleObject(event, static_cast<DWORD>(resend > now ? resend - now : 0)) !=
          WAIT_OBJECT_0) {
        (void)::CancelIoEx(h, &rov);
      }
      DWORD got = 0;
      if (!::GetOverlappedResult(h, &rov, &got, TRUE) &&
          ::GetLastError() != ERROR_OPERATION_ABORTED) {
        failed = true;
        break;
      }
      // frame lives across reads and resends, so a reply split over several reads is joined. A
      // start byte restarts it, and only a frame that decodes as the query reply for 0x0B ends the
      // loop; events and earlier bytes are passed over.
      for (DWORD i = 0; i < got; ++i) {
        if (buf[i] == kFrameStart) {
          frame.clear();
          in_frame = true;
        } else if (buf[i] == kFrameEnd) {
          answered = in_frame && is_supply_voltage_reply(frame, kSupplyVoltage);
          in_frame = false;
          if (answered) break;
        } else if (in_frame) {
          frame.push_back(buf[i]);
        }
      }
    }
  }
  ::CloseHandle(event);
  ::CloseHandle(h);
  return answered;
}

}  // namespace norbeck::wintest
