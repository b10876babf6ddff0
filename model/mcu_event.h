// One MCU event, resolved once where it enters a program: its kind, its
// code and the name of its reason.  Everything after that hands this value
// on instead of looking the code up again.
#pragma once

#include <cstdint>

#include "event_names.h"

namespace norbeck::model {

enum class EventKind : std::uint8_t { kShutdown, kAlarm };

struct McuEvent {
  EventKind kind = EventKind::kShutdown;
  std::uint32_t code = 0;
  // "power-button-off", "voltage-low", ...; nullptr for a code the MCU does
  // not define.
  const char* reason = nullptr;
};

// "shutdown" or "alarm".
constexpr const char* kind_name(EventKind kind) {
  return kind == EventKind::kShutdown ? "shutdown" : "alarm";
}

constexpr McuEvent resolve(EventKind kind, std::uint32_t code) {
  // A code above 255 is no code of the MCU's: no reason.
  const int c = code <= 0xffU ? static_cast<int>(code) : -1;
  return McuEvent{
      kind, code,
      kind == EventKind::kShutdown ? norbeck::shutdown_reason(c) : norbeck::alarm_reason(c)};
}

}  // namespace norbeck::model
