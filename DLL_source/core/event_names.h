// The MCU's events (class kClassEvent): their command bytes and the names of
// the codes they carry.  Header-only, so that the programs that print these
// names (norbeckctl, norbeckd, the MQTT bridge) share one table.
#pragma once

#include <cstdint>

namespace norbeck {

constexpr std::uint8_t kEventShutdown = 0x02;
constexpr std::uint8_t kEventAlarm = 0x03;

// The reason a shutdown event's code stands for ("power-button-off", ...);
// nullptr for a code without a name.
constexpr const char* shutdown_reason(int code) {
  switch (code) {
    case 1: return "power-button-off";
    case 2: return "input-voltage-low";
    case 3: return "input-voltage-high";
    case 6: return "direct-power-off";
    default: return nullptr;
  }
}

// The reason an alarm event's code stands for; nullptr for a code without
// a name.
constexpr const char* alarm_reason(int code) {
  switch (code) {
    case 1: return "voltage-low";
    case 2: return "voltage-high";
    default: return nullptr;
  }
}

}  // namespace norbeck
