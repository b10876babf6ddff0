// Broken-down time, the platform's part of the time text
// (platform/posix/civil_time.cpp: localtime_r, gmtime_r;
// platform/win32/civil_time.cpp: localtime_s, gmtime_s).
#pragma once

#include <ctime>

namespace norbeck::model {

// Local time of t and its offset from UTC in seconds (east positive);
// false when the system cannot convert t.
bool local_time(std::time_t t, std::tm* out, long* utc_offset_s);
// UTC of t; false when the system cannot convert t.
bool utc_time(std::time_t t, std::tm* out);

}  // namespace norbeck::model
