/*
 * Turns a local time into the MCU's clock setting and its log text, and works out when the clock
 * must next be set. rtc_request_data feeds clock_text, so the clamp of a leap second to 59 holds
 * in both; next_clock_sync asks utc_offset_at repeatedly to find a change of offset by bisection.
 */
#include "mcu_clock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace norbeckd {
namespace {

constexpr std::time_t kDay = std::time_t{24} * 60 * 60;

}  // namespace

std::array<std::uint8_t, 3> rtc_request_data(const std::tm& local) {
  return {static_cast<std::uint8_t>(local.tm_hour), static_cast<std::uint8_t>(local.tm_min),
          static_cast<std::uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec)};
}

std::tm local_time_rounded(const timespec& now) {
  // Rounds to the nearest second before converting: 12:00:00.6 becomes 12:00:01, while 12:00:00.4
  // stays 12:00:00.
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
  // The sign and the magnitude are split so that hours and minutes print unsigned: an offset of
  // -19800 gives 19800 / 3600 = 5 and 1800 / 60 = 30, so " UTC-05:30".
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
  // When the offset a day later equals the one at `last`, the next set is simply a day on.
  std::time_t hi = last + kDay;
  if (utc_offset_at(hi) == offset) return hi;
  // The offset changes within the day: the first second with the new one.
  std::time_t lo = last;  // utc_offset_at(lo) == offset, utc_offset_at(hi) != offset
  // Bisection keeps lo on the old offset and hi on the new one until they are one second apart, so
  // hi is the first second with the new offset; a day of 86400 s needs about 17 steps.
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

}  // namespace norbeckd
