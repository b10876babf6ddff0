// The event loop of norbeckd on Windows: one thread, one I/O completion port,
// and no protocol.  The same common API as the POSIX loop (at, after, cancel,
// defer, run, turn, stop, running, next_timeout, timer_count, watch_count),
// plus what Windows waits for:
//
//   - overlapped I/O on handles attached to the port (attach()): a caller
//     starts ReadFile/WriteFile/ConnectNamedPipe with an Overlapped's `ov`
//     and the loop calls its `done` when the port delivers the completion;
//   - waitable handles (processes, events) through watch();
//   - work posted from other threads (the service control handler) with
//     post().
//
// The loop sleeps in GetQueuedCompletionStatusEx with no time-out unless a
// timer is due or work is deferred: an idle program does not wake up.  Every
// callback may register, cancel or unwatch anything, its own watch included;
// a watch removed during a turn is not called again.  Completions, signals
// and posted work are handled in the order the port gives them (posted work
// in the order posted), then the timers due, then deferred work.
//
// Bounds: at most kMaxWatches waitable handles watched, kMaxTimers timers and
// kMaxPosted functions posted and not yet run; beyond them watch() and post()
// return false (GetLastError() ERROR_TOO_MANY_OPEN_FILES / ERROR_NOT_ENOUGH_QUOTA)
// and at() returns 0 (errno EMFILE), and the caller refuses what it was for.
// The loop takes at most kMaxCompletions completions per turn (more wait for
// the next turn).  Overlapped operations are bounded by their owners (a
// ByteStream keeps one read and one write pending).
#pragma once

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "timer_queue.h"

namespace norbeck::daemon {

class EventLoop {
 public:
  using Clock = TimerQueue::Clock;
  using TimerId = TimerQueue::TimerId;

  // An overlapped operation the loop completes.  `ov` is the first member:
  // the loop finds the Overlapped from the OVERLAPPED the port hands back.
  // The caller keeps it alive and unmoved from the start of the operation
  // until `done` has run; `done` may destroy it.  error is 0 on success, else
  // the Win32 error (ERROR_OPERATION_ABORTED after CancelIoEx,
  // ERROR_BROKEN_PIPE, ERROR_HANDLE_EOF, ...); bytes is what was transferred.
  struct Overlapped {
    OVERLAPPED ov{};
    std::function<void(DWORD error, DWORD bytes)> done;
  };

  static constexpr std::size_t kMaxWatches = 1024;
  static constexpr std::size_t kMaxTimers = TimerQueue::kMaxTimers;
  static constexpr std::size_t kMaxPosted = 1024;
  static constexpr std::size_t kMaxCompletions = 64;

  // Creates the completion port; valid() tells whether it could.
  EventLoop();
  // Stops watching every handle (waiting for the thread pool's callbacks to
  // end), then calls `done` of the completions already queued on the port
  // (those of streams closed just before; the caller keeps every other
  // operation alive until its `done` ran), then closes the port.  Posted
  // functions not yet run are dropped.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool valid() const { return port_ != nullptr; }

  // Associates a handle opened with FILE_FLAG_OVERLAPPED (pipe instance, COM
  // port, file) with the port; every completion of an operation started on
  // it with an Overlapped comes through the loop (no
  // FILE_SKIP_COMPLETION_PORT_ON_SUCCESS), also when the call completed at
  // once.  A handle is attached once, until it is closed.  False with
  // GetLastError() set when it cannot be.
  bool attach(HANDLE file);

  // Calls signalled() in the loop's thread each time `waitable` is signalled
  // (an event: each time it is set; a process or thread: once, when it ends;
  // a manual-reset event that stays set is reported once per turn).  The
  // caller keeps the handle open until unwatch().  False with GetLastError()
  // set (ERROR_ALREADY_EXISTS when already watched, ERROR_TOO_MANY_OPEN_FILES
  // beyond kMaxWatches).
  bool watch(HANDLE waitable, std::function<void()> signalled);
  // Stops watching; an unknown handle is ignored.  Waits for the thread
  // pool's wait to end, so the handle may be closed right after.
  void unwatch(HANDLE waitable);

  // Runs fn in the loop's thread on its next turn, in the order posted, and
  // wakes the loop.  Thread-safe: from any thread, also while the loop
  // sleeps.  False (ERROR_NOT_ENOUGH_QUOTA) beyond kMaxPosted waiting.
  bool post(std::function<void()> fn);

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

  // Turns until stop().  Returns 0, or 1 when the port fails (GetLastError()
  // kept).
  int run();
  // One turn: waits at most `limit` (or as long as nothing is due, when limit
  // is negative), calls what completed, what was posted, what is due and
  // what was deferred.  False when the port fails.
  bool turn(std::chrono::milliseconds limit = std::chrono::milliseconds(-1));
  // Ends run() after its current turn (from a callback of this loop; from
  // another thread, post() a function that calls it).
  void stop() { running_ = false; }
  bool running() const { return running_; }

  // How long the next turn would sleep with nothing ready: -1 for as long as
  // it takes, else milliseconds (rounded up, so a timer is never early).
  int next_timeout() const;
  // The waitable handles watched.
  std::size_t watch_count() const { return watches_.size(); }
  std::size_t timer_count() const { return timers_.timer_count(); }
  // How many times the last run() or turn()s woke up (for the idle
  // wake-up figures): completions, posts and time-outs all count.
  std::uint64_t wakeups() const { return wakeups_; }

 private:
  struct Watch;

  void signalled(std::uint64_t watch_id);
  void run_posted();
  bool arm(Watch& w);
  void disarm(Watch& w);

  HANDLE port_ = nullptr;
  TimerQueue timers_;
  std::map<HANDLE, std::uint64_t> watch_of_handle_;
  std::map<std::uint64_t, std::unique_ptr<Watch>> watches_;
  std::uint64_t next_watch_ = 1;
  // Shared with the threads that post: only under posted_mutex_.  A wake-up
  // is on the port while post_queued_ is true.
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  bool post_queued_ = false;
  bool running_ = false;
  std::uint64_t wakeups_ = 0;
};

}  // namespace norbeck::daemon
