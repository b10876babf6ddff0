// The bridge's side of norbeckd's control socket (JSON Lines): the status
// every PollSec, and the history's events followed on a connection of their
// own.  When norbeckd answers there, the bridge takes the MCU's events and
// its polled values from it instead of reading the line a second time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "event_payload.h"

namespace norbeck_mqtt {

// Where norbeckd's control socket is: `configured` ([Device] ControlSocket)
// when not empty, else NORBECK_CONTROL_SOCKET when set and not empty, else
// /run/norbeck/control.sock.
std::string control_socket_path(const std::string& configured, const char* environment);

// Whether [Device] Port names a serial device (anything but a Unix socket or
// nothing): the bridge then never goes through norbeckd.
bool names_serial_device(const std::string& port);

// One connection to the control socket.  Lines longer than kMaxLine are
// refused (the connection is closed): a history entry or a status reply is
// well below that.
class ControlLine {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{64} * 1024;
  ControlLine() = default;
  ~ControlLine() { close(); }
  ControlLine(const ControlLine&) = delete;
  ControlLine& operator=(const ControlLine&) = delete;

  // False with `error` when the socket does not accept the connection.
  bool open(const std::string& path, std::string& error);
  bool is_open() const { return fd_ >= 0; }
  void close();
  // Sends one request (a newline is added); false when the connection broke.
  bool send(const nlohmann::json& request);
  // The next reply line as JSON, waiting at most `timeout_ms` (negative: no
  // limit): nullopt on a timeout or when `interrupt_fd` (if not -1) becomes
  // readable (the connection stays), or when the connection broke or sent a
  // line that is not JSON or too long (then it is closed: is_open() false).
  std::optional<nlohmann::json> read(int timeout_ms, int interrupt_fd = -1);
  // One request and its reply.
  std::optional<nlohmann::json> request(const nlohmann::json& req, int timeout_ms);

 private:
  int fd_ = -1;
  std::string buffer_;
};

// The MCU's event in a history entry ("shutdown" and "alarm" only), with
// the history's seq, time and id; nullopt for entries of other kinds.
std::optional<Event> event_from_history(const nlohmann::json& entry, const std::string& history_id);

// What the state message takes from norbeckd's status besides the values:
// {"source": "norbeckd", "link", "mcu", "shutdown": {"state", "reason",
// "deadline", "deadline_unix"}}.  "mcu" is the status's own when it has one,
// else "answering" while the link is up and null while it is down.
nlohmann::json service_fields(const nlohmann::json& status);

// The values norbeckd polls, as the state message's "values" has them:
// mcu_version, supply_voltage_mv and ignition ({"code", "value"}); a value
// the status has as null is null.
void merge_polled_values(const nlohmann::json& status, nlohmann::json& values);

}  // namespace norbeck_mqtt
