/*
 * Runs a poll() loop: watches_ maps an id to a descriptor and its callbacks, and watch_of_fd_ maps
 * a descriptor back to its id. Each turn() rebuilds the poll array from watches_, calls the
 * callbacks of ready descriptors, then runs due timers, beats the systemd watchdog and runs
 * deferred work, in that order. Signals come through one signalfd and child exits through pidfds,
 * both watched like any other descriptor and closed by the loop. run() repeats turn() while
 * running_ stays true and returns 1 when poll() fails.
 */
#include "event_loop.h"

#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

namespace norbeck::daemon {
namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Returns the descriptor, or -1 with errno set; without the syscall number it fails with ENOSYS.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

EventLoop::EventLoop() = default;

EventLoop::~EventLoop() {
  if (signal_fd_ >= 0) ::close(signal_fd_);
  // Only the descriptors the loop opened itself are closed; those passed to watch() are not.
  for (const auto& [pid, fd] : children_) ::close(fd);
}

bool EventLoop::watch(int fd, std::function<void()> readable) {
  // Always asks for POLLIN and passes the callback no revents.
  return watch_events(
      fd, [] { return static_cast<short>(POLLIN); }, [fn = std::move(readable)](short) { fn(); });
}

bool EventLoop::watch_events(int fd, std::function<short()> events, Ready ready) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  // One watch per descriptor.
  if (watch_of_fd_.count(fd) != 0) {
    errno = EEXIST;
    return false;
  }
  if (watches_.size() >= kMaxWatches) {
    errno = EMFILE;
    return false;
  }
  // Ids are never reused, so a callback removed and added again for the same descriptor during a
  // turn gets a new id, and turn() skips the stale one.
  const std::uint64_t id = next_watch_++;
  watches_.emplace(id, Watch{fd, std::move(events), std::move(ready)});
  watch_of_fd_.emplace(fd, id);
  return true;
}

void EventLoop::unwatch(int fd) {
  const auto it = watch_of_fd_.find(fd);
  if (it == watch_of_fd_.end()) return;
  watches_.erase(it->second);
  watch_of_fd_.erase(it);
}

bool EventLoop::on_signals(std::initializer_list<int> signals, std::function<void(int signo)> fn) {
  // One signalfd per loop.
  if (signal_fd_ >= 0) {
    errno = EEXIST;
    return false;
  }
  sigset_t set;
  sigemptyset(&set);
  for (const int s : signals) sigaddset(&set, s);
  // The signals reach this descriptor only while the calling threads block them.
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return false;
  const bool watched = watch(fd, [this, fd, fn = std::move(fn)] {
    signalfd_siginfo si{};
    // Drains every queued signal; the descriptor is non-blocking, so the loop ends when none is
    // left.
    while (::read(fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
      fn(static_cast<int>(si.ssi_signo));
  });
  if (!watched) {
    // Kept across close(), which could change errno.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  signal_fd_ = fd;
  return true;
}

bool EventLoop::watch_child(pid_t pid, std::function<void()> exited) {
  if (children_.count(pid) != 0) {
    errno = EEXIST;
    return false;
  }
  const int fd = open_pidfd(pid);
  if (fd < 0) return false;
  // The pidfd becomes readable once the child has ended: called once.
  const bool watched = watch(fd, [this, pid, fn = std::move(exited)] {
    // unwatch_child() erases the watch that owns this lambda, and fn with it.
    const std::function<void()> call = fn;  // unwatch_child() destroys fn
    unwatch_child(pid);
    call();
  });
  if (!watched) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  children_.emplace(pid, fd);
  return true;
}

void EventLoop::unwatch_child(pid_t pid) {
  const auto it = children_.find(pid);
  if (it == children_.end()) return;
  // The watch is removed before close(), so a reused descriptor number does not match a stale
  // watch.
  unwatch(it->second);
  ::close(it->second);
  children_.erase(it);
}

bool EventLoop::enable_watchdog() {
  std::uint64_t usec = 0;
  // A result of 0 or less means no watchdog was requested, or the query failed; a zero period
  // turns off beat_watchdog().
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) {
    watchdog_period_ = std::chrono::microseconds(0);
    return false;
  }
  // Half the interval: an interval of 30,000,000 µs gives a beat every 15 s.
  watchdog_period_ = std::chrono::microseconds(usec / 2);
  watchdog_at_ = Clock::now() + watchdog_period_;
  return true;
}

int EventLoop::next_timeout() const {
  const Clock::time_point watchdog =
      watchdog_period_.count() > 0 ? watchdog_at_ : Clock::time_point::max();
  // At most a day (TimerQueue::kLongestWaitMs): fits poll()'s int.
  return static_cast<int>(timers_.timeout_ms(Clock::now(), watchdog));
}

bool EventLoop::turn(std::chrono::milliseconds limit) {
  int timeout = next_timeout();
  if (limit.count() >= 0) {
    // A negative limit means no cap; otherwise it also replaces an endless wait (-1): timeout -1
    // with a limit of 100 ms waits 100 ms.
    const auto cap = static_cast<int>(limit.count());
    if (timeout < 0 || timeout > cap) timeout = cap;
  }

  fds_.clear();
  polled_.clear();
  for (const auto& [id, w] : watches_) {
    const short events = w.events ? w.events() : static_cast<short>(POLLIN);
    // A descriptor that asks for nothing this turn is left out of it (poll()
    // ignores a negative descriptor), so a hang-up does not spin the loop.
    fds_.push_back({events != 0 ? w.fd : -1, events, 0});
    polled_.push_back(id);
  }
  const int ready = ::poll(fds_.data(), fds_.size(), timeout);
  // EINTR counts as an empty turn: timers and the watchdog still run.
  if (ready < 0 && errno != EINTR) return false;

  if (ready > 0) {
    // fds_[k] and polled_[k] are filled together, so k names the same watch in both.
    for (std::size_t k = 0; k < fds_.size(); ++k) {
      if (fds_[k].revents == 0) continue;
      // Looked up again: an earlier callback may have removed it.
      const auto it = watches_.find(polled_[k]);
      if (it == watches_.end()) continue;
      const Ready fn = it->second.ready;  // the callback may unwatch itself
      fn(fds_[k].revents);
    }
  }
  // Due timers run first, then the watchdog beat, then the work deferred during this turn.
  timers_.run_due(Clock::now());
  beat_watchdog(Clock::now());
  timers_.run_deferred();
  return true;
}

int EventLoop::run() {
  running_ = true;
  while (running_) {
    if (!turn()) {
      running_ = false;
      return 1;
    }
  }
  return 0;
}

void EventLoop::beat_watchdog(Clock::time_point now) {
  // The next beat is timed from now, not from the missed deadline.
  if (watchdog_period_.count() == 0 || now < watchdog_at_) return;
  (void)sd_notify(0, "WATCHDOG=1");
  watchdog_at_ = now + watchdog_period_;
}

}  // namespace norbeck::daemon
