// The MCU's values by name: codes and their meanings, the tables of delays
// and battery thresholds, parsing of the values a user types (durations,
// switches, times), and the JSON and text forms of the status.  Shared by
// norbeckctl, norbeckd and the MQTT bridge; no call into the library here
// (reading the values through it: read_values.h, norbeck_model_device).
//
// JSON form of the status (one object):
//   {"values": {"<key>": <value or null>, ...},
//    "errors": [{"item": "<key>", "code": <library return code>, "message": "..."}]}
// A coded value is {"code": <raw>, "value": <typed value, null when the code
// is unknown>}; delay, wwan and battery_protection are objects that carry
// "code" beside their typed fields.  An item the library could not read is
// null in "values" and listed in "errors".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_names.h"

namespace norbeck::values {

// One value read from the MCU: the library's return code and, when that is 1,
// the query's out-parameters in the order the query writes them.
struct Item {
  std::int32_t rc = 0;
  std::array<std::int32_t, 4> raw{};
  bool ok() const { return rc == 1; }
};

// Everything the MCU and the library report.  The MCU items need a
// connection (Connect()); the library and BIOS versions do not.
struct Status {
  Item mcu_version;             // GetMCUVersion: version
  Item os_control;              // GetOSControl: code
  Item ignition;                // GetIgnitionStatus: code
  Item supply_voltage;          // GetSupplyVoltage: millivolts
  Item power_type;              // GetPowerType: code
  Item battery_protection;      // GetStartupShutdownOption: code
  Item delay;                   // GetDelayTimeOption: off code, on code, off switch, on switch
  Item wake_alarm;              // GetAlarmTimer: hours, minutes, seconds
  Item rtc_wake;                // GetRTCStatus: code
  Item wwan;                    // GetWWANStatus: power switch, wake switch
  Item wifi;                    // GetWiFiStatus: code
  Item lan_wake;                // GetLANStatus: code
  Item sim;                     // GetSIMCardStatus: code
  Item digital_outputs;         // GetMDOStatus: line 1, line 2, line 3
  Item digital_inputs;          // GetMDIStatus: line 1, line 2, line 3
  std::string library_version;  // "major.minor"
  std::optional<std::string> bios_version;  // nullopt when it cannot be read
};

// An item's value as JSON and as the command line shows it (see item_json
// and item_text), both made by the item's one printer.
struct Shown {
  nlohmann::json json;
  std::string text;
};

// The queried items in status order.
struct ItemInfo {
  const char* cli_name;  // kebab-case, as on the command line
  const char* json_key;  // snake_case, as in JSON
  Item Status::*member;
  // The item's printer, for a reading that succeeded.
  Shown (*show)(const std::array<std::int32_t, 4>& raw);
};
const std::vector<ItemInfo>& items();
// The item of a CLI name or JSON key; nullptr when there is none.
const ItemInfo* find_item(std::string_view name);

// Whether a library return code means the MCU did not answer at all (not
// connected -1, write failed -2, no answer in time -4), as opposed to a
// refusal.
bool no_answer(std::int32_t rc);
// The whole status as JSON (see above).
nlohmann::json to_json(const Status& status);
// The JSON value of one item; null when it failed.
nlohmann::json item_json(const ItemInfo& info, const Item& item);
// The value of one item as the command line shows it: base units (mV,
// seconds), on/off, HH:MM:SS, names; fields of multi-field items as
// name=value separated by spaces.  Empty when the item failed.
std::string item_text(const ItemInfo& info, const Item& item);

// What a library return code means, in a few words.
std::string result_message(std::int32_t rc);

// Text that came from outside (a file, a command's payload, a topic) as a
// message may show it: at most the first `limit` bytes, each byte that is not
// printable ASCII as \xNN and a backslash as \\, then "... (N bytes)" with
// the whole length when there was more.  Whatever the input, the result is
// printable ASCII of at most 4 * limit + 30 characters.
constexpr std::size_t kExcerptBytes = 64;
std::string excerpt(std::string_view text, std::size_t limit = kExcerptBytes);

// ---- The MCU's tables, by code -------------------------------------------

// Power-off and power-on delays in seconds (GetDelayTimeOption's codes 0..7).
inline constexpr std::array<int, 8> kPowerOffDelaySeconds = {20,   60,   300,   600,
                                                             1800, 3600, 21600, 64800};
inline constexpr std::array<int, 8> kPowerOnDelaySeconds = {10, 30, 60, 300, 600, 900, 1800, 3600};

// Battery protection option 0..3: start-up and shut-down thresholds in mV.
struct BatteryThresholds {
  int startup_12v_mv;
  int shutdown_12v_mv;
  int startup_24v_mv;
  int shutdown_24v_mv;
};
inline constexpr std::array<BatteryThresholds, 4> kBatteryThresholds = {{
    {11500, 10500, 23000, 21000},
    {12000, 11000, 24000, 22000},
    {12500, 11000, 25000, 22000},
    {12500, 11500, 25000, 23000},
}};

// Names of the coded values, by code.
inline constexpr std::array<const char*, 2> kOsControlNames = {"none", "auto-reboot"};
inline constexpr std::array<const char*, 4> kPowerTypeNames = {"9-36V", "reserved", "24V", "12V"};
inline constexpr std::array<const char*, 3> kBootModeNames = {"no-power", "bios", "os"};

// ---- Values typed by a user ---------------------------------------------

// on/off, yes/no, true/false, 1/0 (any case).
std::optional<bool> parse_bool(std::string_view text);
// "HH:MM:SS": hours 0..23, minutes and seconds 0..59 (one or two digits each).
std::optional<std::array<int, 3>> parse_hms(std::string_view text);
std::string format_hms(int hours, int minutes, int seconds);

// Durations: "20s", "1min", "5min", "1h", or plain seconds ("300").  Only
// the MCU's table values are accepted; the result is the code.
std::optional<int> parse_power_off_delay(std::string_view text);
std::optional<int> parse_power_on_delay(std::string_view text);
std::string allowed_power_off_delays();  // "20s, 1min, 5min, ..."
std::string allowed_power_on_delays();
// Seconds of a code; nullopt outside the table.
std::optional<int> power_off_delay_seconds(int code);
std::optional<int> power_on_delay_seconds(int code);
// "5min", "1h", "20s" for a number of seconds.
std::string format_duration(int seconds);

// Named codes.  name_of() returns nullptr for an unknown code; the parsers
// take the name (or the decimal code itself) and give the code.
const char* os_control_name(int code);  // none, auto-reboot
std::optional<int> parse_os_control(std::string_view text);
std::string allowed_os_controls();
const char* power_type_name(int code);  // 9-36V, reserved, 24V, 12V
const char* boot_mode_name(int code);   // no-power, bios, os
std::optional<int> parse_boot_mode(std::string_view text);
std::string allowed_boot_modes();

// Battery protection option 0..3 (kBatteryThresholds).
std::optional<BatteryThresholds> battery_protection(int code);
std::optional<int> parse_battery_protection(std::string_view text);  // "0".."3"
std::string allowed_battery_protections();  // each code with its thresholds

// SIM card: code 0 is card 1, code 1 is card 2.
std::optional<int> sim_card_number(int code);
std::optional<int> parse_sim(std::string_view text);  // "1" or "2" -> code

// Event codes: the reason name, nullptr when the code is unknown.
using norbeck::alarm_reason;     // voltage-low, voltage-high
using norbeck::shutdown_reason;  // power-button-off, input-voltage-low, ...

}  // namespace norbeck::values
