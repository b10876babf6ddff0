// Times as the programs write them: RFC 3339 in local time with its offset
// (2026-12-15T13:04:05+01:00), to the second or to the millisecond.  The
// history, the control socket, norbeckctl's events and the bridge's
// payloads all use it, so one event has one spelling everywhere.
#pragma once

#include <chrono>
#include <string>

namespace norbeck::model {

enum class TimePrecision { kSeconds, kMilliseconds };

// `time` in the local time zone (TZ), e.g. 2026-12-15T13:04:05.250+01:00
// with kMilliseconds.  Times before 1970 count their fraction forward from
// the second before, as RFC 3339 does.
std::string rfc3339(std::chrono::system_clock::time_point time,
                    TimePrecision precision = TimePrecision::kSeconds);

// The wall-clock time of a point on the steady clock, as far as the two
// clocks agree now (for deadlines kept on the steady clock).
std::chrono::system_clock::time_point wall_time(std::chrono::steady_clock::time_point time);

}  // namespace norbeck::model
