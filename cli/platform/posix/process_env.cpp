#include "process_env.h"

#include <cstdlib>

namespace norbeck::cli {

void set_environment(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): before any thread
}

}  // namespace norbeck::cli
