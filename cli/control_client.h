// Client of norbeckd's control socket (on Windows: its control pipe): one
// JSON object per line each way.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "control_line.h"
#include "exit_codes.h"

namespace norbeck::cli {

// NORBECK_CONTROL_SOCKET when set and not empty, else the platform's
// default (/run/norbeck/control.sock; on Windows \\.\pipe\norbeck-control).
std::string control_socket_path();

class ControlClient {
 public:
  ControlClient() = default;
  ~ControlClient() = default;
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Connects; on failure the exit code and a message naming the fix.
  std::optional<Failure> open(const std::string& path);
  // Sends one request line.
  std::optional<Failure> send(const nlohmann::json& request);
  // The next reply line; nullopt with *failure set on time-out (timeout_ms,
  // -1 waits without end), a closed connection or a line that is not JSON.
  // With `interruptible` an interruption ends the wait (failure exit code
  // 130).
  std::optional<nlohmann::json> next(int timeout_ms, Failure* failure, bool interruptible = false);
  // send() and next() together.
  std::optional<nlohmann::json> request(const nlohmann::json& request, int timeout_ms,
                                        Failure* failure);

  const std::string& path() const { return path_; }

 private:
  ControlLine line_;
  std::string path_;
  std::string buffer_;
};

// The failure a reply {"ok": false, "error": {...}} stands for.
Failure failure_of_reply(const nlohmann::json& reply);

}  // namespace norbeck::cli
