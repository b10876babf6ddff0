// The broker reconnect schedule: a back-off that doubles from
// ReconnectMinSec to ReconnectMaxSec, and a random jitter on each wait so
// that the bridges of a fleet that lost their broker at the same moment do
// not all come back in the same second.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace norbeck_mqtt {

// The wait before the next attempt for a back-off of `backoff_s` seconds:
// uniform between half the back-off and the whole of it, in milliseconds,
// as `random` (any 32-bit value) picks it.  Never more than the back-off,
// never less than half of it (at least 1 ms).
std::chrono::milliseconds jittered_wait(int backoff_s, std::uint32_t random);

// The back-off after one more failed attempt: doubled, at most `max_s`.
int next_backoff(int backoff_s, int max_s);

// A random source for the jitter, seeded from the kernel (each bridge of a
// fleet differs).
class Jitter {
 public:
  Jitter();
  std::uint32_t operator()() { return static_cast<std::uint32_t>(engine_()); }

 private:
  std::mt19937 engine_;
};

}  // namespace norbeck_mqtt
