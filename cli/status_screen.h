// The summary norbeckctl prints above the values, and the shutdown status,
// from norbeckd's control `status` reply: the state in one word, the last
// event, where the values come from.  Pure functions of the reply (and of
// the time), so that text and JSON say the same; keys a service does not
// send yet are taken as unknown.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace norbeck::cli {

// The state in one word: "no-line" (norbeckd has no line to the MCU),
// "committed", "shutdown-pending" (with the seconds left), "mcu-silent" (the
// line is open, the MCU does not answer), else "online".
struct ScreenState {
  std::string word;
  std::optional<long long> seconds_left;  // shutdown-pending only
  // "shutdown-pending 7s", or the word.
  std::string text() const;
};
ScreenState screen_state(const nlohmann::json& status, double now_unix);

// Whether the reply says the MCU does not answer ("mcu": "silent", or
// "stale": true).  False for a reply without those keys.
bool mcu_silent(const nlohmann::json& status);

// Why the MCU is taken as silent, for the message of exit 6: since when,
// how old the last values are.
std::string silent_detail(const nlohmann::json& status);

// A history entry in one line: "2026-12-15T17:02:00+01:00 shutdown
// input-voltage-low (#42)"; "none" for null, "(not reported by norbeckd)"
// for a reply without the key.
std::string last_event_text(const nlohmann::json& status);

// "every 0.2 s", "12 s", "3 min 4 s": a duration in milliseconds for people.
std::string duration_text(long long ms);

// Where the values come from, through norbeckd: its control socket, its
// poll interval and the age of its last values (those it reports).
std::string service_source_text(const nlohmann::json& status, const std::string& control_path);
nlohmann::json service_source_json(const nlohmann::json& status, const std::string& control_path);

// The lines of `shutdown status`: label and value, in screen order.
std::vector<std::pair<std::string, std::string>> shutdown_status_lines(const nlohmann::json& status,
                                                                       double now_unix);

// The seconds since 1970 now, with the fraction.
double unix_now();

}  // namespace norbeck::cli
