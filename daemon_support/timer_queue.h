// The event loops' timers and deferred work, shared by the POSIX loop
// (platform/posix/event_loop.h) and the Windows loop
// (platform/win32/event_loop.h).  Portable: no platform header.
//
// Timers run on the steady clock, those due together in the order they were
// set; a timer set for now by a running timer runs on the next pass, so a
// timer that sets itself again cannot hold the loop.  Deferred work runs in
// the order deferred; what it defers runs on the next pass.  Every callback
// may set or cancel anything, itself included.
//
// Bound: at most kMaxTimers timers; at() beyond it fails with errno EMFILE
// and the caller refuses what it was for.  Deferred work is not bounded here:
// it is added by the loop's own callbacks, once per event they handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace norbeck::daemon {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  static constexpr std::size_t kMaxTimers = 4096;
  // The longest a loop sleeps in one go (poll() takes an int of
  // milliseconds, GetQueuedCompletionStatusEx a DWORD): one day.
  static constexpr long long kLongestWaitMs = 24LL * 3600 * 1000;

  // Calls fn once `when` has come.  Returns 0 with errno EMFILE beyond
  // kMaxTimers; ids are never 0 and never reused.
  TimerId at(Clock::time_point when, std::function<void()> fn);
  // Cancels a timer that has not run yet; unknown or spent ids are ignored.
  void cancel(TimerId id);
  // Runs fn on the next run_deferred().
  void defer(std::function<void()> fn) { deferred_.push_back(std::move(fn)); }

  // Runs the timers due at `now`.
  void run_due(Clock::time_point now);
  // Runs what was deferred before this call.
  void run_deferred();

  // How long a loop may sleep with nothing ready: -1 for as long as it
  // takes, else milliseconds, rounded up so a timer is never early, at most
  // kLongestWaitMs; 0 while work is deferred.  `also_due` is a time of the
  // loop's own (the watchdog), Clock::time_point::max() for none.
  long long timeout_ms(Clock::time_point now,
                       Clock::time_point also_due = Clock::time_point::max()) const;

  std::size_t timer_count() const { return timers_.size(); }
  bool has_deferred() const { return !deferred_.empty(); }

 private:
  // By (time, id): due together, in the order they were set.
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, Clock::time_point> timer_times_;
  TimerId next_timer_ = 1;
  std::vector<std::function<void()>> deferred_;
};

}  // namespace norbeck::daemon
