#include "mcu_clock.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace norbeckd {
namespace {

constexpr std::time_t kDay = std::time_t{24} * 60 * 60;
// The watcher's timer is armed this far ahead and re-armed when it expires.
constexpr std::time_t kFarAhead = 365 * kDay;

}  // namespace

std::array<std::uint8_t, 3> rtc_request_data(const std::tm& local) {
  return {static_cast<std::uint8_t>(local.tm_hour), static_cast<std::uint8_t>(local.tm_min),
          static_cast<std::uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec)};
}

std::tm local_time_rounded(const timespec& now) {
  const std::time_t t = now.tv_sec + (now.tv_nsec >= 500000000L ? 1 : 0);
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

std::string clock_text(const std::tm& local) {
  const auto d = rtc_request_data(local);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", d[0], d[1], d[2]);
  return buf;
}

std::string clock_text_with_offset(const std::tm& local) {
  const long off = local.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  char buf[64];
  std::snprintf(buf, sizeof buf, " UTC%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600,
                (a % 3600) / 60);
  return clock_text(local) + buf;
}

long utc_offset_at(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local.tm_gmtoff;
}

std::time_t next_clock_sync(std::time_t last) {
  const long offset = utc_offset_at(last);
  std::time_t hi = last + kDay;
  if (utc_offset_at(hi) == offset) return hi;
  // The offset changes within the day: the first second with the new one.
  std::time_t lo = last;  // utc_offset_at(lo) == offset, utc_offset_at(hi) != offset
  while (hi - lo > 1) {
    const std::time_t mid = lo + (hi - lo) / 2;
    if (utc_offset_at(mid) == offset) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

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

bool ClockJumpWatcher::start(norbeck::daemon::EventLoop& loop, std::function<void()> clock_set,
                             std::string& error) {
  if (!open(error)) return false;
  loop.watch(fd_, [this, clock_set = std::move(clock_set)] {
    if (clock_was_set()) clock_set();
  });
  return true;
}

void ClockJumpWatcher::stop(norbeck::daemon::EventLoop& loop) {
  if (fd_ >= 0) loop.unwatch(fd_);
  close();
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

}  // namespace norbeckd
