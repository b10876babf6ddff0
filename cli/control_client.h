// Client of norbeckd's control socket: one JSON object per line each way.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "exit_codes.h"

namespace norbeck::cli {

// NORBECK_CONTROL_SOCKET when set and not empty, else /run/norbeck/control.sock.
std::string control_socket_path();

class ControlClient {
 public:
  ControlClient() = default;
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Connects; on failure the exit code and a message naming the fix.
  std::optional<Failure> open(const std::string& path);
  // Sends one request line.
  std::optional<Failure> send(const nlohmann::json& request);
  // The next reply line; nullopt with *failure set on time-out (timeout_ms,
  // -1 waits without end), a closed connection or a line that is not JSON.
  // interrupt_fd (when >= 0) ends the wait as soon as it is readable
  // (failure exit code 130).
  std::optional<nlohmann::json> next(int timeout_ms, Failure* failure, int interrupt_fd = -1);
  // send() and next() together.
  std::optional<nlohmann::json> request(const nlohmann::json& request, int timeout_ms,
                                        Failure* failure);

  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::string buffer_;
};

// The failure a reply {"ok": false, "error": {...}} stands for.
Failure failure_of_reply(const nlohmann::json& reply);

}  // namespace norbeck::cli
