// Calls that do not match their command's row; each must fail to compile
// (built only by the CommandTable.Rejects* tests).
#include <cstdint>

#include "device.h"

namespace norbeck {

std::int32_t misuse(Device& device) {
  std::int32_t h = 0, m = 0;
#if defined(MISUSE_QUERY_ARITY)
  // The alarm timer hands out three values.
  return device.query<Cmd::kGetAlarmTimer>(&h, &m);
#elif defined(MISUSE_CONTROL_ARITY)
  // The WWAN control takes two.
  return device.control<Cmd::kSetWWANControl>(h, m, h);
#elif defined(MISUSE_CLASS)
  // A query's row called as a control.
  return device.control<Cmd::kGetMCUVersion>(h);
#else
#  error "name a misuse"
#endif
}

}  // namespace norbeck
