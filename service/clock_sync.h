// Keeps the MCU's clock on the host's local time ([Clock] SyncMCU): sets it
// when the line comes up, a day after each set (sooner when the local time's
// offset from UTC changes) and when the host's clock is set.  Each set is
// logged; a refusal is logged and the service carries on.
//
// A storm of sets (a broken time source stepping the clock many times a
// second) writes the MCU clock at most once per kClockSetSpacing, and always
// once after the storm's last set.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "clock_jump.h"
#include "mcu_clock.h"
#include "event_loop.h"
#include "mcu_requests.h"
#include "service_context.h"

namespace norbeckd {

// At most one write of the MCU clock per spacing for the host clock's sets.
constexpr std::chrono::seconds kClockSetSpacing{5};

// Folds the host clock's sets into writes of the MCU clock.  Pure: every
// input carries the time.
class ClockSetCoalescer {
 public:
  explicit ClockSetCoalescer(Clock::duration spacing) : spacing_(spacing) {}
  // The host clock was set at `now`: when to write the MCU clock (`now`, or
  // a spacing after the last write); empty when a write that comes later
  // than `now` is already due.
  std::optional<Clock::time_point> clock_set(Clock::time_point now);
  // The MCU clock was written (for whatever reason) at `now`: the write
  // due, if any, is no longer needed.
  void written(Clock::time_point now);

 private:
  Clock::duration spacing_;
  std::optional<Clock::time_point> last_write_;
  std::optional<Clock::time_point> due_;
};

class McuClockSync {
 public:
  // `spacing`: at least this long between two writes for the host clock's
  // sets.
  McuClockSync(norbeck::daemon::EventLoop& loop, McuRequests& mcu, ServiceContext& service,
               Clock::duration spacing = kClockSetSpacing);
  ~McuClockSync();
  McuClockSync(const McuClockSync&) = delete;
  McuClockSync& operator=(const McuClockSync&) = delete;

  // The host clock was set (what the clock watcher reports; tests call it
  // directly instead of setting the host clock).
  void host_clock_set();

 private:
  void configure(const Config& config);
  void enable();
  void disable();
  void set_clock(const std::string& why);
  void reply(int status, const std::vector<std::uint8_t>& data, const std::string& sent,
             const std::string& why);
  void schedule(Clock::time_point when, const std::string& why);
  void cancel();

  norbeck::daemon::EventLoop& loop_;
  McuRequests& mcu_;
  ServiceContext& daemon_;
  bool enabled_ = false;
  HostClockWatch watcher_;
  norbeck::daemon::EventLoop::TimerId timer_ = 0;
  bool timer_set_ = false;
  ClockSetCoalescer coalescer_;
  norbeck::daemon::EventLoop::TimerId storm_timer_ = 0;
  bool storm_timer_set_ = false;
  bool in_flight_ = false;
  std::string again_;  // a set asked for while one was on its way: its reason
  std::uint64_t link_generation_ = 0;
};

}  // namespace norbeckd
