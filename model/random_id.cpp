/*
 * Makes a version 4 UUID text from 16 bytes of the system's random source or, when that fails,
 * from the clock count (bytes 0..7) and the process id (bytes 8..15), then sets the version and
 * variant bits.
 */
#include "random_id.h"

#include "random_source.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace norbeck::model {

std::string random_uuid() {
  std::uint8_t b[16] = {};
  if (!system_random(b, sizeof b)) {
    const auto t = std::chrono::system_clock::now().time_since_epoch().count();
    std::memcpy(b, &t, sizeof t);
    const auto p = static_cast<std::int64_t>(process_id());
    std::memcpy(b + 8, &p, sizeof p);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0fU) | 0x40U);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3fU) | 0x80U);  // the RFC 4122 variant
  // 36 characters and the terminating NUL.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

}  // namespace norbeck::model
