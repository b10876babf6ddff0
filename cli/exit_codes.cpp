/*
 * Names norbeckctl's exit codes, gives their help table, and maps the library's return codes to
 * exit codes.
 */
#include "exit_codes.h"

namespace norbeck::cli {

const char* exit_code_name(int code) {
  switch (code) {
    case kExitOk: return "ok";
    case kExitRefused: return "refused";
    case kExitUsage: return "usage";
    case kExitNoDevice: return "no-device";
    case kExitPermission: return "permission-denied";
    case kExitBusy: return "port-busy";
    case kExitNoAnswer: return "no-answer";
    case kExitInterrupted: return "interrupted";
    // Any value outside the enum, such as 42, is also named "internal".
    default: return "internal";
  }
}

const char* exit_code_table() {
  return "Exit codes:\n"
         "  0    success\n"
         "  1    the MCU refused (result 0 or 2..255), or norbeckd refused\n"
         "  2    usage error, a value out of range, or a settings file refused\n"
         "  3    no device (missing, not a serial port, norbeckd not answering)\n"
         "  4    permission denied\n"
         "  5    port busy (held by another process and no norbeckd)\n"
         "  6    no answer from the MCU (library result -4 or -2)\n"
         "  7    internal error\n"
         "  130  interrupted\n";
}

// Here 1 maps to 0, while 0 and 2..255 map to 1. The values -1, -2 and -4 map to 6, and -6 maps to
// 2. Anything else, such as -3, -5 or 256, maps to 7.
int exit_code_of_result(std::int32_t rc) {
  if (rc == 1) return kExitOk;
  if (rc == 0 || (rc >= 2 && rc <= 255)) return kExitRefused;
  if (rc == -1 || rc == -2 || rc == -4) return kExitNoAnswer;
  if (rc == -6) return kExitUsage;
  return kExitInternal;
}

}  // namespace norbeck::cli
