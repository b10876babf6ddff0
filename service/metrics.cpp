/*
 * Renders a MetricsSnapshot as Prometheus' text exposition format. A local Writer appends HELP and
 * TYPE lines and samples to one string, and render_metrics walks the snapshot, writing a family
 * only when its optional value is known. Event counters start from known_event_codes so that the
 * listed codes appear at 0, and every label value goes through escape_label_value. Small helpers
 * format flags, exact volts and shortest round-trip doubles.
 */
#include "metrics.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "log.h"

namespace norbeckd {
namespace {

// One family: HELP and TYPE, then its samples.
class Writer {
 public:
  // Writes the HELP text unescaped, so callers pass only literal texts without backslash or
  // newline.
  void family(const char* name, const char* type, const char* help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;  // written here: no backslash, no newline
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // Writes labels in the order given, each value escaped: name{kind="alarm",code="1"} 3.
  void sample(const char* name, const std::vector<std::pair<const char*, std::string>>& labels,
              const std::string& value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out_ += ',';
        out_ += labels[i].first;
        out_ += "=\"";
        out_ += escape_label_value(labels[i].second);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  // Callable only on an rvalue, so the text is moved out once, as in std::move(w).text().
  std::string text() && { return std::move(out_); }

 private:
  std::string out_;
};

std::string flag(bool b) { return b ? "1" : "0"; }

// Millivolts as volts, exactly: 12340 -> "12.340".
std::string volts(std::uint32_t mv) {
  // Splits millivolts into volts and a three-digit fraction: 12005 gives "5", padded to "005", so
  // "12.005"; mv % 1000 is below 1000, so the pad length never goes negative.
  std::string frac = std::to_string(mv % 1000);
  frac.insert(0, 3 - frac.size(), '0');
  return std::to_string(mv / 1000) + "." + frac;
}

// Shortest text that reads back as the same double, whatever the locale.
std::string number(double v) {
  char buf[64];
  // std::to_chars writes the shortest text that reads back as the same double and ignores the
  // locale; 64 characters leave ample room for any double.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

const std::map<std::pair<std::string, int>, std::uint64_t>& known_event_codes() {
  // Built once, on first call; every count is 0.
  static const std::map<std::pair<std::string, int>, std::uint64_t> codes = {
      {{"shutdown", 1}, 0}, {{"shutdown", 2}, 0}, {{"shutdown", 3}, 0},
      {{"shutdown", 6}, 0}, {{"alarm", 1}, 0},    {{"alarm", 2}, 0}};
  return codes;
}

std::string escape_label_value(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  // Every other character, tabs and non-ASCII bytes included, passes through unchanged.
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string render_metrics(const MetricsSnapshot& s) {
  Writer w;
  w.family("norbeck_up", "gauge",
           "Whether norbeckd has the MCU line open and the MCU answers (1) or not (0).");
  w.sample("norbeck_up", {}, flag(s.up));

  if (s.supply_voltage_mv) {
    w.family("norbeck_supply_voltage_volts", "gauge", "Supply voltage measured by the MCU.");
    w.sample("norbeck_supply_voltage_volts", {}, volts(*s.supply_voltage_mv));
  }
  if (s.ignition_on) {
    w.family("norbeck_ignition_on", "gauge", "Ignition as the MCU sees it: on (1) or off (0).");
    w.sample("norbeck_ignition_on", {}, flag(*s.ignition_on));
  }
  // Holds references into the snapshot, valid for this call only; each family that is known writes
  // three samples, labelled line="1" to "3".
  const struct {
    const char* name;
    const char* help;
    const std::optional<std::array<bool, 3>>& lines;
  } io[] = {
      {"norbeck_digital_input", "Level of the MCU's digital input line (1 high, 0 low).",
       s.digital_inputs},
      {"norbeck_digital_output", "State of the MCU's digital output line (1 on, 0 off).",
       s.digital_outputs},
  };
  for (const auto& f : io) {
    if (!f.lines) continue;
    w.family(f.name, "gauge", f.help);
    for (std::size_t i = 0; i < 3; ++i)
      w.sample(f.name, {{"line", std::to_string(i + 1)}}, flag((*f.lines)[i]));
  }

  // Starts from the known codes at 0 and overwrites them with the snapshot's counts; codes outside
  // the list are added, and the map orders the samples by kind, then code.
  std::map<std::pair<std::string, int>, std::uint64_t> events = known_event_codes();
  for (const auto& e : s.events) events[e.first] = e.second;
  w.family("norbeck_events_total", "counter",
           "Events received from the MCU since norbeckd started, by kind and code.");
  for (const auto& e : events) {
    w.sample("norbeck_events_total",
             {{"kind", e.first.first}, {"code", std::to_string(e.first.second)}},
             std::to_string(e.second));
  }

  // Written whenever the value is known, as 0 when nothing is pending; the deadline only when
  // pending is true and a deadline is known.
  if (s.shutdown_pending) {
    w.family("norbeck_shutdown_pending", "gauge",
             "Whether a shutdown is pending or under way (1) or not (0).");
    w.sample("norbeck_shutdown_pending", {}, flag(*s.shutdown_pending));
  }
  if (s.shutdown_pending.value_or(false) && s.shutdown_deadline_unix) {
    w.family("norbeck_shutdown_deadline_timestamp_seconds", "gauge",
             "When the pending shutdown falls due, in seconds since the epoch.");
    w.sample("norbeck_shutdown_deadline_timestamp_seconds", {}, number(*s.shutdown_deadline_unix));
  }

  if (s.mcu_silent) {
    w.family("norbeck_mcu_silent", "gauge",
             "Whether the MCU stopped answering the polls while its line stays open (1) or "
             "answers (0).");
    w.sample("norbeck_mcu_silent", {}, flag(*s.mcu_silent));
  }
  if (s.values_age_seconds) {
    w.family("norbeck_values_age_seconds", "gauge",
             "Seconds since the supply voltage and the ignition were last read from the MCU.");
    w.sample("norbeck_values_age_seconds", {}, number(*s.values_age_seconds));
  }
  w.family("norbeck_events_dropped_total", "counter",
           "Events since norbeckd started whose hooks were dropped because too many events "
           "waited for theirs (the history has them).");
  w.sample("norbeck_events_dropped_total", {}, std::to_string(s.events_dropped));

  w.family("norbeck_link_errors_total", "counter",
           "MCU link errors since norbeckd started: requests without a reply, losses of the "
           "line, damaged frames.");
  w.sample("norbeck_link_errors_total", {}, std::to_string(s.link_errors));

  // mcu_version is a label only when the version is known; library_version is always written, and
  // the sample's value is always 1.
  std::vector<std::pair<const char*, std::string>> info;
  if (s.mcu_version) info.emplace_back("mcu_version", std::to_string(*s.mcu_version));
  info.emplace_back("library_version", s.library_version);
  w.family("norbeck_info", "gauge",
           "Versions: the MCU's firmware (when known) and the device library norbeckd uses.");
  w.sample("norbeck_info", info, "1");
  return std::move(w).text();
}

}  // namespace norbeckd
