/*
 * Formats a system-clock time as RFC 3339 local time with its UTC offset, using local_time for the
 * broken-down fields and the offset, and maps steady-clock points onto the wall clock.
 */
#include "time_text.h"

#include <cstdio>
#include <ctime>

#include "civil_time.h"

namespace norbeck::model {

std::string rfc3339(std::chrono::system_clock::time_point time, TimePrecision precision) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  // floor rather than truncation, so a time 0.25 s before the epoch gives whole = -1 s and ms =
  // 750.
  const auto whole = floor<seconds>(since_epoch);
  const auto ms = duration_cast<milliseconds>(since_epoch - whole).count();  // 0..999
  const auto t = static_cast<std::time_t>(whole.count());
  std::tm tm{};
  long off = 0;
  if (!local_time(t, &tm, &off)) return {};
  char date[32];
  const std::size_t n = std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  if (n == 0) return {};
  // The offset is in seconds, e.g. off = -16200 gives '-' and 04:30.
  const long off_abs = off < 0 ? -off : off;
  char out[64];
  if (precision == TimePrecision::kMilliseconds) {
    std::snprintf(out, sizeof out, "%s.%03d%c%02ld:%02ld", date, static_cast<int>(ms),
                  off < 0 ? '-' : '+', off_abs / 3600, (off_abs % 3600) / 60);
  } else {
    std::snprintf(out, sizeof out, "%s%c%02ld:%02ld", date, off < 0 ? '-' : '+', off_abs / 3600,
                  (off_abs % 3600) / 60);
  }
  return out;
}

std::chrono::system_clock::time_point wall_time(std::chrono::steady_clock::time_point time) {
  // Negative for points already past, so those map into the wall-clock past too.
  const auto offset = time - std::chrono::steady_clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(offset);
}

}  // namespace norbeck::model
