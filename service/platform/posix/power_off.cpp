// Linux has no power-off of norbeckd's own: [Shutdown] Command names it
// (systemctl poweroff by default) and the configuration refuses an empty one.
#include "power_off.h"

namespace norbeckd {

bool platform_power_off_available() { return false; }

std::string platform_power_off_text(const PowerOffRequest& /*request*/) {
  return "no built-in power-off on this system";
}

bool platform_power_off(const PowerOffRequest& /*request*/, std::string& error) {
  error = "this system has no built-in power-off: set [Shutdown] Command";
  return false;
}

}  // namespace norbeckd
