#include "metrics_exporter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame_codec.h"
#include "norbeck_version.h"

namespace norbeckd {
namespace {

// The queries of a round: class 0x02, these command bytes.
constexpr std::uint8_t kGetMcuVersion = 0x01;
constexpr std::uint8_t kGetIgnition = 0x0A;
constexpr std::uint8_t kGetSupplyVoltage = 0x0B;
constexpr std::uint8_t kGetDigitalOutputs = 0x21;
constexpr std::uint8_t kGetDigitalInputs = 0x22;
// Events: class 0x04, these command bytes, the code in the data.
constexpr std::uint8_t kShutdownEvent = 0x02;
constexpr std::uint8_t kAlarmEvent = 0x03;

std::array<bool, 3> three_bits(std::uint8_t b) {
  return {(b & 0x01) != 0, (b & 0x02) != 0, (b & 0x04) != 0};
}

}  // namespace

MetricsExporter::MetricsExporter(Server& server) : server_(server) {
  values_.library_version =
      std::to_string(NORBECK_VERSION_MAJOR) + "." + std::to_string(NORBECK_VERSION_MINOR);
  server_.on_event(
      [this](std::uint8_t cmd, const std::vector<std::uint8_t>& data) { event(cmd, data); });
  server_.on_link([this](bool up) { link(up); });
  server_.on_reload([this](const Config& config) { configure(config); });
  server_.on_stop([this] {
    // The service lets go of the line: nothing it read stays true.
    forget_values();
    write();
  });
  configure(server_.config());
}

void MetricsExporter::configure(const Config& config) {
  const std::string old_path = path_;
  const std::chrono::seconds old_interval = interval_;
  path_ = config.metrics_path;
  interval_ = std::chrono::seconds(config.metrics_interval);
  if (!old_path.empty() && old_path != path_) {
    // The old file would go on saying what was true when it was written.
    if (::unlink(old_path.c_str()) == 0) {
      server_.log().write(LOG_NOTICE, "metrics file " + old_path + " removed",
                          {{"METRICS_FILE", old_path}});
    }
  }
  if (path_.empty()) {
    if (timer_set_) server_.cancel_timer(timer_);
    timer_set_ = false;
    last_error_.clear();
    return;
  }
  if (old_path != path_) {
    server_.log().write(
        LOG_NOTICE,
        "writing metrics to " + path_ + " every " + std::to_string(interval_.count()) + " s",
        {{"METRICS_FILE", path_}});
    schedule(Clock::now());
  } else if (old_interval != interval_) {
    schedule(Clock::now() + interval_);
  }
}

void MetricsExporter::schedule(Clock::time_point when) {
  if (timer_set_) server_.cancel_timer(timer_);
  timer_ = server_.at(when, [this] {
    timer_set_ = false;
    start_round();
  });
  timer_set_ = true;
}

void MetricsExporter::start_round() {
  if (path_.empty()) return;
  // The next round a whole interval after this one began.
  schedule(Clock::now() + interval_);
  if (outstanding_ > 0) return;  // the previous round is still waiting for the MCU
  const std::uint64_t round = ++round_;
  answered_ = false;
  struct Query {
    std::uint8_t cmd;
    std::size_t len;
    std::function<void(const std::vector<std::uint8_t>*)> store;  // nullptr: unknown
  };
  const Query queries[] = {
      {kGetMcuVersion, 1,
       [this](const std::vector<std::uint8_t>* d) {
         values_.mcu_version = d ? std::optional<std::uint8_t>((*d)[0]) : std::nullopt;
       }},
      {kGetIgnition, 1,
       [this](const std::vector<std::uint8_t>* d) {
         // 0 off, 1 on; any other code is not a value to report.
         values_.ignition_on = d && (*d)[0] <= 1 ? std::optional<bool>((*d)[0] == 1) : std::nullopt;
       }},
      {kGetSupplyVoltage, 2,
       [this](const std::vector<std::uint8_t>* d) {
         values_.supply_voltage_mv =
             d ? std::optional<std::uint32_t>(10u *
                                              ((*d)[0] | (static_cast<unsigned>((*d)[1]) << 8)))
               : std::nullopt;
       }},
      {kGetDigitalInputs, 1,
       [this](const std::vector<std::uint8_t>* d) {
         values_.digital_inputs = d ? std::optional(three_bits((*d)[0])) : std::nullopt;
       }},
      {kGetDigitalOutputs, 1,
       [this](const std::vector<std::uint8_t>* d) {
         values_.digital_outputs = d ? std::optional(three_bits((*d)[0])) : std::nullopt;
       }},
  };
  outstanding_ = static_cast<int>(std::size(queries));
  for (const Query& q : queries) {
    server_.submit(norbeck::kClassQuery, q.cmd, {},
                   [this, round, q](int status, const std::vector<std::uint8_t>& data) {
                     if (round != round_) return;  // a link change ended that round
                     const bool good = status == 1 && data.size() == q.len;
                     q.store(good ? &data : nullptr);
                     if (good) answered_ = true;
                     if (--outstanding_ == 0) finish_round();
                   });
  }
}

void MetricsExporter::finish_round() {
  values_.up = server_.link_up() && answered_;
  if (!values_.up) forget_values();
  write();
}

void MetricsExporter::forget_values() {
  values_.up = false;
  values_.supply_voltage_mv.reset();
  values_.ignition_on.reset();
  values_.digital_inputs.reset();
  values_.digital_outputs.reset();
  values_.mcu_version.reset();
}

void MetricsExporter::event(std::uint8_t cmd, const std::vector<std::uint8_t>& data) {
  if (data.empty()) return;
  if (cmd == kShutdownEvent) {
    ++values_.events[{"shutdown", data[0]}];
  } else if (cmd == kAlarmEvent) {
    ++values_.events[{"alarm", data[0]}];
  }
}

void MetricsExporter::link(bool up) {
  // A round in flight belongs to the link as it was.
  ++round_;
  outstanding_ = 0;
  if (!up) {
    ++line_losses_;
    forget_values();
    write();
  }
  if (!path_.empty()) schedule(Clock::now());
}

MetricsSnapshot MetricsExporter::snapshot() const {
  MetricsSnapshot s = values_;
  const Counters& c = server_.counters();
  s.link_errors = c.timeouts + line_losses_ + c.damaged_frames;
  if (shutdown_source_) {
    const ShutdownMetrics m = shutdown_source_();
    s.shutdown_pending = m.pending;
    s.shutdown_deadline_unix = m.deadline_unix;
  }
  return s;
}

void MetricsExporter::write() {
  if (path_.empty()) return;
  std::string error;
  if (!write_file_atomically(path_, render_metrics(snapshot()), 0644, error)) {
    if (error != last_error_) {
      server_.log().write(LOG_WARNING,
                          "cannot write the metrics file " + path_ + ": " + error +
                              " (the service's user needs write access to the directory; under "
                              "systemd also ReadWritePaths=, see norbeckd(8)); trying again "
                              "every " +
                              std::to_string(interval_.count()) + " s",
                          {{"METRICS_FILE", path_}});
      last_error_ = error;
    }
    return;
  }
  if (!last_error_.empty()) {
    server_.log().write(LOG_NOTICE, "metrics file " + path_ + " written again",
                        {{"METRICS_FILE", path_}});
    last_error_.clear();
  }
}

}  // namespace norbeckd
