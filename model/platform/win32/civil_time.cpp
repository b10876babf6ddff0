#include "civil_time.h"

namespace norbeck::model {

bool local_time(std::time_t t, std::tm* out, long* utc_offset_s) {
  if (::localtime_s(out, &t) != 0) return false;
  // The local fields read as UTC, minus the instant: the offset, daylight
  // saving time included.
  std::tm fields = *out;
  const std::time_t as_utc = ::_mkgmtime(&fields);
  if (as_utc == static_cast<std::time_t>(-1)) return false;
  *utc_offset_s = static_cast<long>(as_utc - t);
  return true;
}

bool utc_time(std::time_t t, std::tm* out) { return ::gmtime_s(out, &t) == 0; }

}  // namespace norbeck::model
