// The process's environment, as the library reads it (platform/<os>/).
#pragma once

#include <string>

namespace norbeck::cli {

// Sets the variable for this process and the library (call it before any
// thread runs: the library reads it at Connect()).
void set_environment(const char* name, const std::string& value);

}  // namespace norbeck::cli
