// The event loop of norbeckd and norbeck-mqtt on POSIX: one thread, one
// poll(), and no protocol (the Windows loop, platform/win32/event_loop.h, has
// the same common API on a completion port; the timers and deferred work are
// the shared TimerQueue).  Modules register what they wait for and are called
// back from the loop's thread:
//
//   - descriptor watches (readable, or the poll() events a module asks for
//     each turn, e.g. POLLOUT while it has output);
//   - timers at a time on the steady clock;
//   - signals (through a signalfd; the caller blocks them first with
//     block_signals() from start_up.h);
//   - child processes (through a pidfd);
//   - work deferred to the end of the current turn;
//   - systemd's watchdog, when the unit asks for it.
//
// The loop sleeps in poll() with no time-out unless a timer or the watchdog
// is due: an idle program does not wake up.  Every callback may register,
// cancel or unwatch anything, its own watch included; a watch added during a
// turn is polled from the next turn on, and one removed during a turn is not
// called again in it.  Watches are called in the order they were added,
// timers due together in the order they were set.
//
// Bounds: at most kMaxWatches descriptors (watches, signals and children
// together) and kMaxTimers timers; registering beyond them fails with
// errno EMFILE, and the caller refuses what it was for.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "timer_queue.h"

namespace norbeck::daemon {

class EventLoop {
 public:
  using Clock = TimerQueue::Clock;
  using TimerId = TimerQueue::TimerId;
  // Called with the poll() events that came (POLLIN, POLLOUT, POLLHUP,
  // POLLERR, POLLNVAL).
  using Ready = std::function<void(short revents)>;

  static constexpr std::size_t kMaxWatches = 1024;
  static constexpr std::size_t kMaxTimers = TimerQueue::kMaxTimers;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Calls readable whenever fd has something to read, or has hung up or
  // failed.  The caller keeps the descriptor and unwatches it before closing
  // it.  False (errno EEXIST, EMFILE or EBADF) when it cannot be watched.
  bool watch(int fd, std::function<void()> readable);
  // The same with the events asked for each turn (events(); 0 leaves the
  // descriptor out of that turn) and the events that came.
  bool watch_events(int fd, std::function<short()> events, Ready ready);
  // Stops watching fd; an unknown one is ignored.
  void unwatch(int fd);

  // Calls fn once `when` has come (on the next turn when it has passed).
  // Returns 0 with errno EMFILE beyond kMaxTimers.
  TimerId at(Clock::time_point when, std::function<void()> fn) {
    return timers_.at(when, std::move(fn));
  }
  TimerId after(Clock::duration delay, std::function<void()> fn) {
    return at(Clock::now() + delay, std::move(fn));
  }
  // Cancels a timer that has not run yet; unknown or spent ids are ignored.
  void cancel(TimerId id) { timers_.cancel(id); }

  // Runs fn at the end of the current turn (or of the next one, when called
  // outside the loop), before the loop sleeps again.
  void defer(std::function<void()> fn) { timers_.defer(std::move(fn)); }

  // Calls fn(signo) for each of `signals` that arrives.  The signals must be
  // blocked in every thread (block_signals()).  False with errno set when
  // the signalfd cannot be made.  Once per loop.
  bool on_signals(std::initializer_list<int> signals, std::function<void(int signo)> fn);

  // Calls exited() once the child `pid` has ended; the caller reaps it
  // (waitpid) then.  False with errno set when the kernel gives no pidfd
  // (then the caller watches the child some other way).
  bool watch_child(pid_t pid, std::function<void()> exited);
  // Stops watching the child (before or after it ended).
  void unwatch_child(pid_t pid);

  // Sends WATCHDOG=1 to systemd every half of the unit's WatchdogSec= while
  // the loop runs, when the unit has one.  Returns whether it does.
  bool enable_watchdog();

  // Turns until stop().  Returns 0, or 1 when poll() fails (errno kept).
  int run();
  // One turn: waits at most `limit` (or as long as nothing is due, when
  // limit is negative), calls what is ready and what is due.  For tests and
  // for callers with a loop of their own.  False when poll() fails.
  bool turn(std::chrono::milliseconds limit = std::chrono::milliseconds(-1));
  // Ends run() after its current turn (from a callback or a signal handler
  // of this loop).
  void stop() { running_ = false; }
  bool running() const { return running_; }

  // How long the next turn would sleep with nothing ready: -1 for as long as
  // it takes, else milliseconds (rounded up, so a timer is never early).
  int next_timeout() const;
  std::size_t watch_count() const { return watches_.size(); }
  std::size_t timer_count() const { return timers_.timer_count(); }

 private:
  struct Watch {
    int fd;
    std::function<short()> events;
    Ready ready;
  };

  void beat_watchdog(Clock::time_point now);

  // By the order they were added (a number that only grows), and which of
  // them watches a descriptor.
  std::map<std::uint64_t, Watch> watches_;
  std::map<int, std::uint64_t> watch_of_fd_;
  std::uint64_t next_watch_ = 1;
  TimerQueue timers_;
  int signal_fd_ = -1;
  std::map<pid_t, int> children_;  // pid -> pidfd
  std::chrono::microseconds watchdog_period_{0};
  Clock::time_point watchdog_at_{};
  bool running_ = false;
  std::vector<pollfd> fds_;
  std::vector<std::uint64_t> polled_;  // the watch of each entry of fds_
};

}  // namespace norbeck::daemon
