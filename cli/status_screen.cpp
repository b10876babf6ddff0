/*
 * Turns a status JSON object from norbeckd into the words and lines that status views show. These
 * are a one-word state with an optional countdown, texts for the last event, the poll timing and a
 * silent `mcu`, the label and text pairs of the shutdown status, and a JSON summary of where the
 * values came from. Every reader goes through the lookup helpers, so a missing key or one of
 * another type gives nullopt and shows as "-" or is left out, instead of throwing. Callers pass
 * the current time from unix_now() for the time-left figures.
 */
#include "status_screen.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace norbeck::cli {
namespace {

using nlohmann::json;

// The string at key, or nullopt when it is missing or not a string.
std::optional<std::string> text_at(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts integer and floating values alike; integer_at below takes only integers, so 1.5 gives
// nullopt there.
std::optional<double> number_at(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<long long> integer_at(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

std::string or_dash(const std::optional<std::string>& s) { return s ? *s : "-"; }

}  // namespace

std::string ScreenState::text() const {
  // With 42 seconds left the text is "shutdown-pending 42s".
  if (!seconds_left) return word;
  return word + " " + std::to_string(*seconds_left) + "s";
}

// The checks run in order of precedence: a down line wins over any shutdown state, and a silent
// `mcu` is reported only when no shutdown is committed or pending. A nullopt from text_at compares
// unequal to every string, so a missing key falls through.
ScreenState screen_state(const json& status, double now_unix) {
  if (text_at(status, "link") == "down") return {"no-line", std::nullopt};
  const auto state = text_at(status, "state");
  if (state == "committed") return {"committed", std::nullopt};
  if (state == "pending") {
    std::optional<long long> left;
    if (const auto deadline = number_at(status, "deadline_unix")) {
      // Rounded up and floored at zero: deadline 1000.2 at now 995.0 gives ceil(5.2) = 6, and a
      // passed deadline gives 0. A pending state without deadline_unix has no countdown.
      left = std::max(0LL, static_cast<long long>(std::ceil(*deadline - now_unix)));
    }
    return {"shutdown-pending", left};
  }
  if (mcu_silent(status)) return {"mcu-silent", std::nullopt};
  return {"online", std::nullopt};
}

bool mcu_silent(const json& status) {
  if (text_at(status, "mcu") == "silent") return true;
  const auto stale = status.find("stale");
  return stale != status.end() && stale->is_boolean() && stale->get<bool>();
}

std::string silent_detail(const json& status) {
  std::string detail = "norbeckd reports it silent";
  if (const auto since = text_at(status, "mcu_silent_since")) detail += " since " + *since;
  if (const auto age = integer_at(status, "values_age_ms")) {
    detail += "; its last values are " + duration_text(*age) + " old";
  }
  return detail;
}

std::string last_event_text(const json& status) {
  const auto it = status.find("last_event");
  // A missing key and a present non-object, such as null, give different texts.
  if (it == status.end()) return "(not reported by this norbeckd)";
  if (!it->is_object()) return "none";
  const json& e = *it;
  std::string text = or_dash(text_at(e, "time")) + " " + or_dash(text_at(e, "kind"));
  // The reason is preferred; the numeric code is shown only when there is no reason.
  if (const auto reason = text_at(e, "reason")) {
    text += " " + *reason;
  } else if (const auto code = integer_at(e, "code")) {
    text += " code " + std::to_string(*code);
  }
  if (const auto detail = text_at(e, "detail")) text += ": " + *detail;
  if (const auto seq = integer_at(e, "seq")) text += " (#" + std::to_string(*seq) + ")";
  return text;
}

// Examples: 2500 gives "2.5 s", 45000 gives "45 s", 125000 gives "2 min 5 s" and 7500000 gives "2
// h 5 min"; negative values show as zero.
std::string duration_text(long long ms) {
  if (ms < 0) ms = 0;
  char buf[64];
  if (ms < 10000) {
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
  } else if (ms < 120000) {
    std::snprintf(buf, sizeof buf, "%lld s", ms / 1000);
  } else if (ms < 7200000) {
    std::snprintf(buf, sizeof buf, "%lld min %lld s", ms / 60000, ms / 1000 % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld h %lld min", ms / 3600000, ms / 60000 % 60);
  }
  return buf;
}

std::string service_source_text(const json& status, const std::string& control_path) {
  std::string text = "through norbeckd (" + control_path + ")";
  if (const auto interval = integer_at(status, "poll_interval_ms")) {
    text += ", polled every " + duration_text(*interval);
  }
  if (const auto age = integer_at(status, "values_age_ms")) {
    text += ", last poll " + duration_text(*age) + " ago";
  }
  return text;
}

json service_source_json(const json& status, const std::string& control_path) {
  // Copies a value of any type, so the JSON keeps whatever norbeckd sent, and null marks a missing
  // key.
  const auto or_null = [&](const char* key) {
    const auto it = status.find(key);
    return it == status.end() ? json(nullptr) : *it;
  };
  return json{{"via", "service"},
              {"control", control_path},
              {"poll_interval_ms", or_null("poll_interval_ms")},
              {"values_time", or_null("values_time")},
              {"values_age_ms", or_null("values_age_ms")}};
}

// The lines come in a fixed order. Deadline, values, last-seq and events-dropped appear only when
// their keys are present, and warnings give one line each or a single "none".
std::vector<std::pair<std::string, std::string>> shutdown_status_lines(const json& status,
                                                                       double now_unix) {
  std::vector<std::pair<std::string, std::string>> lines;
  lines.emplace_back("state", screen_state(status, now_unix).text());
  std::string shutdown = or_dash(text_at(status, "state"));
  if (const auto reason = text_at(status, "reason")) {
    shutdown += ": " + *reason;
    if (const auto code = integer_at(status, "code"))
      shutdown += " (code " + std::to_string(*code) + ")";
  }
  const auto dry = status.find("dry_run");
  if (dry != status.end() && dry->is_boolean() && dry->get<bool>()) {
    shutdown += ", a dry run (the command does not run)";
  }
  lines.emplace_back("shutdown", shutdown);
  if (const auto deadline = text_at(status, "deadline")) {
    std::string text = *deadline;
    if (const auto unix_deadline = number_at(status, "deadline_unix")) {
      const double left = *unix_deadline - now_unix;
      // With 90.4 s left this is llround(90400) = 90400 ms, shown as "(in 90 s)"; zero or less
      // shows "(passed)".
      text += left > 0 ? " (in " + duration_text(std::llround(left * 1000.0)) + ")" : " (passed)";
    }
    lines.emplace_back("deadline", text);
  }
  lines.emplace_back(
      "line", or_dash(text_at(status, "link")) + " (" + or_dash(text_at(status, "port")) + ")");
  std::string mcu;
  if (const auto answering = text_at(status, "mcu")) mcu = *answering;
  if (const auto since = text_at(status, "mcu_silent_since")) mcu += " since " + *since;
  if (const auto version = integer_at(status, "mcu_version")) {
    // The comma goes in only after an earlier part, so a version alone reads "version 3".
    mcu += (mcu.empty() ? "" : ", ") + std::string("version ") + std::to_string(*version);
  }
  lines.emplace_back("mcu", mcu.empty() ? "-" : mcu);
  const auto mv = integer_at(status, "supply_voltage_mv");
  lines.emplace_back("supply-voltage", mv ? std::to_string(*mv) + " mV" : "-");
  const auto ignition = status.find("ignition");
  lines.emplace_back("ignition", ignition != status.end() && ignition->is_boolean()
                                     ? (ignition->get<bool>() ? "on" : "off")
                                     : "-");
  // The line appears when either key is present, of any type; when neither holds an integer it
  // reads "-".
  if (status.contains("poll_interval_ms") || status.contains("values_age_ms")) {
    std::string values;
    if (const auto interval = integer_at(status, "poll_interval_ms")) {
      values = "polled every " + duration_text(*interval);
    }
    if (const auto age = integer_at(status, "values_age_ms")) {
      values +=
          (values.empty() ? "" : ", ") + std::string("last poll ") + duration_text(*age) + " ago";
    }
    const auto stale = status.find("stale");
    if (stale != status.end() && stale->is_boolean() && stale->get<bool>()) values += " (stale)";
    lines.emplace_back("values", values.empty() ? "-" : values);
  }
  lines.emplace_back("last event", last_event_text(status));
  if (const auto seq = integer_at(status, "last_seq")) {
    lines.emplace_back("last-seq", std::to_string(*seq));
  }
  if (const auto dropped = integer_at(status, "events_dropped")) {
    lines.emplace_back("events-dropped", std::to_string(*dropped));
  }
  const auto warnings = status.find("warnings");
  if (warnings != status.end() && warnings->is_array() && !warnings->empty()) {
    for (const json& w : *warnings)
      lines.emplace_back("warning", w.is_string() ? w.get<std::string>() : w.dump());
  } else {
    lines.emplace_back("warnings", "none");
  }
  lines.emplace_back("library-version", or_dash(text_at(status, "library_version")));
  return lines;
}

// Seconds since the Unix epoch with the fraction kept, on the scale that screen_state and
// shutdown_status_lines subtract from deadline_unix.
double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace norbeck::cli
