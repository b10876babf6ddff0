// The shutdown policy: a state machine IDLE -> PENDING(deadline) -> COMMITTED
// fed with the MCU's shutdown events and the ignition readings.  Pure: no
// I/O and no clock of its own; every input carries the time, so that it can
// be driven with a fake clock.  The caller records and acts on the steps it
// returns and calls tick() when next_due() comes.
//
// Rules it keeps:
// - A shutdown reason whose action is poweroff sets a deadline (now + grace;
//   poweroff-now: now); notify and ignore never do.  Alarms and link loss
//   are not inputs at all.
// - A later reason can only bring the deadline earlier, never later.
// - PENDING is cancelled only by the ignition coming back on (debounced:
//   at least two readings in a row, spanning the debounce time) when every
//   reason that joined it is cancellable, or by an administrator.
// - At the deadline the state becomes COMMITTED, once; nothing leaves it
//   (a dry run goes back to IDLE when the caller has finished it).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "mcu_event.h"

namespace norbeckd {

using TimePoint = std::chrono::steady_clock::time_point;

enum class PolicyState { kIdle, kPending, kCommitted };
const char* state_name(PolicyState s);

struct PolicyStep {
  enum Kind {
    kPending,      // IDLE -> PENDING
    kDecision,     // a decision that changes no state (or only the deadline): detail says
    kCancelled,    // PENDING -> IDLE
    kCommitted,    // PENDING -> COMMITTED: run the hooks, then the command
    kIgnitionOff,  // the debounced ignition went off
    kIgnitionOn,   // the debounced ignition went on
  };
  Kind kind;
  std::string reason;  // the reason concerned; empty for none
  int code = -1;       // the MCU code; -1 for none
  std::optional<TimePoint> deadline;
  bool dry_run = false;
  std::string detail;
};

struct PolicySettings {
  Action actions[kReasonActions] = {};
  std::chrono::milliseconds grace{};
  std::vector<std::string> cancellable;
  Action ignition_off = Action::kIgnore;
  std::chrono::milliseconds ignition_grace{};
  std::chrono::milliseconds debounce{};
  static PolicySettings from(const Config& c);
};

class ShutdownPolicy {
 public:
  using Steps = std::vector<PolicyStep>;
  explicit ShutdownPolicy(PolicySettings settings) : settings_(std::move(settings)) {}
  // New settings apply to what comes next; a pending deadline stays.
  void configure(PolicySettings settings) { settings_ = std::move(settings); }

  // An MCU shutdown event, resolved where it came in (its reason is named
  // in the steps, "unknown" for a code without a name).
  Steps shutdown_event(const norbeck::model::McuEvent& event, TimePoint now);
  Steps ignition_reading(bool on, TimePoint now);
  // The line is up again: the next debounced ignition value is applied as
  // a level (ignition off with Off=poweroff makes a shutdown pending even
  // when it was off before), not only as a change.
  void link_up();
  // A reading that failed: the run of equal readings starts again.
  void reading_failed();
  // Commits when the deadline has come.
  Steps tick(TimePoint now);
  // By an administrator; false (and no steps) when nothing is pending.
  bool cancel(TimePoint now, const std::string& who, Steps& steps);
  // The whole path for a shutdown event with the command replaced by a dry
  // run; false when a shutdown is already pending or committed.
  bool test(const norbeck::model::McuEvent& event, TimePoint now, Steps& steps);
  // The caller has finished a committed dry run: back to IDLE.
  void dry_run_done();

  // When tick() has something to do; nullopt for nothing.
  std::optional<TimePoint> next_due() const;

  PolicyState state() const { return state_; }
  const std::string& reason() const { return reason_; }
  int code() const { return code_; }
  std::optional<TimePoint> deadline() const;
  bool dry_run() const { return dry_run_; }
  bool cancellable() const { return cancellable_; }
  std::optional<bool> ignition() const { return stable_; }

 private:
  void request(const std::string& reason, int code, Action action, std::chrono::milliseconds grace,
               bool dry_run, TimePoint now, Steps& steps);
  bool is_cancellable(const std::string& reason) const;
  void apply_ignition_off(TimePoint now, Steps& steps);

  PolicySettings settings_;
  PolicyState state_ = PolicyState::kIdle;
  std::string reason_;
  int code_ = -1;
  TimePoint deadline_{};
  bool dry_run_ = false;
  bool cancellable_ = false;

  // Ignition: the debounced value and the current run of equal readings.
  std::optional<bool> stable_;
  bool run_value_ = false;
  int run_count_ = 0;
  TimePoint run_since_{};
  bool relevel_ = true;
};

}  // namespace norbeckd
