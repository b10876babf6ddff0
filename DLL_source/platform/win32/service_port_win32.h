// The Windows side of the MCU line: the choice at Connect() between the
// norbeckd service's named pipe and the serial port, and the Port over the
// pipe.  The pipe carries the MCU's own frames in both directions, as the
// service socket does on Linux.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

#include "port.h"

namespace norbeck {

// The service's pipe when neither NORBECK_PORT nor NORBECK_SOCKET names one.
constexpr const wchar_t* kDefaultServicePipe = L"\\\\.\\pipe\\norbeck";
// What NORBECK_PORT starts with when it names a pipe (compared without case).
constexpr const wchar_t* kPipePrefix = L"\\\\.\\pipe\\";
// Every instance of the pipe busy: Connect() waits at most this long
// (WaitNamedPipeW) for one to come free, as a Linux client waits for a
// listener whose backlog is full.
constexpr DWORD kPipeBusyWaitMs = 1000;
// The service sends one end byte (outside any frame) once it has taken the
// connection; a client waits at most this long for it.
constexpr DWORD kGreetingWaitMs = 1000;
constexpr std::uint8_t kServiceGreeting = 0xF2;

// How an attempt to reach the service's pipe ended.
enum class PipeOutcome {
  kConnected,  // the service took the connection
  kAbsent,     // no pipe of that name: no service runs
  kRefused,    // the pipe exists but this client did not get through: access
               // denied, every instance still busy after kPipeBusyWaitMs, no
               // greeting within kGreetingWaitMs, or the service closed it
};

// Opens the pipe `name` (overlapped; the service may identify the caller but
// not act as it), waits for the service's greeting and returns a Port over
// it; nullptr with `outcome` saying why not.
std::unique_ptr<Port> connect_service_pipe(const wchar_t* name, PipeOutcome& outcome);

// True when `name` starts with \\.\pipe\ (without regard to case).
bool is_pipe_name(const wchar_t* name);

// The serial port as Connect() has always opened it: NORBECK_PORT when it
// is set and not empty (then the same name under \\.\), else COM5 (then
// \\.\COM5).  serial_port_win32.cpp.
std::unique_ptr<Port> open_serial_port();

// Where Connect() goes, reading NORBECK_PORT and NORBECK_SOCKET at each call:
//  - NORBECK_PORT set and not empty: the service when it names a pipe (which
//    must take the connection), else that serial port;
//  - else the service's pipe (NORBECK_SOCKET when set and not empty, else
//    kDefaultServicePipe) when it exists: through it, or nullptr when it
//    refuses this client (the running service holds the serial port);
//  - else the serial port, COM5.
// Unlike a Unix socket file a pipe cannot outlive its service, so a pipe
// that exists means that the service runs.
std::unique_ptr<Port> open_chosen_port();

}  // namespace norbeck
