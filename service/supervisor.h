// What the service does with the MCU's events and levels: it polls the
// ignition and the supply voltage, feeds them and the shutdown events to
// the shutdown policy, records every event and decision in the history,
// runs the hooks and, at the deadline, the shutdown command, once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "history.h"
#include "hooks.h"
#include "policy.h"
#include "event_loop.h"
#include "mcu_requests.h"
#include "service_context.h"
#include "values.h"

namespace norbeckd {

// The MCU's levels as the supervisor last read them; each empty while it is
// not known (the line is down, the MCU did not answer).
struct McuLevels {
  std::optional<std::uint32_t> supply_mv;
  // The last reading, not debounced; empty for a code other than 0 (off) and
  // 1 (on).
  std::optional<bool> ignition;
  std::optional<std::uint8_t> mcu_version;
};

// An ignition code as a level: 0 off, 1 on, any other code none.
inline std::optional<bool> ignition_level(std::uint32_t code) {
  return code <= 1 ? std::optional<bool>(code == 1) : std::nullopt;
}

// The MCU's power-off delays by code, in seconds (the model's table).
inline constexpr const auto& kPowerOffDelays = norbeck::values::kPowerOffDelaySeconds;

// Polls in a row that get no answer at all (each of its requests timed out)
// before the MCU counts as silent while its line stays open.
constexpr int kSilentAfterPolls = 3;

// Whether the MCU answers the service's polls: unknown while the line is
// down or while the service does not poll (PollInterval=0).
enum class McuAnswers { kUnknown, kAnswering, kSilent };

class Supervisor {
 public:
  Supervisor(norbeck::daemon::EventLoop& loop, McuRequests& mcu, ServiceContext& service,
             History& history);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Called for each new history entry (the control socket's followers).
  void on_entry(std::function<void(const HistoryEntry&)> fn) {
    entry_listeners_.push_back(std::move(fn));
  }

  // From the control socket.  `who` names the caller for the history.
  bool cancel(const std::string& who);
  bool test(int code, const std::string& who);

  const ShutdownPolicy& policy() const { return policy_; }
  std::optional<int> supply_mv() const { return supply_mv_; }
  std::optional<bool> ignition() const;
  std::optional<int> mcu_version() const { return mcu_version_; }
  std::vector<std::string> warnings() const;
  // The levels it polls and the version it reads at connect; empty while it
  // does not poll (PollInterval=0), when nobody reads them for it.
  std::optional<McuLevels> levels() const;
  // Events dropped on their way to the hooks because too many waited, since
  // the service started (the history and the clients got them).
  std::uint64_t events_dropped() const { return hooks_.dropped_total(); }

  McuAnswers mcu_answers() const;
  // Since when the MCU is silent; empty while it is not.
  std::optional<std::chrono::system_clock::time_point> silent_since() const;
  // When the values (supply voltage, ignition) were last read, and how long
  // ago; empty before the first reading on this line.
  std::optional<std::chrono::system_clock::time_point> values_time() const;
  std::optional<std::chrono::milliseconds> values_age() const;

 private:
  void configure(const Config& config);
  void link(bool up);
  void event(const norbeck::McuEvent& ev);
  void read_at_connect();  // the MCU's version and power-off delay
  void poll();
  void schedule_poll();
  void poll_done(bool answered);
  void mark_values_read();
  void check_delay();
  PolicySettings policy_settings() const;
  void apply(const ShutdownPolicy::Steps& steps);
  void commit(const PolicyStep& step);
  void run_command(const PolicyStep& step);
  void reschedule();
  const HistoryEntry& record(HistoryEntry e, int priority, const std::string& message);
  void hooks_for(const HistoryEntry& e, std::function<void()> done = nullptr);
  std::string deadline_text(const std::optional<TimePoint>& t) const;

  norbeck::daemon::EventLoop& loop_;
  McuRequests& mcu_;
  ServiceContext& daemon_;
  History& history_;
  Programs programs_;
  Hooks hooks_;
  ShutdownPolicy policy_;
  Config config_;

  bool up_ = false;
  Clock::time_point down_since_;
  std::chrono::system_clock::time_point down_since_wall_;
  bool gap_known_ = false;  // down_since_wall_ is when the MCU was last known
  std::optional<int> supply_mv_;
  std::optional<bool> ignition_read_;  // the last reading, not debounced
  std::optional<int> mcu_version_;
  std::optional<int> delay_code_;
  std::optional<bool> delay_off_enabled_;
  std::vector<std::string> delay_warnings_;
  // The grace time of the MCU's shutdown events, shortened to fit its
  // power-off delay; empty when the configured one fits (or the delay is
  // not known).
  std::optional<std::chrono::milliseconds> grace_limit_;
  bool polling_ = false;        // a poll's requests are out
  bool poll_answered_ = false;  // a request of the poll in flight got an answer
  int silent_polls_ = 0;        // polls in a row without any answer
  bool silent_ = false;
  Clock::time_point silent_since_{};
  std::chrono::system_clock::time_point silent_since_wall_{};
  std::optional<Clock::time_point> values_at_;
  std::chrono::system_clock::time_point values_wall_{};
  norbeck::daemon::EventLoop::TimerId poll_timer_ = 0;
  norbeck::daemon::EventLoop::TimerId deadline_timer_ = 0;
  norbeck::daemon::EventLoop::TimerId command_timer_ = 0;
  norbeck::daemon::EventLoop::TimerId flush_timer_ = 0;
  bool command_started_ = false;  // the real command: once in the service's life
  bool commit_in_progress_ = false;
  std::vector<std::function<void(const HistoryEntry&)>> entry_listeners_;
};

}  // namespace norbeckd
