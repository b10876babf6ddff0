/*
 * Watches the MCU for the shutdown policy and carries out what the policy decides. Link changes
 * and MCU events come in through the handlers set on mcu_. Polled ignition and supply readings and
 * MCU events go into policy_, and each step it returns becomes a history entry, a log line and
 * usually a hook run. A committed step runs the hooks, bounded by the hook time-out, and then the
 * configured command or the platform power-off. Shared state: up_, the polled values and their
 * silence count, and one timer each for polling, the policy deadline, the history flush and the
 * command; a reload re-runs configure() and check_delay().
 */
#include "supervisor.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include "event_names.h"
#include "power_off.h"

namespace norbeckd {
namespace {

// New history entries reach the file at most this late (at once when the
// shutdown starts, and when the service stops).
constexpr std::chrono::milliseconds kHistoryFlushDelay{250};

// Searching resumes after the inserted text, so a `to` that contains `from` cannot loop. E.g.
// "x<code>" with "<code>" to "3" gives "x3".
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// An absent value is written as an empty string, both in the journal fields and in the hook
// environment.
std::string optional_text(const std::optional<int>& v) { return v ? std::to_string(*v) : ""; }

std::string optional_text(const std::optional<bool>& v) { return v ? (*v ? "on" : "off") : ""; }

// Seconds since 1970-01-01 UTC of a broken-down UTC time, its fields
// carried over as timegm() carries them (month 13 is January of the next
// year, day 0 the last of the month before), without the platform's timegm.
std::time_t utc_seconds(long year, long month, long day, long hour, long minute, long second) {
  // Carries the month into the year before the month is normalised. Month 13 gives year+1 and
  // month 1; month 0 gives year-1 and month 12, because (12-0)/12 = 1 and ((-1)%12+12)%12+1 = 12.
  year += (month >= 1 ? (month - 1) / 12 : -((12 - month) / 12));
  month = ((month - 1) % 12 + 12) % 12 + 1;
  // Days from the civil date (the proleptic Gregorian calendar).
  const long y = month <= 2 ? year - 1 : year;
  // Floor division, so that negative years fall into the right 400-year era.
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  // Days from 1 March to the start of the month, in a year that begins in March: March gives 0,
  // and April gives (153+2)/5 = 31.
  const long doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. Trace for 1970-01-01: y=1969, era=4,
  // yoe=369, doy=306, doe=135080, so days = 584388+135080-719468 = 0.
  const long days = era * 146097 + doe - 719468 + (day - 1);
  return static_cast<std::time_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

// An RFC 3339 time as the history writes it (2026-12-15T12:30:05+01:00);
// empty when it does not read as one.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, off_h = 0, off_m = 0;
  char sign = 0;
  int used = 0;
  // The %n conversion is not counted in the return value, so 6 means all six fields were read;
  // `used` is where the zone begins.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6)
    return std::nullopt;
  // E.g. "2026-12-15T12:30:05+01:00" gives used=19 and zone "+01:00". Only "Z" or a signed hh:mm
  // offset is accepted, so a fraction of a second makes the parse fail.
  const std::string zone = text.substr(static_cast<std::size_t>(used));
  if (zone != "Z" && (std::sscanf(zone.c_str(), "%c%2d:%2d", &sign, &off_h, &off_m) != 3 ||
                      (sign != '+' && sign != '-')))
    return std::nullopt;
  const std::time_t utc = utc_seconds(year, month, day, hour, minute, second);
  // For "Z" the sign stays 0, so the offset is 0. With "+01:00" the offset is 3600, and 12:30:05
  // local becomes 11:30:05 UTC.
  const long offset = (sign == '-' ? -1L : 1L) * (off_h * 3600L + off_m * 60L);
  return std::chrono::system_clock::from_time_t(utc - offset);
}

}  // namespace

Supervisor::Supervisor(norbeck::daemon::EventLoop& loop, McuRequests& mcu, ServiceContext& service,
                       History& history)
    : loop_(loop),
      mcu_(mcu),
      daemon_(service),
      history_(history),
      programs_(loop, service.log()),
      hooks_(loop, service.log(), programs_),
      policy_(PolicySettings::from(service.config())),
      config_(service.config()) {
  // config_ already equals the service's configuration here, so configure() sees no change in
  // polling and does not poll while the link is still down.
  configure(config_);
  if (daemon_.dry_run()) {
    daemon_.log().write(LOG_NOTICE,
                        "dry run (--dry-run): the shutdown command is never run, the hooks run "
                        "with NORBECK_DRY_RUN=1");
  }
  down_since_ = Clock::now();
  down_since_wall_ = std::chrono::system_clock::now();
  // Before this start the service last knew of the MCU at the history's
  // newest entry: the gap of the first connection starts there.
  if (!history_.entries().empty()) {
    const auto last = parse_rfc3339(history_.entries().back().time);
    // A newest entry that does not parse, or that is not earlier than now, leaves the gap starting
    // at this start.
    if (last && *last < down_since_wall_) {
      down_since_wall_ = *last;
      gap_known_ = true;
    }
  }
  mcu_.on_link([this](bool up) { link(up); });
  mcu_.on_event([this](const norbeck::McuEvent& ev) { event(ev); });
  // New hook, budget or grace times change the room left in the MCU's power-off delay, so the
  // delay check runs again after each reload.
  daemon_.on_reload([this](const Config& c) {
    configure(c);
    check_delay();
  });
  // Programs still running are stopped, and the history is synced, before the loop's owner
  // returns.
  daemon_.on_stop([this] {
    if (programs_.running() > 0) {
      daemon_.log().write(LOG_NOTICE, "ending " + std::to_string(programs_.running()) +
                                          " hooks or commands still running");
    }
    programs_.stop_all();
    history_.sync();
  });
}

Supervisor::~Supervisor() = default;

// Compares the old config_ with `c` before replacing it. Turning polling off drops the timer and
// every polled value. Turning it on while the link is up reads at once; this happens after the
// assignment, so poll() sees the new interval.
void Supervisor::configure(const Config& c) {
  const bool was_polling = config_.poll_interval.count() != 0;
  const bool polls = c.poll_interval.count() != 0;
  config_ = c;
  if (was_polling && !polls) {
    // A pure line sharer from now on: what was read goes stale.
    if (poll_timer_ != 0) loop_.cancel(poll_timer_);
    poll_timer_ = 0;
    supply_mv_.reset();
    ignition_read_.reset();
    values_at_.reset();
    silent_ = false;
    silent_polls_ = 0;
  } else if (!was_polling && polls && up_) {
    read_at_connect();
    poll();
  }
  // policy_settings() keeps any grace limit that check_delay() has set.
  policy_.configure(policy_settings());
  hooks_.configure(c.hook_directory, c.hook_timeout);
  for (const std::string& w : config_warnings(c)) daemon_.log().write(LOG_WARNING, w);
}

std::optional<bool> Supervisor::ignition() const {
  // The policy's ignition is hidden while the link is down, so history entries then carry none.
  if (!up_) return std::nullopt;
  return policy_.ignition();
}

std::optional<McuLevels> Supervisor::levels() const {
  // Without polling no levels are reported at all. With polling but the line down, an empty
  // McuLevels is returned.
  if (config_.poll_interval.count() == 0) return std::nullopt;
  McuLevels l;
  if (!up_) return l;
  if (supply_mv_) l.supply_mv = static_cast<std::uint32_t>(*supply_mv_);
  l.ignition = ignition_read_;
  if (mcu_version_) l.mcu_version = static_cast<std::uint8_t>(*mcu_version_);
  return l;
}

McuAnswers Supervisor::mcu_answers() const {
  if (!up_ || config_.poll_interval.count() == 0) return McuAnswers::kUnknown;
  return silent_ ? McuAnswers::kSilent : McuAnswers::kAnswering;
}

std::optional<std::chrono::system_clock::time_point> Supervisor::silent_since() const {
  if (mcu_answers() != McuAnswers::kSilent) return std::nullopt;
  return silent_since_wall_;
}

std::optional<std::chrono::system_clock::time_point> Supervisor::values_time() const {
  if (!up_ || !values_at_) return std::nullopt;
  return values_wall_;
}

std::optional<std::chrono::milliseconds> Supervisor::values_age() const {
  if (!up_ || !values_at_) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *values_at_);
}

std::vector<std::string> Supervisor::warnings() const { return delay_warnings_; }

std::string Supervisor::deadline_text(const std::optional<TimePoint>& t) const {
  return t ? rfc3339(wall_time(*t)) : "";
}

const HistoryEntry& Supervisor::record(HistoryEntry e, int priority, const std::string& message) {
  e.supply_voltage_mv = supply_mv_;
  e.ignition = ignition();
  const HistoryEntry& added = history_.add(std::move(e));
  // A shutdown-now entry is synced at once. Any other change arms a single flush timer, so a burst
  // of entries within 250 ms is written in one flush.
  if (added.kind == "shutdown-now") {
    history_.sync();
  } else if (flush_timer_ == 0 && history_.dirty()) {
    flush_timer_ = loop_.at(Clock::now() + kHistoryFlushDelay, [this] {
      flush_timer_ = 0;
      history_.flush();
    });
  }
  daemon_.log().write(priority, message,
                      {{"EVENT", added.kind},
                       {"SEQ", std::to_string(added.seq)},
                       {"CODE", added.code ? std::to_string(*added.code) : ""},
                       {"REASON", added.reason.value_or("")},
                       {"STATE", state_name(policy_.state())},
                       {"DEADLINE", added.deadline.value_or("")},
                       {"SUPPLY_MV", optional_text(added.supply_voltage_mv)},
                       {"IGNITION", optional_text(added.ignition)}});
  // An entry the history could not number (its numbers are used up) is
  // logged and acted on, but never listed.
  if (added.seq == 0) return added;
  // Listeners run on a copy, so registering from inside a listener is harmless.
  const auto listeners = entry_listeners_;
  for (const auto& fn : listeners) fn(added);
  return added;
}

void Supervisor::hooks_for(const HistoryEntry& e, std::function<void()> done) {
  // Every variable is always set; an absent code, reason, sequence number, supply, ignition or
  // deadline gives an empty value.
  std::vector<std::string> env = {
      "NORBECK_EVENT=" + e.kind,
      "NORBECK_CODE=" + (e.code ? std::to_string(*e.code) : std::string()),
      "NORBECK_REASON=" + e.reason.value_or(""),
      "NORBECK_SEQ=" + (e.seq != 0 ? std::to_string(e.seq) : std::string()),
      "NORBECK_TIME=" + e.time,
      "NORBECK_SUPPLY_MV=" + optional_text(e.supply_voltage_mv),
      "NORBECK_IGNITION=" + optional_text(e.ignition),
      "NORBECK_DEADLINE=" + e.deadline.value_or(""),
      "NORBECK_PORT=" + daemon_.config().port,
  };
  // A test shutdown from the control socket marks its hooks as dry only while the policy is busy
  // with it, not once the policy is back to idle.
  if (daemon_.dry_run() || (policy_.dry_run() && policy_.state() != PolicyState::kIdle))
    env.push_back("NORBECK_DRY_RUN=1");
  hooks_.run(e.kind, env, std::move(done), e.kind == "shutdown-now");
}

// ---------------------------------------------------------------------------
// The line and its events.

void Supervisor::link(bool up) {
  const Clock::time_point now = Clock::now();
  if (!up) {
    // A second loss report while the link is down is ignored, so the gap start and the mcu-lost
    // entry are not renewed.
    if (!up_) return;
    up_ = false;
    down_since_ = now;
    down_since_wall_ = std::chrono::system_clock::now();
    gap_known_ = true;
    // Values read over a lost line are dropped rather than shown as stale.
    supply_mv_.reset();
    ignition_read_.reset();
    values_at_.reset();
    silent_ = false;
    silent_polls_ = 0;
    HistoryEntry e;
    e.kind = "mcu-lost";
    e.detail = "the MCU line " + daemon_.config().port + " was lost";
    hooks_for(record(e, LOG_WARNING, "MCU lost: " + *e.detail));
    return;
  }
  up_ = true;
  silent_ = false;
  silent_polls_ = 0;
  values_at_.reset();
  // The policy hears of the link before the connected entry is recorded, so that entry's state
  // field shows the new state.
  policy_.link_up();
  // The gap: since the line was lost, or since the history's last entry
  // before this start; none to tell at the very first start.
  const std::string gap = gap_known_ ? "events between " + rfc3339(down_since_wall_) + " and " +
                                           rfc3339(std::chrono::system_clock::now()) +
                                           " may have been missed"
                                     : "the first connection; the history has no earlier entry";
  HistoryEntry e;
  e.kind = "mcu-connected";
  e.detail = gap;
  hooks_for(record(e, LOG_NOTICE, "MCU connected on " + daemon_.config().port + "; " + gap));
  // A poll timer left from before the loss is replaced by a fresh round that starts at once.
  if (poll_timer_ != 0) loop_.cancel(poll_timer_);
  poll_timer_ = 0;
  if (config_.poll_interval.count() == 0) return;  // no requests of its own
  read_at_connect();
  // The levels at once, then every PollInterval.
  poll();
}

void Supervisor::read_at_connect() {
  // Replies that do not decode leave mcu_version_ as it was.
  mcu_.submit(norbeck::Cmd::kGetMCUVersion, {}, [this](int st, const std::vector<std::uint8_t>& d) {
    if (const auto f = reply_fields(norbeck::Cmd::kGetMCUVersion, st, d))
      mcu_version_ = static_cast<int>((*f)[0]);
  });
  mcu_.submit(
      norbeck::Cmd::kGetDelayTimeOption, {}, [this](int st, const std::vector<std::uint8_t>& d) {
        // Power-off code, power-on code, delay-off switch, delay-on switch.
        const auto f = reply_fields(norbeck::Cmd::kGetDelayTimeOption, st, d);
        if (!f) {
          daemon_.log().write(LOG_WARNING, "cannot read the MCU's power-off delay (status " +
                                               std::to_string(st) +
                                               "); the shutdown time cannot be checked against it");
          return;
        }
        // Field 0 is the power-off delay code and field 2 the delay-off switch. check_delay() then
        // compares the configured times against that delay.
        delay_code_ = static_cast<int>((*f)[0]);
        delay_off_enabled_ = (*f)[2] != 0;
        check_delay();
      });
}

PolicySettings Supervisor::policy_settings() const {
  PolicySettings s = PolicySettings::from(config_);
  // The grace time is capped by the limit check_delay() worked out, which only ever shortens it.
  if (grace_limit_) s.grace = std::min(s.grace, *grace_limit_);
  return s;
}

void Supervisor::check_delay() {
  if (!delay_code_) return;
  const auto off_delay =
      std::chrono::seconds(kPowerOffDelays.at(static_cast<std::size_t>(*delay_code_)));
  const Config& c = config_;
  const std::string delay_text = "the MCU cuts the power " + std::to_string(off_delay.count()) +
                                 " s after it reports a shutdown (power-off delay code " +
                                 std::to_string(*delay_code_) + ")";
  // The MCU's shutdown events wait out the grace time only when some reason's action is Poweroff.
  bool events_wait = false;
  for (int i = 0; i < kReasonActions; ++i) events_wait |= c.actions[i] == Action::kPoweroff;
  // After the deadline the hooks take at most HookTimeoutSec, then the
  // command and the system take ShutdownBudgetSec: the grace time of the
  // MCU's shutdown events is what is left of the power-off delay.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(off_delay) -
                    c.hook_timeout - c.shutdown_budget;
  std::optional<std::chrono::milliseconds> limit;
  std::vector<std::string> warnings;
  if (events_wait && c.grace > room) {
    limit = std::max(room, std::chrono::milliseconds(0));
    std::string w = delay_text +
                    ", and the hooks (HookTimeoutSec=" + format_seconds(c.hook_timeout) +
                    ") and the shutdown (ShutdownBudgetSec=" + format_seconds(c.shutdown_budget) +
                    ") need " + format_seconds(c.hook_timeout + c.shutdown_budget) +
                    " s of it: the grace time of its shutdown events is shortened from " +
                    format_seconds(c.grace) + " s to " + format_seconds(*limit) + " s";
    if (room.count() < 0) {
      w += ", and even so the power would be cut in the middle of the shutdown. Lower "
           "[Shutdown] HookTimeoutSec or ShutdownBudgetSec or set a longer power-off delay.";
    } else {
      w += ". Set [Shutdown] GraceSec to at most " + format_seconds(room) +
           " or a longer power-off delay to be rid of this warning.";
    }
    warnings.push_back(w);
  }
  // Ignition grace is only warned about and never shortened.
  if (c.ignition_off == Action::kPoweroff && c.ignition_grace > room) {
    warnings.push_back(delay_text + ", but the grace time " + format_seconds(c.ignition_grace) +
                       " s of [Ignition] Off plus the hook time-out " +
                       format_seconds(c.hook_timeout) + " s plus the shutdown budget " +
                       format_seconds(c.shutdown_budget) +
                       " s is longer: if the MCU reports the shutdown when the ignition goes off, "
                       "the power is cut in the middle of the shutdown. Lower [Ignition] "
                       "GraceSec or set a longer power-off delay.");
  }
  // The policy is reconfigured only when the limit changes; when nothing needs shortening the
  // limit goes back to none.
  if (limit != grace_limit_) {
    grace_limit_ = limit;
    policy_.configure(policy_settings());
  }
  // Warnings are logged and the status note is set only when the warnings change, so reloads and
  // reconnects with the same values stay quiet.
  if (warnings != delay_warnings_) {
    delay_warnings_ = warnings;
    for (const std::string& w : warnings) {
      daemon_.log().write(LOG_WARNING, w,
                          {{"POWER_OFF_DELAY_S", std::to_string(off_delay.count())},
                           {"GRACE_S", format_seconds(limit.value_or(c.grace))}});
    }
    daemon_.set_status_note(
        warnings.empty() ? ""
                         : (limit ? "warning: grace shortened to fit the MCU's power-off delay"
                                  : "warning: shutdown longer than the MCU's power-off delay"));
  }
}

void Supervisor::poll() {
  // Cleared first because this runs from the poll timer, and schedule_poll() arms a new timer only
  // when this is 0.
  poll_timer_ = 0;
  if (!up_ || config_.poll_interval.count() == 0) return;
  // While the last pair of requests has no reply yet, no new pair is sent; the next poll is still
  // scheduled.
  if (!polling_) {
    polling_ = true;
    poll_answered_ = false;
    // A request the MCU did not answer (-4) keeps the value read before: it
    // is then stale, with its age in the status.  A reply that does not
    // decode tells nothing, and the line's loss (-1) clears everything.
    mcu_.submit(norbeck::Cmd::kGetIgnitionStatus, {},
                [this](int st, const std::vector<std::uint8_t>& d) {
                  // Status 1 counts as an answer even when the fields do not decode, so such
                  // replies do not make the MCU silent.
                  if (st == 1) poll_answered_ = true;
                  if (const auto f = reply_fields(norbeck::Cmd::kGetIgnitionStatus, st, d)) {
                    ignition_read_ = ignition_level((*f)[0]);
                    mark_values_read();
                    apply(policy_.ignition_reading((*f)[0] != 0, Clock::now()));
                  } else {
                    // Only an answered but undecodable reply clears the ignition value; other
                    // failures keep the stale value.
                    if (st == 1) ignition_read_.reset();
                    policy_.reading_failed();
                  }
                });
    mcu_.submit(norbeck::Cmd::kGetSupplyVoltage, {},
                [this](int st, const std::vector<std::uint8_t>& d) {
                  // The supply reply is the second of the pair, so it ends the round and frees
                  // polling_ for the next poll().
                  polling_ = false;
                  if (st == 1) poll_answered_ = true;
                  if (const auto f = reply_fields(norbeck::Cmd::kGetSupplyVoltage, st, d)) {
                    supply_mv_ = static_cast<int>((*f)[0]);
                    mark_values_read();
                  } else if (st == 1) {
                    supply_mv_.reset();
                  }
                  // On loss of the line (-1) the round is not counted; link(false) has already
                  // reset the silence state.
                  if (st != -1) poll_done(poll_answered_);
                });
  }
  schedule_poll();
}

void Supervisor::mark_values_read() {
  values_at_ = Clock::now();
  values_wall_ = std::chrono::system_clock::now();
}

void Supervisor::poll_done(bool answered) {
  if (!up_) return;
  if (answered) {
    silent_polls_ = 0;
    // Any answered round resets the count; an mcu-answering entry is made only when the MCU was
    // marked silent.
    if (!silent_) return;
    silent_ = false;
    const auto silent_for =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - silent_since_);
    HistoryEntry e;
    e.kind = "mcu-answering";
    e.detail = "the MCU on " + daemon_.config().port + " answers again after " +
               format_seconds(silent_for) + " s of silence";
    hooks_for(record(e, LOG_NOTICE, "MCU answering: " + *e.detail));
    return;
  }
  // Silence is declared once, after kSilentAfterPolls unanswered rounds in a row, and not again
  // until an answer ends it.
  if (silent_ || ++silent_polls_ < kSilentAfterPolls) return;
  silent_ = true;
  silent_since_ = Clock::now();
  silent_since_wall_ = std::chrono::system_clock::now();
  HistoryEntry e;
  e.kind = "mcu-silent";
  e.detail = "the MCU on " + daemon_.config().port + " did not answer " +
             std::to_string(kSilentAfterPolls) +
             " polls in a row while its line stays open; the values " +
             (values_at_ ? "read at " + rfc3339(values_wall_) + " are kept, marked stale"
                         : "are not known") +
             "; a pending shutdown keeps its deadline";
  hooks_for(record(e, LOG_WARNING, "MCU silent: " + *e.detail));
}

void Supervisor::schedule_poll() {
  // At most one poll timer is pending at a time.
  if (poll_timer_ != 0) return;
  poll_timer_ = loop_.at(Clock::now() + config_.poll_interval, [this] { poll(); });
}

void Supervisor::event(const norbeck::McuEvent& ev) {
  // Resolved once here; the policy takes the result.
  using norbeck::model::EventKind;
  const norbeck::model::McuEvent event = norbeck::model::resolve(
      ev.kind == norbeck::McuEvent::kAlarm ? EventKind::kAlarm : EventKind::kShutdown, ev.code);
  const int code = ev.code;
  HistoryEntry e;
  e.code = code;
  // A code that resolves to no reason leaves the reason empty, and the message says "unknown".
  if (event.reason != nullptr) e.reason = event.reason;
  if (event.kind == EventKind::kAlarm) {
    e.kind = "alarm";
    // Alarms are only recorded and passed to hooks; only shutdown events reach the policy.
    hooks_for(record(e, LOG_WARNING,
                     "alarm from the MCU: " + e.reason.value_or("unknown") + " (code " +
                         std::to_string(code) + ")"));
    return;
  }
  e.kind = "shutdown";
  hooks_for(record(e, LOG_WARNING,
                   "shutdown event from the MCU: " + e.reason.value_or("unknown") + " (code " +
                       std::to_string(code) + ")"));
  apply(policy_.shutdown_event(event, Clock::now()));
}

// ---------------------------------------------------------------------------
// The policy's steps.

void Supervisor::apply(const ShutdownPolicy::Steps& steps) {
  // Each step becomes one entry; the deadline timer is set again once, after all steps.
  for (const PolicyStep& s : steps) {
    HistoryEntry e;
    if (s.code >= 0) e.code = s.code;
    if (!s.reason.empty()) e.reason = s.reason;
    if (s.deadline) e.deadline = deadline_text(s.deadline);
    if (!s.detail.empty()) e.detail = s.detail;
    const std::string what =
        s.reason + (s.code >= 0 ? " (code " + std::to_string(s.code) + ")" : "");
    const std::string test = s.dry_run ? " [test]" : "";
    switch (s.kind) {
      case PolicyStep::kPending: {
        e.kind = "shutdown-pending";
        // The shortening is noted only for the MCU's own events (a code, not ignition-off), and
        // only when the limit is below GraceSec.
        if (grace_limit_ && s.code >= 0 && s.reason != "ignition-off" &&
            *grace_limit_ < config_.grace) {
          e.detail = *e.detail + "; grace time shortened from " + format_seconds(config_.grace) +
                     " s to " + format_seconds(*grace_limit_) +
                     " s to end before the MCU cuts the power";
        }
        std::string message = "shutdown pending" + test;
        message.append(": ").append(what).append("; powering off at ").append(*e.deadline);
        message.append(" (").append(*e.detail).append(")");
        hooks_for(record(e, LOG_WARNING, message));
        break;
      }
      case PolicyStep::kDecision: {
        e.kind = "decision";
        std::string message = "decision" + test;
        message.append(" on ").append(what).append(": ").append(s.detail);
        // Decisions are recorded and logged but run no hooks.
        record(e, LOG_NOTICE, message);
        break;
      }
      case PolicyStep::kCancelled:
        e.kind = "shutdown-cancelled";
        hooks_for(record(e, LOG_NOTICE, "shutdown cancelled" + test + ": " + s.detail));
        break;
      case PolicyStep::kIgnitionOff:
      case PolicyStep::kIgnitionOn:
        e.kind = s.kind == PolicyStep::kIgnitionOn ? "ignition-on" : "ignition-off";
        // Ignition entries never carry a reason.
        e.reason.reset();
        hooks_for(
            record(e, LOG_NOTICE,
                   std::string("ignition ") + (s.kind == PolicyStep::kIgnitionOn ? "on" : "off")));
        break;
      case PolicyStep::kCommitted: commit(s); break;
    }
  }
  reschedule();
}

void Supervisor::reschedule() {
  if (deadline_timer_ != 0) loop_.cancel(deadline_timer_);
  deadline_timer_ = 0;
  // A policy with nothing due leaves no deadline timer. When the timer fires, tick()'s steps go
  // through apply(), which sets the timer again.
  if (const auto due = policy_.next_due()) {
    deadline_timer_ = loop_.at(*due, [this] {
      deadline_timer_ = 0;
      apply(policy_.tick(Clock::now()));
    });
  }
}

void Supervisor::commit(const PolicyStep& step) {
  HistoryEntry e;
  e.kind = "shutdown-now";
  if (step.code >= 0) e.code = step.code;
  e.reason = step.reason;
  if (step.deadline) e.deadline = deadline_text(step.deadline);
  if (step.dry_run) e.detail = "test: the command is not run";
  // Recording shutdown-now syncs the history before the hooks start.
  const HistoryEntry& added =
      record(e, LOG_WARNING,
             std::string("shutting down") + (step.dry_run ? " [test]" : "") + ": " + step.reason +
                 "; running the hooks (at most " + format_seconds(config_.hook_timeout) +
                 " s), then the command");
  // The command follows the hooks, or the hook time-out, whichever is first:
  // a hook that blocks or fails holds nothing up.
  auto finished = std::make_shared<bool>(false);
  auto finish = [this, step, finished] {
    if (*finished) return;
    *finished = true;
    if (command_timer_ != 0) loop_.cancel(command_timer_);
    command_timer_ = 0;
    run_command(step);
  };
  command_timer_ = loop_.at(Clock::now() + config_.hook_timeout, finish);
  hooks_for(added, finish);
}

void Supervisor::run_command(const PolicyStep& step) {
  std::vector<std::string> words;
  std::string error;
  // No command where the platform has a power-off of its own (Windows:
  // InitiateShutdownW): the same steps, only the final action differs.
  const bool built_in = config_.command.empty() && platform_power_off_available();
  if (!built_in && !split_command(config_.command, words, error)) {
    // The configuration was checked when read; kept for safety all the same.
    daemon_.log().write(LOG_ERR, "cannot run the shutdown command: " + error);
    return;
  }
  const std::string code = step.code >= 0 ? std::to_string(step.code) : "none";
  // E.g. a word "--why=<reason>" with reason "mcu-shutdown" gives "--why=mcu-shutdown". A step
  // without a code puts "none" in place of "<code>".
  for (std::string& w : words)
    w = replace_all(replace_all(w, "<reason>", step.reason), "<code>", code);
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  PowerOffRequest power_off;
  power_off.reason = step.reason;
  power_off.code = step.code;
  if (built_in) line = platform_power_off_text(power_off);

  // A test shutdown ends here without setting command_started_, so a later real shutdown can still
  // run the command.
  if (step.dry_run) {
    HistoryEntry e;
    e.kind = "decision";
    e.reason = step.reason;
    if (step.code >= 0) e.code = step.code;
    e.detail = "test finished; the command would now run: " + line;
    record(e, LOG_NOTICE, "test shutdown: " + *e.detail);
    policy_.dry_run_done();
    return;
  }
  // The command runs at most once for the life of the service, whatever the policy commits later.
  if (command_started_) {
    daemon_.log().write(LOG_ERR, "the shutdown command has already run once; not again");
    return;
  }
  // command_started_ is set so that --dry-run behaves like a real run and refuses a second
  // command.
  if (daemon_.dry_run()) {
    // The whole path but the command, which counts as run: the state stays
    // committed, as it would until the power goes.
    command_started_ = true;
    HistoryEntry e;
    e.kind = "decision";
    e.reason = step.reason;
    if (step.code >= 0) e.code = step.code;
    e.detail = "dry run (--dry-run): would run: " + line;
    daemon_.log().write(LOG_WARNING, "would run: " + line, {{"COMMAND", line}});
    record(e, LOG_NOTICE, *e.detail);
    return;
  }
  command_started_ = true;
  if (built_in) {
    daemon_.log().write(LOG_WARNING, "powering off: " + line, {{"COMMAND", line}});
    HistoryEntry e;
    e.kind = "decision";
    // Success only means the system took the request; the result is recorded as a decision either
    // way.
    if (platform_power_off(power_off, error)) {
      e.detail = "power-off started: " + line;
      record(e, LOG_NOTICE, *e.detail);
    } else {
      e.detail = "cannot power off: " + error;
      record(e, LOG_ERR, *e.detail);
    }
    return;
  }
  daemon_.log().write(LOG_WARNING, "running the shutdown command: " + line, {{"COMMAND", line}});
  // A time-out of 0 is passed for the command. A negative status means it did not start; any other
  // non-zero status is logged as a failure.
  programs_.start("command", words, {"NORBECK_REASON=" + step.reason, "NORBECK_CODE=" + code},
                  std::chrono::milliseconds(0), [this, line](int status) {
                    HistoryEntry e;
                    e.kind = "decision";
                    e.detail = status == 0 ? "shutdown command done: " + line
                                           : "shutdown command failed (" +
                                                 (status < 0 ? std::string("not started")
                                                             : "status " + std::to_string(status)) +
                                                 "): " + line;
                    record(e, status == 0 ? LOG_NOTICE : LOG_ERR, *e.detail);
                  });
}

// ---------------------------------------------------------------------------
// From the control socket.

bool Supervisor::cancel(const std::string& who) {
  ShutdownPolicy::Steps steps;
  // When the policy refuses, for instance with nothing to cancel, false is returned and nothing is
  // recorded.
  if (!policy_.cancel(Clock::now(), who, steps)) return false;
  apply(steps);
  return true;
}

bool Supervisor::test(int code, const std::string& who) {
  ShutdownPolicy::Steps steps;
  // The given code is resolved as a shutdown event, as if the MCU had sent it, and the policy
  // marks its steps as a test.
  const auto event = norbeck::model::resolve(norbeck::model::EventKind::kShutdown,
                                             static_cast<std::uint32_t>(code));
  if (!policy_.test(event, Clock::now(), steps)) return false;
  daemon_.log().write(LOG_NOTICE,
                      "test shutdown for code " + std::to_string(code) + " started by " + who);
  apply(steps);
  return true;
}

}  // namespace norbeckd
