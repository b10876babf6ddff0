/*
 * Implements the ShutdownPolicy state machine. shutdown_event, ignition_reading, test and cancel
 * each take one input together with its time, and they return or append PolicySteps in the order
 * things happened. request() starts a pending shutdown or brings its deadline forward, and tick()
 * moves PENDING to COMMITTED. shutdown_event and ignition_reading call tick before handling their
 * input, so an expired deadline commits first, and again afterwards, so a poweroff-now request
 * commits within the same call. Ignition readings are debounced into stable_, and link_up() makes
 * the next settled value count as a level rather than only as a change.
 */
#include "policy.h"

#include <algorithm>

namespace norbeckd {
namespace {

// The action key that stands for a shutdown code.
int action_index(int code) {
  // Any code not listed maps to kUnknownCode, so every code gives an index within
  // settings_.actions; code 4, for example, uses the unknown action.
  switch (code) {
    case 1: return kPowerButtonOff;
    case 2: return kInputVoltageLow;
    case 3: return kInputVoltageHigh;
    case 6: return kDirectPowerOff;
    default: return kUnknownCode;
  }
}

// The reason of a shutdown event as the steps name it.
std::string reason_name(const norbeck::model::McuEvent& event) {
  // A null reason is named "unknown".
  return event.reason != nullptr ? event.reason : "unknown";
}

}  // namespace

const char* state_name(PolicyState s) {
  switch (s) {
    case PolicyState::kIdle: return "idle";
    case PolicyState::kPending: return "pending";
    case PolicyState::kCommitted: return "committed";
  }
  // Reached only when `s` holds a value outside the enumerators.
  return "idle";
}

PolicySettings PolicySettings::from(const Config& c) {
  PolicySettings s;
  std::copy(std::begin(c.actions), std::end(c.actions), std::begin(s.actions));
  s.grace = c.grace;
  s.cancellable = c.cancellable;
  s.ignition_off = c.ignition_off;
  s.ignition_grace = c.ignition_grace;
  s.debounce = c.ignition_debounce;
  return s;
}

std::optional<TimePoint> ShutdownPolicy::deadline() const {
  // deadline() reports the deadline in both PENDING and COMMITTED, while next_due() reports it
  // only in PENDING, since nothing is due after a commit.
  if (state_ == PolicyState::kIdle) return std::nullopt;
  return deadline_;
}

std::optional<TimePoint> ShutdownPolicy::next_due() const {
  if (state_ == PolicyState::kPending) return deadline_;
  return std::nullopt;
}

bool ShutdownPolicy::is_cancellable(const std::string& reason) const {
  // An exact, case-sensitive match against the configured names.
  return std::find(settings_.cancellable.begin(), settings_.cancellable.end(), reason) !=
         settings_.cancellable.end();
}

void ShutdownPolicy::request(const std::string& reason, int code, Action action,
                             std::chrono::milliseconds grace, bool dry_run, TimePoint now,
                             Steps& steps) {
  const TimePoint wanted = action == Action::kPoweroffNow ? now : now + grace;
  // The steps for the test ending carry its own reason and dry_run flag; going back to IDLE makes
  // the code below treat the real request as a fresh one.
  if (state_ != PolicyState::kIdle && dry_run_ && !dry_run) {
    // A real reason ends a test, pending or committed: it starts afresh.
    steps.push_back({PolicyStep::kDecision, reason_, code_, deadline_, true,
                     "the test shutdown gives way to a real one"});
    state_ = PolicyState::kIdle;
  }
  if (state_ == PolicyState::kCommitted) {
    steps.push_back({PolicyStep::kDecision, reason, code, deadline_, dry_run_,
                     "the shutdown is already under way"});
    return;
  }
  if (state_ == PolicyState::kIdle) {
    state_ = PolicyState::kPending;
    reason_ = reason;
    code_ = code;
    deadline_ = wanted;
    dry_run_ = dry_run;
    cancellable_ = is_cancellable(reason);
    steps.push_back({PolicyStep::kPending, reason, code, deadline_, dry_run_,
                     cancellable_ ? "cancelled if the ignition comes back on" : "not cancellable"});
    return;
  }
  // Pending: the earlier deadline wins; cancellable only while every reason is.
  const bool was_cancellable = cancellable_;
  // A logical AND, so once any non-cancellable reason joins, the pending shutdown stays
  // non-cancellable.
  cancellable_ = cancellable_ && is_cancellable(reason);
  std::string note =
      was_cancellable && !cancellable_ ? "; no longer cancellable by the ignition" : "";
  // The comparison is strict, so an equal deadline keeps the first reason and code. If a 30 s
  // grace is pending and a poweroff-now request comes in, `wanted` is `now`, which is earlier, so
  // the deadline moves to `now` and the following tick commits it.
  if (wanted < deadline_) {
    deadline_ = wanted;
    reason_ = reason;
    code_ = code;
    steps.push_back({PolicyStep::kDecision, reason, code, deadline_, dry_run_,
                     "deadline brought forward" + note});
  } else {
    steps.push_back({PolicyStep::kDecision, reason, code, deadline_, dry_run_,
                     "deadline kept: a later reason never moves it later" + note});
  }
}

ShutdownPolicy::Steps ShutdownPolicy::shutdown_event(const norbeck::model::McuEvent& event,
                                                     TimePoint now) {
  // A deadline that has passed counts before anything new.
  Steps steps = tick(now);
  const int code = static_cast<int>(event.code);
  const std::string reason = reason_name(event);
  const Action action = settings_.actions[action_index(code)];
  // Notify and ignore only record a decision; the policy state is left untouched.
  if (action == Action::kNotify || action == Action::kIgnore) {
    steps.push_back({PolicyStep::kDecision, reason, code, std::nullopt, false,
                     std::string("action ") + action_name(action) + ": no shutdown"});
    return steps;
  }
  request(reason, code, action, settings_.grace, false, now, steps);
  // tick uses >=, so poweroff-now, whose deadline equals `now`, commits here in the same call.
  Steps more = tick(now);
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

void ShutdownPolicy::apply_ignition_off(TimePoint now, Steps& steps) {
  const Action action = settings_.ignition_off;
  // Only the poweroff actions request a shutdown; the ignition has no MCU code, so -1 is passed.
  if (action == Action::kPoweroff || action == Action::kPoweroffNow) {
    request(kIgnitionOffReason, -1, action, settings_.ignition_grace, false, now, steps);
  }
}

ShutdownPolicy::Steps ShutdownPolicy::ignition_reading(bool on, TimePoint now) {
  // A deadline that has passed counts before anything new.
  Steps steps = tick(now);
  // A first reading, or one that differs from the run, starts a new run. With a debounce of 500
  // ms: off at t=0 starts the run, off at t=300 returns because 300 < 500, and off at t=600
  // settles.
  if (run_count_ == 0 || run_value_ != on) {
    run_value_ = on;
    run_count_ = 1;
    run_since_ = now;
    return steps;
  }
  ++run_count_;
  if (now - run_since_ < settings_.debounce) return steps;
  // With no settled value yet, the first settled reading counts as a change; was_off is then
  // false, so it cannot cancel anything.
  const bool changed = !stable_ || *stable_ != on;
  // The relevel flag is used up by the first settled reading, whether or not that reading changed
  // anything.
  const bool relevel = relevel_;
  relevel_ = false;
  if (changed) {
    const bool was_off = stable_ && !*stable_;
    stable_ = on;
    steps.push_back({on ? PolicyStep::kIgnitionOn : PolicyStep::kIgnitionOff,
                     on ? "" : kIgnitionOffReason, -1, std::nullopt, false, ""});
    // Only a settled off-to-on change can cancel: a first reading of "on" finds was_off false.
    if (on && was_off && state_ == PolicyState::kPending) {
      if (cancellable_) {
        state_ = PolicyState::kIdle;
        steps.push_back({PolicyStep::kCancelled, reason_, code_, deadline_, dry_run_,
                         "the ignition came back on"});
      } else {
        steps.push_back({PolicyStep::kDecision, reason_, code_, deadline_, dry_run_,
                         "the ignition came back on; the pending shutdown is not cancellable"});
      }
    }
    if (!on) apply_ignition_off(now, steps);
  } else if (relevel && !on) {
    apply_ignition_off(now, steps);
  }
  Steps more = tick(now);
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

void ShutdownPolicy::link_up() {
  // Resetting the count makes the next reading start a new run.
  relevel_ = true;
  run_count_ = 0;
}

void ShutdownPolicy::reading_failed() { run_count_ = 0; }

ShutdownPolicy::Steps ShutdownPolicy::tick(TimePoint now) {
  Steps steps;
  if (state_ == PolicyState::kPending && now >= deadline_) {
    state_ = PolicyState::kCommitted;
    steps.push_back({PolicyStep::kCommitted, reason_, code_, deadline_, dry_run_, ""});
  }
  return steps;
}

// Administrator cancellation does not consult cancellable_, so it also ends a pending shutdown
// that the ignition could not cancel.
bool ShutdownPolicy::cancel(TimePoint, const std::string& who, Steps& steps) {
  if (state_ != PolicyState::kPending) return false;
  state_ = PolicyState::kIdle;
  steps.push_back(
      {PolicyStep::kCancelled, reason_, code_, deadline_, dry_run_, "cancelled by " + who});
  return true;
}

bool ShutdownPolicy::test(const norbeck::model::McuEvent& event, TimePoint now, Steps& steps) {
  if (state_ != PolicyState::kIdle) return false;
  const int code = static_cast<int>(event.code);
  const std::string reason = reason_name(event);
  const Action action = settings_.actions[action_index(code)];
  // A notify or ignore action is run as poweroff, so a test always goes through PENDING with the
  // configured grace.
  request(reason, code, action == Action::kPoweroffNow ? action : Action::kPoweroff,
          settings_.grace, true, now, steps);
  Steps more = tick(now);
  steps.insert(steps.end(), more.begin(), more.end());
  return true;
}

void ShutdownPolicy::dry_run_done() {
  // Only a committed dry run goes back to IDLE; a real commit stays COMMITTED.
  if (state_ == PolicyState::kCommitted && dry_run_) state_ = PolicyState::kIdle;
}

}  // namespace norbeckd
