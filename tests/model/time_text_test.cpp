// Times as the history, the control socket, norbeckctl and the bridge write
// them: one spelling, in the local zone with its offset.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "time_text.h"
#include "time_zone.h"

namespace {

using norbeck::model::rfc3339;
using norbeck::model::TimePrecision;
using norbeck::testing::TimeZone;
using std::chrono::milliseconds;
using std::chrono::system_clock;

system_clock::time_point at_ms(long long ms) { return system_clock::time_point(milliseconds(ms)); }

TEST(TimeText, Rfc3339InTheLocalZoneWithItsOffset) {
  // 2026-12-15T12:04:05.250Z
  constexpr long long kNoon = 1797336245250LL;
  const struct {
    const char* zone;
    long long ms;
    TimePrecision precision;
    const char* text;
  } cases[] = {
      {"UTC0", kNoon, TimePrecision::kSeconds, "2026-12-15T12:04:05+00:00"},
      {"UTC0", kNoon, TimePrecision::kMilliseconds, "2026-12-15T12:04:05.250+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kNoon, TimePrecision::kMilliseconds,
       "2026-12-15T13:04:05.250+01:00"},
      // Summer time: the offset of that date, not of today.
      {"CET-1CEST,M3.5.0,M10.5.0/3", kNoon - 183LL * 86400 * 1000, TimePrecision::kSeconds,
       "2026-06-15T14:04:05+02:00"},
      // Half-hour zones west of Greenwich keep the minutes and the sign.
      {"NST3:30", kNoon, TimePrecision::kSeconds, "2026-12-15T08:34:05-03:30"},
      // Before 1970 the fraction counts forward from the second before.
      {"UTC0", -250, TimePrecision::kMilliseconds, "1969-12-31T23:59:59.750+00:00"},
      {"UTC0", -250, TimePrecision::kSeconds, "1969-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    const TimeZone tz(c.zone);
    EXPECT_EQ(rfc3339(at_ms(c.ms), c.precision), c.text) << c.zone << " " << c.ms;
  }
}

}  // namespace
