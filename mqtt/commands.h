// Commands received on <prefix>/<node>/set/<item>: what they may change
// and how a payload is checked.  Only Wi-Fi, WWAN, LAN wake-up and the
// digital outputs can be switched; nothing is ever stored in the MCU's
// flash.
//
//   set/wifi                 on|off (also yes/no, true/false, 1/0, any case)
//   set/lan_wake             on|off
//   set/wwan                 {"power": bool, "wake": bool} (either or both)
//   set/wwan/power           on|off
//   set/wwan/wake            on|off
//   set/digital_outputs      [bool, bool, bool] (line 1 first)
//   set/digital_outputs/N    on|off for line N (1..3)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace norbeck_mqtt {

enum class Target { kWifi, kLanWake, kWwan, kDigitalOutputs };

// A checked command: the fields to set; a field without a value keeps what
// the MCU has (read before the change).  kWifi and kLanWake use field 0;
// kWwan power (0) and wake (1); kDigitalOutputs lines 1..3 (0..2).
struct Plan {
  Target target = Target::kWifi;
  std::array<std::optional<bool>, 3> fields{};
  bool needs_current() const;
};

// The item names after set/, as listed above.
const char* command_items();

// Checks a command: `item` is the topic after set/, `payload` what came.
// Returns the plan, or nullopt with `error` saying what is wrong and what is
// accepted (quoting at most an excerpt of the item and the payload).
std::optional<Plan> parse_command(const std::string& item, const std::string& payload,
                                  std::string& error);

// The outcome of a command, as published on the result topic.
// (The NOLINT: the implicit copy and move of a struct holding nlohmann::json
// are those of its members, and clang-tidy reports an escape from json's
// noexcept move that cannot happen.)
struct Outcome {  // NOLINT(bugprone-exception-escape)
  bool ok = false;
  std::optional<std::int32_t> code;  // the library's return code of the change
  std::string message;
  nlohmann::json value;  // the value read back after the change, null when unread
};

// Carries out a plan through the library: reads the current value when the
// plan keeps a field, sends the change, reads the value back.  Needs a
// connection; blocks for the library's calls (at most about 3 s).
Outcome apply(const Plan& plan);

// {"time", "command", "payload", "ok", "code", "message", "value"}; the
// command item and the payload as values::excerpt() shows them (at most 64
// bytes, escaped, and the whole length when longer), whatever came.
nlohmann::json outcome_json(const std::string& item, const std::string& payload,
                            const Outcome& outcome);

}  // namespace norbeck_mqtt
