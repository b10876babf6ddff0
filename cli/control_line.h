// The connection to norbeckd's control endpoint as bytes: a Unix socket on
// POSIX (platform/posix/control_line.cpp), a named pipe on Windows
// (platform/win32/control_line.cpp).  ControlClient makes JSON lines of it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "exit_codes.h"

namespace norbeck::cli {

class ControlLine {
 public:
  ControlLine();
  ~ControlLine();
  ControlLine(const ControlLine&) = delete;
  ControlLine& operator=(const ControlLine&) = delete;

  // Connects within a bounded time (2 s); on failure the exit code and a
  // message naming the endpoint and the fix.
  std::optional<Failure> open(const std::string& path);
  // Sends all of data; false when the peer closed the connection.
  bool send_all(const char* data, std::size_t size);

  enum class Read { kData, kTimedOut, kInterrupted, kClosed, kFailed };
  // Reads what is there, up to `capacity` bytes into buf (*got), waiting at
  // most timeout_ms (-1: without end).  With `interruptible` an
  // interruption (interruption.h) ends the wait.  kFailed sets *error.
  Read read_some(char* buf, std::size_t capacity, std::size_t* got, int timeout_ms,
                 bool interruptible, std::string* error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norbeck::cli
