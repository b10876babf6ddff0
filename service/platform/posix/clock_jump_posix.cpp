// The host clock's jumps on Linux: a timer on CLOCK_REALTIME, far in the
// future, armed with cancel-on-set, watched by the event loop.
#include <errno.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "clock_jump.h"
#include "clock_jump_watcher.h"
#include "log.h"

namespace norbeckd {
namespace {

// The watcher's timer is armed this far ahead and re-armed when it expires.
constexpr std::time_t kFarAhead = std::time_t{365} * 24 * 60 * 60;

}  // namespace

ClockJumpWatcher::~ClockJumpWatcher() { close(); }

bool ClockJumpWatcher::open(std::string& error) {
  close();
  fd_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd_ < 0) {
    error = std::string("cannot create a timer on the real-time clock: ") + errno_text(errno);
    return false;
  }
  if (!arm()) {
    error = std::string("cannot arm the real-time clock's timer: ") + errno_text(errno);
    close();
    return false;
  }
  return true;
}

void ClockJumpWatcher::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ClockJumpWatcher::arm() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  itimerspec spec{};
  spec.it_value.tv_sec = now.tv_sec + kFarAhead;
  return ::timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
}

bool ClockJumpWatcher::clock_was_set() {
  if (fd_ < 0) return false;
  std::uint64_t expirations = 0;
  const ssize_t n = ::read(fd_, &expirations, sizeof expirations);
  if (n < 0 && errno == ECANCELED) {
    (void)arm();
    return true;
  }
  // Expired after its year (or nothing to read): armed again all the same,
  // so that it keeps watching.
  if (n == static_cast<ssize_t>(sizeof expirations)) (void)arm();
  return false;
}

struct HostClockWatch::Impl {
  norbeck::daemon::EventLoop* loop = nullptr;
  ClockJumpWatcher watcher;
};

HostClockWatch::HostClockWatch() : impl_(std::make_unique<Impl>()) {}
HostClockWatch::~HostClockWatch() { close(); }

bool HostClockWatch::open(norbeck::daemon::EventLoop& loop, std::function<void()> jumped,
                          std::string& error) {
  close();
  if (!impl_->watcher.open(error)) return false;
  impl_->loop = &loop;
  Impl* impl = impl_.get();
  loop.watch(impl_->watcher.fd(), [impl, jumped = std::move(jumped)] {
    if (impl->watcher.clock_was_set()) jumped();
  });
  return true;
}

void HostClockWatch::close() {
  if (impl_->loop != nullptr && impl_->watcher.fd() >= 0) impl_->loop->unwatch(impl_->watcher.fd());
  impl_->watcher.close();
  impl_->loop = nullptr;
}

bool HostClockWatch::is_open() const { return impl_->loop != nullptr; }

}  // namespace norbeckd
