// Calls that do not match their command's row; each must fail to compile
// (built only by the CommandTable.Rejects* tests).
#include <cstdint>

#include "command_table.h"

namespace norbeck {

void misuse() {
  std::int32_t h = 0, m = 0;
#if defined(MISUSE_QUERY_ARITY)
  // The alarm timer hands out three values.
  (void)query_outs<Cmd::kGetAlarmTimer>(&h, &m);
#elif defined(MISUSE_CONTROL_ARITY)
  // The WWAN control takes two.
  (void)control_args<Cmd::kSetWWANControl>(h, m, h);
#else
#error "name a misuse"
#endif
}

}  // namespace norbeck
