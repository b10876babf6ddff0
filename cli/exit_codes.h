// norbeckctl's exit codes and the failure every verb reports.
#pragma once

#include <cstdint>
#include <string>

namespace norbeck::cli {

enum ExitCode : int {
  kExitOk = 0,
  kExitRefused = 1,     // the MCU refused (result 0 or 2..255), or the service did
  kExitUsage = 2,       // usage, a value out of range, or a settings file refused
  kExitNoDevice = 3,    // no device (missing, not a serial port, no service)
  kExitPermission = 4,  // permission denied
  kExitBusy = 5,        // port held by another process and no service
  kExitNoAnswer = 6,    // no answer (-4, -2)
  kExitInternal = 7,    // anything else
  kExitInterrupted = 130,
};

// The machine name of an exit code in JSON errors: "usage", "no-device", ...
const char* exit_code_name(int code);

// The exit-code table as --help and the man page give it.
const char* exit_code_table();

struct Failure {
  int exit_code = kExitInternal;
  std::string message;
};

// The exit code of a library return code other than 1.
int exit_code_of_result(std::int32_t rc);

}  // namespace norbeck::cli
