#include "process_env.h"

#include <windows.h>

#include <cstdlib>

namespace norbeck::cli {

void set_environment(const char* name, const std::string& value) {
  // The library reads the process environment (GetEnvironmentVariableA);
  // norbeckctl's own getenv() reads the C runtime's copy: both.
  ::SetEnvironmentVariableA(name, value.c_str());
  ::_putenv_s(name, value.c_str());
}

}  // namespace norbeck::cli
