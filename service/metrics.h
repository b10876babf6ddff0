// norbeckd's metrics: what the service knows, written as a text file in
// Prometheus' exposition format for a collector that reads text files (the
// file is replaced whole, never seen half-written).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace norbeckd {

struct MetricsSnapshot {
  // The line is open and the MCU answered its last request.
  bool up = false;
  // Each value as last read from the MCU; empty when it is not known now
  // (line down, no answer): such a value is left out of the file.
  std::optional<std::uint32_t> supply_voltage_mv;
  std::optional<bool> ignition_on;
  std::optional<std::array<bool, 3>> digital_inputs;   // line 1 first
  std::optional<std::array<bool, 3>> digital_outputs;  // line 1 first
  std::optional<std::uint8_t> mcu_version;
  std::string library_version;  // "major.minor"
  // Events received since the service started, by kind ("shutdown",
  // "alarm") and code.
  std::map<std::pair<std::string, int>, std::uint64_t> events;
  // Whether a shutdown is pending, and when it falls due (seconds since the
  // epoch); empty when the service has no shutdown policy to ask.
  std::optional<bool> shutdown_pending;
  std::optional<double> shutdown_deadline_unix;
  // Whether the MCU is silent (see Supervisor), and the age of the polled
  // values in seconds; empty while not known (line down, no polling).
  std::optional<bool> mcu_silent;
  std::optional<double> values_age_seconds;
  // Requests the MCU did not answer, losses of the line, damaged frames.
  std::uint64_t link_errors = 0;
  // Events dropped because a bounded queue was full (Supervisor::events_dropped).
  std::uint64_t events_dropped = 0;
};

// The event codes the MCU is known to send; each is written, 0 until it
// comes, so that a rate over the counter works from the start.
const std::map<std::pair<std::string, int>, std::uint64_t>& known_event_codes();

// The snapshot in the text exposition format (version 0.0.4), with HELP and
// TYPE lines for every family written.
std::string render_metrics(const MetricsSnapshot& snapshot);

// A label value in the exposition format: backslash, double quote and
// newline escaped.
std::string escape_label_value(const std::string& value);

// Replaces `path` with `text`, atomically: a temporary file in the same
// directory, written, synced, given `mode`, then renamed over `path`.  On a
// failure returns false with `error` naming the step, `path` (or its
// directory) and the cause, the same text for the same cause (the temporary
// file's random name is left out); `path` is then unchanged and no
// temporary file is left.
bool write_file_atomically(const std::string& path, const std::string& text, unsigned mode,
                           std::string& error);

}  // namespace norbeckd
