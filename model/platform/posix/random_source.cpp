/*
 * Fills buffers from the kernel through getrandom() and reports the process id.
 */
#include "random_source.h"

#include <sys/random.h>
#include <unistd.h>

namespace norbeck::model {

bool system_random(std::uint8_t* out, std::size_t size) {
  // A short read, such as one cut off by a signal, counts as failure and is not retried.
  return ::getrandom(out, size, 0) == static_cast<ssize_t>(size);
}

std::int64_t process_id() { return static_cast<std::int64_t>(::getpid()); }

}  // namespace norbeck::model
