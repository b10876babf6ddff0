#include "random_source.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

namespace norbeck::model {

bool system_random(std::uint8_t* out, std::size_t size) {
  return BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >=
         0;
}

std::int64_t process_id() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

}  // namespace norbeck::model
