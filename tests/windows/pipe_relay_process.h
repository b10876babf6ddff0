// The service's pipe seen from the Windows tests: the stand-in relay
// (pipe_relay_win32.cpp) started as a child process, and a client of the
// pipe of the tests' own.
#pragma once

#include <windows.h>

#include <string>

namespace norbeck::wintest {

// A pipe name of this process's own: \\.\pipe\norbeck-test-PID-TAG.
std::string test_pipe_name(const std::string& tag);

// Waits until the pipe `name` exists (polls every 20 ms: tests only);
// false after timeout_ms.
bool wait_for_pipe(const std::string& name, DWORD timeout_ms);

// norbeck_test_pipe_relay.exe beside this program, run with `arguments`
// (and "--log FILE" of its own) until kill() or the end of this object.
class RelayProcess {
 public:
  RelayProcess() = default;
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Starts the relay on the pipe `pipe` and waits (10 s at most) for the
  // pipe; false with `error` set when it does not come.
  bool start(const std::string& pipe, const std::string& arguments, std::string& error);
  // Ends the relay at once (TerminateProcess), as a service that crashes.
  void kill();
  // How many clients the relay has taken so far.
  int clients() const;
  // How many requests the relay has taken from its clients so far.
  int requests() const;

 private:
  int count(const char* word) const;

  PROCESS_INFORMATION process_{};
  std::string log_;
};

// One request for the supply voltage through the pipe `name` on a
// connection of its own, sent again every 2 s while no reply comes; true
// when the reply came within 20 s.  The reply comes after whatever the
// service read from the line before it.
bool pipe_round_trip(const std::string& name);

}  // namespace norbeck::wintest
