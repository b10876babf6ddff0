// The platform's own power-off, for a [Shutdown] Command left empty where
// the platform has one (Windows: InitiateShutdownW).  The shutdown policy
// and its steps are the same everywhere (supervisor.cpp); only this final
// action is the platform's.  Portable header.
#pragma once

#include <chrono>
#include <string>

namespace norbeckd {

struct PowerOffRequest {
  std::string reason;  // the policy's reason ("mcu-shutdown", "ignition-off", ...)
  int code = -1;       // the MCU's shutdown code, -1 for none
  // How long the system warns logged-on users before it powers off.
  std::chrono::seconds grace{0};
};

// Whether this platform has a power-off of its own (false on Linux, where
// [Shutdown] Command must name one).
bool platform_power_off_available();

// What platform_power_off() does, in words, for "would run: ..." and the
// history: e.g. "InitiateShutdownW(power off, planned, reason power, grace 0 s,
// message \"norbeckd: mcu-shutdown (MCU code 3)\")".
std::string platform_power_off_text(const PowerOffRequest& request);

// Asks the system to power off now.  False with `error` set when it did not
// accept (no privilege, a shutdown already under way, ...).  Returns at
// once; the system powers off on its own.  Never called with --dry-run nor
// in a test.
bool platform_power_off(const PowerOffRequest& request, std::string& error);

}  // namespace norbeckd
