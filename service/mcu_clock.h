// The MCU's clock follows the host's local time, so that its wake-up alarm
// means local time: norbeckd sets it (SetRTCTimer, hours, minutes, seconds)
// at every connection, daily, when the local time's offset from UTC changes
// (daylight saving time) and when the host's clock is set.
#pragma once

#include <ctime>

#include <array>
#include <cstdint>
#include <string>

namespace norbeckd {

// SetRTCTimer's request data (hours, minutes, seconds) for a local time (a
// leap second, 60, is sent as 59).
std::array<std::uint8_t, 3> rtc_request_data(const std::tm& local);

// `now` rounded to the nearest second, in local time: the MCU keeps whole
// seconds, so this halves the error of cutting the fraction off.
std::tm local_time_rounded(const timespec& now);

// "HH:MM:SS" and "HH:MM:SS UTC+hh:mm" (the offset of that local time).
std::string clock_text(const std::tm& local);
std::string clock_text_with_offset(const std::tm& local);

// The local time's offset from UTC at `t`, in seconds.
long utc_offset_at(std::time_t t);

// When the clock is next set after a set at `last`: a day later, or the
// first second at which the local time's offset from UTC changes, whichever
// comes first.
std::time_t next_clock_sync(std::time_t last);

}  // namespace norbeckd
