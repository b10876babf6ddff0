/*
 * Computes reconnect waits: next_backoff doubles the back-off up to a cap, and jittered_wait picks
 * a wait in its upper half from a 32-bit number that Jitter draws from a kernel-seeded Mersenne
 * Twister.
 */
#include "backoff.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>

namespace norbeck_mqtt {

std::chrono::milliseconds jittered_wait(int backoff_s, std::uint32_t random) {
  const std::int64_t full = std::max<std::int64_t>(backoff_s, 0) * 1000;
  const std::int64_t half = full / 2;
  // random / 2^32 of the other half: uniform over [half, full].
  const std::int64_t spread = ((full - half + 1) * static_cast<std::int64_t>(random)) >> 32;
  // E.g. a back-off of 5 s with random 2^31: full 5000, half 2500, spread 1250, wait 3750 ms.
  return std::chrono::milliseconds(std::max<std::int64_t>(half + spread, 1));
}

int next_backoff(int backoff_s, int max_s) { return std::min(std::max(backoff_s, 1) * 2, max_s); }

Jitter::Jitter() {
  std::uint32_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                      ::getpid());
  }
  engine_.seed(seed);
}

}  // namespace norbeck_mqtt
