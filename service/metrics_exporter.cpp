/*
 * Gathers MCU readings on a timer and rewrites the metrics file after each round. configure()
 * follows the configured path and interval and arms the single timer through schedule(). Each
 * firing runs start_round(), which re-arms the timer, submits queries and counts pending replies
 * in outstanding_, so finish_round() runs once the last reply of the current round_ arrives.
 * link() bumps round_ so that replies from before a link change are dropped. Link loss, stop and
 * rounds with no answer all clear the values before writing, and snapshot() adds counters and
 * supervisor and shutdown state at write time.
 */
#include "metrics_exporter.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <cstring>

#include "norbeck_version.h"

namespace norbeckd {
namespace {

// Any nonzero field counts as on: fields {0, 5, 1} give {false, true, true}.
std::array<bool, 3> three_bits(const ReplyFields& f) { return {f[0] != 0, f[1] != 0, f[2] != 0}; }

}  // namespace

MetricsExporter::MetricsExporter(norbeck::daemon::EventLoop& loop, McuRequests& mcu,
                                 ServiceContext& service, const Supervisor& supervisor)
    : loop_(loop), mcu_(mcu), daemon_(service), supervisor_(supervisor) {
  // Major 2 and minor 7 give "2.7".
  values_.library_version =
      std::to_string(NORBECK_VERSION_MAJOR) + "." + std::to_string(NORBECK_VERSION_MINOR);
  mcu_.on_event([this](const norbeck::McuEvent& ev) { event(ev); });
  mcu_.on_link([this](bool up) { link(up); });
  daemon_.on_reload([this](const Config& config) { configure(config); });
  daemon_.on_stop([this] {
    // The service lets go of the line: nothing it read stays true.
    stopped_ = true;
    // stopped_ is set before write() so the snapshot already reports no pending shutdown and no
    // supervisor state.
    forget_values();
    write();
  });
  // path_ starts empty, so a configured path differs from it and the first round runs at once; an
  // empty path schedules nothing.
  configure(daemon_.config());
}

void MetricsExporter::configure(const Config& config) {
  const std::string old_path = path_;
  const std::chrono::seconds old_interval = interval_;
  path_ = config.metrics_path;
  interval_ = std::chrono::seconds(config.metrics_interval);
  // Only a nonempty path that changed leaves a stale file; removal errors are swallowed in ec and
  // only an actual removal is logged.
  if (!old_path.empty() && old_path != path_) {
    // The old file would go on saying what was true when it was written.
    // The file itself, never what a link there points to.
    std::error_code ec;
    if (std::filesystem::remove(old_path, ec)) {
      daemon_.log().write(LOG_NOTICE, "metrics file " + old_path + " removed",
                          {{"METRICS_FILE", old_path}});
    }
  }
  if (path_.empty()) {
    // Clearing last_error_ makes the first failure after re-enabling get logged again.
    if (timer_set_) loop_.cancel(timer_);
    timer_set_ = false;
    last_error_.clear();
    return;
  }
  // A new path gets a round now, an interval change gets one a new interval from now, and an
  // unchanged config keeps the armed timer.
  if (old_path != path_) {
    daemon_.log().write(
        LOG_NOTICE,
        "writing metrics to " + path_ + " every " + std::to_string(interval_.count()) + " s",
        {{"METRICS_FILE", path_}});
    schedule(Clock::now());
  } else if (old_interval != interval_) {
    schedule(Clock::now() + interval_);
  }
}

void MetricsExporter::schedule(Clock::time_point when) {
  // Cancelling first keeps at most one timer pending.
  if (timer_set_) loop_.cancel(timer_);
  timer_ = loop_.at(when, [this] {
    timer_set_ = false;
    start_round();
  });
  timer_set_ = true;
}

void MetricsExporter::start_round() {
  if (path_.empty()) return;
  // The next round a whole interval after this one began.
  schedule(Clock::now() + interval_);
  // With a 15 s interval and an MCU slow to answer, a firing that finds the last round unfinished
  // is skipped, but the next one is already armed.
  if (outstanding_ > 0) return;  // the previous round is still waiting for the MCU
  const std::uint64_t round = ++round_;
  answered_ = false;
  struct Query {
    norbeck::Cmd cmd;
    std::function<void(const std::optional<ReplyFields>&)> store;  // empty: unknown
  };
  std::vector<Query> queries = {
      {norbeck::Cmd::kGetMDIStatus,
       [this](const std::optional<ReplyFields>& f) {
         values_.digital_inputs = f ? std::optional(three_bits(*f)) : std::nullopt;
       }},
      {norbeck::Cmd::kGetMDOStatus,
       [this](const std::optional<ReplyFields>& f) {
         values_.digital_outputs = f ? std::optional(three_bits(*f)) : std::nullopt;
       }},
  };
  // When levels() holds a value, finish_round() copies those three readings from the supervisor
  // instead.
  if (!supervisor_.levels()) {
    // Nobody polls them: read here.
    queries.push_back({norbeck::Cmd::kGetMCUVersion, [this](const std::optional<ReplyFields>& f) {
                         values_.mcu_version =
                             f ? std::optional(static_cast<std::uint8_t>((*f)[0])) : std::nullopt;
                       }});
    queries.push_back(
        {norbeck::Cmd::kGetIgnitionStatus, [this](const std::optional<ReplyFields>& f) {
           values_.ignition_on = f ? ignition_level((*f)[0]) : std::nullopt;
         }});
    queries.push_back(
        {norbeck::Cmd::kGetSupplyVoltage, [this](const std::optional<ReplyFields>& f) {
           values_.supply_voltage_mv = f ? std::optional((*f)[0]) : std::nullopt;
         }});
  }
  // Set before any submit so the count covers every query; the reply that brings it to zero
  // finishes the round.
  outstanding_ = static_cast<int>(queries.size());
  for (const Query& q : queries) {
    // q is captured by value, so cmd and store outlive the local vector.
    mcu_.submit(q.cmd, {}, [this, round, q](int status, const std::vector<std::uint8_t>& data) {
      if (round != round_) return;  // a link change ended that round
      const std::optional<ReplyFields> fields = reply_fields(q.cmd, status, data);
      q.store(fields);
      // A single answered query is enough for the round to count as up; an unanswered one still
      // stores unknown and counts down.
      if (fields) answered_ = true;
      if (--outstanding_ == 0) finish_round();
    });
  }
}

void MetricsExporter::finish_round() {
  // The link must still be up when the round ends; if every query failed, all values are cleared.
  values_.up = mcu_.link_up() && answered_;
  if (!values_.up) {
    forget_values();
  } else if (const std::optional<McuLevels> levels = supervisor_.levels()) {
    // As the supervisor last polled them.
    values_.supply_voltage_mv = levels->supply_mv;
    values_.ignition_on = levels->ignition;
    values_.mcu_version = levels->mcu_version;
  }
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

void MetricsExporter::event(const norbeck::McuEvent& ev) {
  // Counted since start, keyed by kind and code; every kind other than shutdown counts as "alarm".
  ++values_.events[{ev.kind == norbeck::McuEvent::kShutdown ? "shutdown" : "alarm", ev.code}];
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
  // On link loss the cleared values were just written; with a path set, a fresh round follows
  // right away either way.
  if (!path_.empty()) schedule(Clock::now());
}

MetricsSnapshot MetricsExporter::snapshot() const {
  MetricsSnapshot s = values_;
  const Counters& c = daemon_.counters();
  // 3 timeouts, 1 line loss and 2 damaged frames give 6.
  s.link_errors = c.timeouts + line_losses_ + c.damaged_frames;
  // After stop the switch takes kUnknown, so mcu_silent stays as values_ holds it.
  switch (stopped_ ? McuAnswers::kUnknown : supervisor_.mcu_answers()) {
    case McuAnswers::kUnknown: break;
    case McuAnswers::kAnswering: s.mcu_silent = false; break;
    case McuAnswers::kSilent: s.mcu_silent = true; break;
  }
  if (const auto age = supervisor_.values_age(); age && !stopped_)
    s.values_age_seconds = static_cast<double>(age->count()) / 1000.0;
  s.events_dropped = supervisor_.events_dropped();
  if (stopped_) {
    // The service lets go of the line and of its policy: nothing is pending
    // once it has stopped.
    s.shutdown_pending = false;
  } else if (shutdown_source_) {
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
    // Each distinct error is logged once; the next round's write is the retry.
    if (error != last_error_) {
      daemon_.log().write(LOG_WARNING,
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
  // A recovery is logged once, and last_error_ is cleared to mark it.
  if (!last_error_.empty()) {
    daemon_.log().write(LOG_NOTICE, "metrics file " + path_ + " written again",
                        {{"METRICS_FILE", path_}});
    last_error_.clear();
  }
}

}  // namespace norbeckd
