/*
 * Talks to norbeckd over its Unix control socket and turns its answers into the bridge's data.
 * ControlLine keeps one connected stream: send() writes a request as one JSON line, read() buffers
 * input until a newline and parses one object, and request() does both in turn. A broken,
 * oversized or unparsable line closes the connection. event_from_history() turns a history entry
 * into a queued event, and service_fields() and merge_polled_values() map a status object onto the
 * published state's fields.
 */
#include "service_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "log.h"

namespace norbeck_mqtt {

using nlohmann::json;

std::string control_socket_path(const std::string& configured, const char* environment) {
  // The configured path wins, then a non-empty environment value, then the default.
  if (!configured.empty()) return configured;
  if (environment != nullptr && *environment != '\0') return environment;
  return "/run/norbeck/control.sock";
}

bool names_serial_device(const std::string& port) {
  if (port.empty()) return false;
  struct stat st {};
  // A path that cannot be stat'ed also counts as a serial device; only an existing socket does
  // not.
  return ::stat(port.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode);
}

bool ControlLine::open(const std::string& path, std::string& error) {
  close();
  sockaddr_un a{};
  // The path and its terminating NUL must both fit in sun_path, so a path exactly as long as the
  // array is refused.
  if (path.size() >= sizeof a.sun_path) {
    error = path + " is longer than a socket's path may be";
    return false;
  }
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "socket: " + errno_text(errno);
    return false;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    error = path + ": " + errno_text(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  buffer_.clear();
  return true;
}

void ControlLine::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

bool ControlLine::send(const json& request) {
  if (fd_ < 0) return false;
  const std::string line = request.dump() + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a partial send continues from
    // where it stopped.
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close();
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<json> ControlLine::read(int timeout_ms, int interrupt_fd) {
  // One deadline covers the whole call, so each poll waits only for the time left. A negative
  // timeout waits without limit.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd_ >= 0) {
    const std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      json j = json::parse(buffer_.substr(0, nl), nullptr, false);
      buffer_.erase(0, nl + 1);
      // A line that is not a JSON object ends the connection rather than being skipped.
      if (j.is_discarded() || !j.is_object()) {
        close();
        return std::nullopt;
      }
      return j;
    }
    // If no newline arrives within kMaxLine bytes, the connection is also closed, which bounds the
    // buffer.
    if (buffer_.size() > kMaxLine) {
      close();
      return std::nullopt;
    }
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return std::nullopt;
      wait_ms = static_cast<int>(left);
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
    const int ready = ::poll(p, interrupt_fd >= 0 ? 2 : 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return std::nullopt;
    // Here only the interrupt descriptor woke poll, so the connection and any buffered bytes stay
    // for the next read.
    if (p[0].revents == 0) return std::nullopt;  // interrupted
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close();
      return std::nullopt;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<json> ControlLine::request(const json& req, int timeout_ms) {
  if (!send(req)) return std::nullopt;
  return read(timeout_ms);
}

std::optional<Event> event_from_history(const json& entry, const std::string& history_id) {
  if (!entry.is_object()) return std::nullopt;
  const auto kind = entry.find("kind");
  const auto seq = entry.find("seq");
  const auto code = entry.find("code");
  if (kind == entry.end() || seq == entry.end() || code == entry.end() ||
      !seq->is_number_unsigned() || !code->is_number_unsigned() || !kind->is_string()) {
    return std::nullopt;
  }
  EventKind event_kind = EventKind::kShutdown;
  if (*kind == "shutdown") {
    event_kind = EventKind::kShutdown;
  } else if (*kind == "alarm") {
    event_kind = EventKind::kAlarm;
  } else {
    return std::nullopt;
  }
  const auto c = code->get<std::uint64_t>();
  // The code must fit in a byte. The history's time text and the given id are carried so that
  // event_json() uses them in place of this run's.
  if (c > 255) return std::nullopt;
  Event e;
  e.event = norbeck::model::resolve(event_kind, static_cast<std::uint32_t>(c));
  e.seq = seq->get<std::uint64_t>();
  e.time = std::chrono::system_clock::now();
  const auto time = entry.find("time");
  if (time != entry.end() && time->is_string()) e.time_text = time->get<std::string>();
  e.run_id = history_id;
  return e;
}

json service_fields(const json& status) {
  auto get = [&](const char* key) {
    const auto it = status.find(key);
    return it == status.end() ? json(nullptr) : *it;
  };
  const json link = get("link");
  json mcu = get("mcu");
  // Only a missing mcu key is derived: a link of up gives answering and any other link gives null.
  // An mcu value that is present, even null, is kept.
  if (!status.contains("mcu")) mcu = link == "up" ? json("answering") : json(nullptr);
  return {{"source", "norbeckd"},
          {"link", link},
          {"mcu", mcu},
          {"shutdown",
           {{"state", get("state")},
            {"reason", get("reason")},
            {"deadline", get("deadline")},
            {"deadline_unix", get("deadline_unix")}}}};
}

void merge_polled_values(const json& status, json& values) {
  auto get = [&](const char* key) {
    const auto it = status.find(key);
    return it == status.end() ? json(nullptr) : *it;
  };
  values["mcu_version"] = get("mcu_version");
  values["supply_voltage_mv"] = get("supply_voltage_mv");
  const json ignition = get("ignition");
  // A boolean ignition becomes, e.g., {code 1, value true}; anything else, including a missing
  // key, becomes null.
  values["ignition"] = ignition.is_boolean()
                           ? json{{"code", ignition.get<bool>() ? 1 : 0}, {"value", ignition}}
                           : json(nullptr);
}

}  // namespace norbeck_mqtt
