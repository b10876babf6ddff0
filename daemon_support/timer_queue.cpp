#include "timer_queue.h"

#include <cerrno>

namespace norbeck::daemon {

TimerQueue::TimerId TimerQueue::at(Clock::time_point when, std::function<void()> fn) {
  if (timers_.size() >= kMaxTimers) {
    errno = EMFILE;
    return 0;
  }
  const TimerId id = next_timer_++;
  timers_.emplace(std::make_pair(when, id), std::move(fn));
  timer_times_.emplace(id, when);
  return id;
}

void TimerQueue::cancel(TimerId id) {
  const auto it = timer_times_.find(id);
  if (it == timer_times_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timer_times_.erase(it);
}

void TimerQueue::run_due(Clock::time_point now) {
  // Only the timers due now: one set by a timer for now runs next pass, so a
  // timer that sets itself again cannot hold the loop.
  std::vector<TimerId> due;
  for (const auto& [key, fn] : timers_) {
    if (key.first > now) break;
    due.push_back(key.second);
  }
  for (const TimerId id : due) {
    const auto it = timer_times_.find(id);
    if (it == timer_times_.end()) continue;  // cancelled by an earlier one
    const auto node = timers_.find(std::make_pair(it->second, id));
    std::function<void()> fn = std::move(node->second);
    timers_.erase(node);
    timer_times_.erase(it);
    fn();
  }
}

void TimerQueue::run_deferred() {
  // What was deferred before this point; what these defer runs next pass.
  std::vector<std::function<void()>> now;
  now.swap(deferred_);
  for (auto& fn : now) fn();
}

long long TimerQueue::timeout_ms(Clock::time_point now, Clock::time_point also_due) const {
  if (!deferred_.empty()) return 0;
  Clock::time_point due = also_due;
  if (!timers_.empty() && timers_.begin()->first.first < due) due = timers_.begin()->first.first;
  if (due == Clock::time_point::max()) return -1;
  if (due <= now) return 0;
  // Rounded up: a timer is never run before its time.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  return wait < kLongestWaitMs ? wait : kLongestWaitMs;
}

}  // namespace norbeck::daemon
