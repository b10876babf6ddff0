// Sizes of the long-running tests (rounds, events, transactions) from the
// environment, so that CI runs a short variant and the long runs the same
// code.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace norbeck::testing {

// The value of the environment variable `name`, or `fallback` when it is
// unset or empty.  A value that is not a whole number of at least 1 is an
// error naming the variable: read as 0, the test would run no rounds and
// pass without having tested anything.
inline long env_size(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0' || n < 1) {
    throw std::invalid_argument(std::string(name) + "='" + v +
                                "': set a whole number of at least 1, or unset it for " +
                                std::to_string(fallback));
  }
  return n;
}

}  // namespace norbeck::testing
