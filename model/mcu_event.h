// One MCU event, resolved once where it enters a program: its kind, its
// code and the name of its reason.  Everything after that hands this value
// on instead of looking the code up again.
#pragma once

#include <array>
#include <cstddef>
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

// How many shutdown codes the MCU defines.
constexpr std::size_t shutdown_reason_count() {
  std::size_t n = 0;
  for (int c = 0; c <= 0xff; ++c) n += norbeck::shutdown_reason(c) != nullptr ? 1U : 0U;
  return n;
}

// The names of the MCU's shutdown reasons in code order: "power-button-off",
// "input-voltage-low", ... (what a configuration may name, beside the
// reasons a program adds of its own).
constexpr std::array<const char*, shutdown_reason_count()> shutdown_reason_names() {
  std::array<const char*, shutdown_reason_count()> names{};
  std::size_t i = 0;
  for (int c = 0; c <= 0xff; ++c) {
    if (const char* name = norbeck::shutdown_reason(c)) names[i++] = name;
  }
  return names;
}

}  // namespace norbeck::model
