/*
 * Splits a time_t into local or UTC calendar fields with the reentrant POSIX calls, taking the UTC
 * offset from tm_gmtoff.
 */
#include "civil_time.h"

namespace norbeck::model {

bool local_time(std::time_t t, std::tm* out, long* utc_offset_s) {
  if (::localtime_r(&t, out) == nullptr) return false;
  *utc_offset_s = out->tm_gmtoff;
  return true;
}

bool utc_time(std::time_t t, std::tm* out) { return ::gmtime_r(&t, out) != nullptr; }

}  // namespace norbeck::model
