/*
 * Translates the MCU's raw readings and user text into typed values. Each item's printer turns the
 * four raw ints of a successful reading into a JSON value and a command-line text at once. items()
 * ties each item to its Status member and printer, and to_json and item_text walk that list. The
 * parsers go the other way, lower-casing input, accepting only plain decimal digits and mapping
 * names, switches, times and durations to codes through the tables in values.h.
 */
#include "values.h"

#include <Norbeck.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <iterator>

namespace norbeck::values {
namespace {

using nlohmann::json;

// Bounds-checked lookup by code: negative codes and codes past the end give nullopt instead of
// reading outside the table.
template <typename Table>
auto at(const Table& table, int code) -> std::optional<typename Table::value_type> {
  if (code < 0 || static_cast<std::size_t>(code) >= table.size()) return std::nullopt;
  return table[static_cast<std::size_t>(code)];
}

template <std::size_t N>
const char* name_at(const std::array<const char*, N>& table, int code) {
  return at(table, code).value_or(nullptr);
}

std::string lower(std::string_view text) {
  std::string s(text);
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7f.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A whole text of decimal digits as a non-negative int.
std::optional<int> whole_number(std::string_view text) {
  // At most 9 digits, so every accepted text fits in an int (999999999 < 2^31).
  if (text.empty() || text.size() > 9) return std::nullopt;
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed, so "12x" fails, and a leading sign is refused, so "-5" fails
  // although from_chars would read it.
  if (ec != std::errc() || end != text.data() + text.size() || text[0] == '-' || text[0] == '+') {
    return std::nullopt;
  }
  return v;
}

// A duration in seconds: N, Ns, Nmin or Nh.
std::optional<int> duration_seconds(std::string_view text) {
  const std::string t = lower(text);
  struct Unit {
    const char* suffix;
    int seconds;
  };
  static constexpr Unit kUnits[] = {{"min", 60}, {"s", 1}, {"h", 3600}};
  for (const Unit& u : kUnits) {
    const std::string_view suffix(u.suffix);
    // The size test needs at least one character before the suffix, so a bare "s" or "min" falls
    // through to whole_number and fails there.
    if (t.size() > suffix.size() &&
        t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0) {
      const auto n = whole_number(std::string_view(t).substr(0, t.size() - suffix.size()));
      // A number above 1000000 before the suffix is rejected; e.g. "5MIN" is lowered to "5min" and
      // gives 5 * 60 = 300.
      if (!n || *n > 1000000) return std::nullopt;
      return *n * u.seconds;
    }
  }
  return whole_number(t);
}

// Returns the index of the duration in the table, so only exact table values pass: "1h" is 3600 s,
// code 5 of kPowerOffDelaySeconds and code 7 of kPowerOnDelaySeconds, while "2min" (120 s) is in
// neither.
std::optional<int> code_of_seconds(const std::array<int, 8>& table, std::string_view text) {
  const auto s = duration_seconds(text);
  if (!s) return std::nullopt;
  const auto it = std::find(table.begin(), table.end(), *s);
  if (it == table.end()) return std::nullopt;
  return static_cast<int>(it - table.begin());
}

// The table in code order, e.g. the power-on table gives "10s, 30s, 1min, 5min, 10min, 15min,
// 30min, 1h".
std::string list_durations(const std::array<int, 8>& table) {
  std::string s;
  for (const int v : table) {
    if (!s.empty()) s += ", ";
    s += format_duration(v);
  }
  return s;
}

// Matches the lower-cased text against the names first, then takes a decimal code below N; for
// kOsControlNames "Auto-Reboot" and "1" both give 1, and "2" gives nullopt.
template <std::size_t N>
std::optional<int> parse_name(const std::array<const char*, N>& table, std::string_view text) {
  const std::string t = lower(text);
  for (std::size_t i = 0; i < N; ++i) {
    if (t == table[i]) return static_cast<int>(i);
  }
  const auto n = whole_number(t);
  if (n && *n < static_cast<int>(N)) return n;
  return std::nullopt;
}

template <std::size_t N>
std::string list_names(const std::array<const char*, N>& table) {
  std::string s;
  for (std::size_t i = 0; i < N; ++i) {
    if (!s.empty()) s += ", ";
    s += table[i];
    s += " (" + std::to_string(i) + ")";
  }
  return s;
}

// A null pointer or an empty optional becomes JSON null, so an unknown code shows as null beside
// its raw code.
json or_null(const char* text) { return text != nullptr ? json(text) : json(nullptr); }
template <typename T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// 0/1 switch codes as booleans; anything else is unknown.
std::optional<bool> switch_value(std::int32_t code) {
  if (code == 0) return false;
  if (code == 1) return true;
  return std::nullopt;
}

json coded(std::int32_t code, json value) {
  return json{{"code", code}, {"value", std::move(value)}};
}

// A code other than 0 or 1 is shown as its number, e.g. 7 as "7".
std::string on_off(std::int32_t code) {
  const auto v = switch_value(code);
  return v ? (*v ? "on" : "off") : std::to_string(code);
}

std::string name_or_code(const char* name, std::int32_t code) {
  return name != nullptr ? std::string(name) : std::to_string(code);
}

// One printer per item: its JSON value and its text from the same reading.
using Raw = std::array<std::int32_t, 4>;

Shown show_number(const Raw& r) { return {r[0], std::to_string(r[0])}; }

Shown show_os_control(const Raw& r) {
  return {coded(r[0], or_null(os_control_name(r[0]))), name_or_code(os_control_name(r[0]), r[0])};
}

Shown show_switch(const Raw& r) { return {coded(r[0], or_null(switch_value(r[0]))), on_off(r[0])}; }

Shown show_power_type(const Raw& r) {
  return {coded(r[0], or_null(power_type_name(r[0]))), name_or_code(power_type_name(r[0]), r[0])};
}

// All four threshold fields are null when the code is outside kBatteryThresholds; the text is
// always the bare code.
Shown show_battery_protection(const Raw& r) {
  const auto t = battery_protection(r[0]);
  return {json{{"code", r[0]},
               {"startup_12v_mv", t ? json(t->startup_12v_mv) : json(nullptr)},
               {"shutdown_12v_mv", t ? json(t->shutdown_12v_mv) : json(nullptr)},
               {"startup_24v_mv", t ? json(t->startup_24v_mv) : json(nullptr)},
               {"shutdown_24v_mv", t ? json(t->shutdown_24v_mv) : json(nullptr)}},
          std::to_string(r[0])};
}

// Raw slots: off code, on code, off switch, on switch. E.g. {1, 3, 1, 0} gives power_off_s 60,
// power_on_s 300 and "off=60 off-enabled=on on=300 on-enabled=off"; an unknown off code 9 shows as
// "off=code9".
Shown show_delay(const Raw& r) {
  const auto off = power_off_delay_seconds(r[0]);
  const auto on = power_on_delay_seconds(r[1]);
  return {
      json{{"code",
            {{"power_off", r[0]}, {"power_on", r[1]}, {"off_enabled", r[2]}, {"on_enabled", r[3]}}},
           {"power_off_s", or_null(off)},
           {"off_enabled", or_null(switch_value(r[2]))},
           {"power_on_s", or_null(on)},
           {"on_enabled", or_null(switch_value(r[3]))}},
      "off=" + (off ? std::to_string(*off) : "code" + std::to_string(r[0])) + " off-enabled=" +
          on_off(r[2]) + " on=" + (on ? std::to_string(*on) : "code" + std::to_string(r[1])) +
          " on-enabled=" + on_off(r[3])};
}

// The three slots go straight to format_hms, so the JSON value is the same HH:MM:SS string as the
// text.
Shown show_wake_alarm(const Raw& r) {
  const std::string hms = format_hms(r[0], r[1], r[2]);
  return {hms, hms};
}

Shown show_wwan(const Raw& r) {
  return {json{{"code", {{"power", r[0]}, {"wake", r[1]}}},
               {"power", or_null(switch_value(r[0]))},
               {"wake", or_null(switch_value(r[1]))}},
          "power=" + on_off(r[0]) + " wake=" + on_off(r[1])};
}

// Code 0 or 1 is shown as card 1 or 2; any other code as "code" followed by the number.
Shown show_sim(const Raw& r) {
  const auto n = sim_card_number(r[0]);
  return {coded(r[0], or_null(n)), n ? std::to_string(*n) : "code" + std::to_string(r[0])};
}

// Digital outputs and inputs: line 1 first.
Shown show_lines(const Raw& r) {
  return {json::array({r[0] != 0, r[1] != 0, r[2] != 0}),
          "1=" + on_off(r[0] != 0) + " 2=" + on_off(r[1] != 0) + " 3=" + on_off(r[2] != 0)};
}

}  // namespace

const std::vector<ItemInfo>& items() {
  // Built once, on the first call. This order is the order of the JSON "errors" list and of every
  // walk over the items.
  static const std::vector<ItemInfo> kItems = {
      {"mcu-version", "mcu_version", &Status::mcu_version, show_number},
      {"os-control", "os_control", &Status::os_control, show_os_control},
      {"ignition", "ignition", &Status::ignition, show_switch},
      {"supply-voltage", "supply_voltage_mv", &Status::supply_voltage, show_number},
      {"power-type", "power_type", &Status::power_type, show_power_type},
      {"battery-protection", "battery_protection", &Status::battery_protection,
       show_battery_protection},
      {"delay", "delay", &Status::delay, show_delay},
      {"wake-alarm", "wake_alarm", &Status::wake_alarm, show_wake_alarm},
      {"rtc-wake", "rtc_wake", &Status::rtc_wake, show_switch},
      {"wwan", "wwan", &Status::wwan, show_wwan},
      {"wifi", "wifi", &Status::wifi, show_switch},
      {"lan-wake", "lan_wake", &Status::lan_wake, show_switch},
      {"sim", "sim", &Status::sim, show_sim},
      {"do", "digital_outputs", &Status::digital_outputs, show_lines},
      {"di", "digital_inputs", &Status::digital_inputs, show_lines},
  };
  return kItems;
}

// Linear search in items() order that accepts either spelling, so "supply-voltage" and
// "supply_voltage_mv" find the same entry.
const ItemInfo* find_item(std::string_view name) {
  for (const ItemInfo& info : items()) {
    if (name == info.cli_name || name == info.json_key) return &info;
  }
  return nullptr;
}

bool no_answer(std::int32_t rc) {
  return rc == NORBECK_ERR_NOT_CONNECTED || rc == NORBECK_ERR_WRITE || rc == NORBECK_ERR_TIMEOUT;
}

// A failed reading gives null without calling the printer.
json item_json(const ItemInfo& info, const Item& item) {
  return item.ok() ? info.show(item.raw).json : json(nullptr);
}

// Every item's key is present in "values", null when it failed, and each failure also adds an
// entry to "errors" with the library code and result_message's text.
json to_json(const Status& status) {
  json values = json::object();
  json errors = json::array();
  for (const ItemInfo& info : items()) {
    const Item& item = status.*info.member;
    values[info.json_key] = item_json(info, item);
    if (!item.ok()) {
      errors.push_back(
          {{"item", info.json_key}, {"code", item.rc}, {"message", result_message(item.rc)}});
    }
  }
  values["library_version"] = status.library_version;
  values["bios_version"] = or_null(status.bios_version);
  return json{{"values", std::move(values)}, {"errors", std::move(errors)}};
}

std::string item_text(const ItemInfo& info, const Item& item) {
  return item.ok() ? info.show(item.raw).text : std::string();
}

// Each of the first limit bytes becomes one character (printable ASCII), two (backslash) or four
// (\xNN); e.g. "a\tb" gives a\x09b. With limit 0, a nonempty text gives only the "... (N bytes)"
// suffix.
std::string excerpt(std::string_view text, std::size_t limit) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  const std::size_t shown = std::min(text.size(), limit);
  out.reserve(shown + 16);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  if (text.size() > shown) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string result_message(std::int32_t rc) {
  switch (rc) {
    case NORBECK_SUCCESS: return "done";
    case NORBECK_REPLY_REJECTED:
      return "the MCU refused (result 0, or a reply of the wrong length)";
    case NORBECK_ERR_NOT_CONNECTED: return "not connected to the MCU";
    case NORBECK_ERR_WRITE: return "writing to the port failed (device or service gone)";
    case NORBECK_ERR_TIMEOUT: return "no answer from the MCU within 1000 ms";
    case NORBECK_ERR_THREAD: return "the library could not start its receiver thread";
    case NORBECK_ERR_RANGE: return "a value is out of range";
    case NORBECK_ERR_NULL_POINTER: return "the library was called with a null pointer";
    default: break;
  }
  // Codes not named above: 2..255 are taken as the MCU's own refusal result, anything else as a
  // bare library code.
  if (rc >= 2 && rc <= 255) return "the MCU refused (result " + std::to_string(rc) + ")";
  return "library result " + std::to_string(rc);
}

std::optional<bool> parse_bool(std::string_view text) {
  const std::string t = lower(text);
  if (t == "on" || t == "yes" || t == "true" || t == "1") return true;
  if (t == "off" || t == "no" || t == "false" || t == "0") return false;
  return std::nullopt;
}

// The first two fields end at a ':' and the third runs to the end of the text, so "7:5:9" gives
// {7, 5, 9}, while "12:30:15:00" fails because its third field "15:00" is longer than two
// characters.
std::optional<std::array<int, 3>> parse_hms(std::string_view text) {
  std::array<int, 3> v{};
  constexpr std::array<int, 3> kMax = {23, 59, 59};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find(':', pos) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view field = text.substr(pos, end - pos);
    if (field.empty() || field.size() > 2) return std::nullopt;
    const auto n = whole_number(field);
    if (!n || *n > kMax[i]) return std::nullopt;
    v[i] = *n;
    pos = end + 1;
  }
  return v;
}

// Zero-padded, e.g. 7, 5, 9 gives "07:05:09".
std::string format_hms(int hours, int minutes, int seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hours, minutes, seconds);
  return buf;
}

std::optional<int> parse_power_off_delay(std::string_view text) {
  return code_of_seconds(kPowerOffDelaySeconds, text);
}
std::optional<int> parse_power_on_delay(std::string_view text) {
  return code_of_seconds(kPowerOnDelaySeconds, text);
}
std::string allowed_power_off_delays() { return list_durations(kPowerOffDelaySeconds); }
std::string allowed_power_on_delays() { return list_durations(kPowerOnDelaySeconds); }
std::optional<int> power_off_delay_seconds(int code) { return at(kPowerOffDelaySeconds, code); }
std::optional<int> power_on_delay_seconds(int code) { return at(kPowerOnDelaySeconds, code); }

// Picks the largest whole unit: 3600 gives "1h", 300 gives "5min", 90 gives "90s" because it is
// not a whole number of minutes, and 0 gives "0s".
std::string format_duration(int seconds) {
  if (seconds >= 3600 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + "h";
  if (seconds >= 60 && seconds % 60 == 0) return std::to_string(seconds / 60) + "min";
  return std::to_string(seconds) + "s";
}

const char* os_control_name(int code) { return name_at(kOsControlNames, code); }
std::optional<int> parse_os_control(std::string_view text) {
  return parse_name(kOsControlNames, text);
}
std::string allowed_os_controls() { return list_names(kOsControlNames); }
const char* power_type_name(int code) { return name_at(kPowerTypeNames, code); }
const char* boot_mode_name(int code) { return name_at(kBootModeNames, code); }
std::optional<int> parse_boot_mode(std::string_view text) {
  return parse_name(kBootModeNames, text);
}
std::string allowed_boot_modes() { return list_names(kBootModeNames); }

std::optional<BatteryThresholds> battery_protection(int code) {
  return at(kBatteryThresholds, code);
}
std::optional<int> parse_battery_protection(std::string_view text) {
  const auto n = whole_number(text);
  if (n && *n < static_cast<int>(kBatteryThresholds.size())) return n;
  return std::nullopt;
}
// Each option with its thresholds, separated by ", ", e.g. the first is "0 (12 V: on 11500 mV, off
// 10500 mV; 24 V: on 23000 mV, off 21000 mV)".
std::string allowed_battery_protections() {
  std::string s;
  for (std::size_t i = 0; i < kBatteryThresholds.size(); ++i) {
    const BatteryThresholds& t = kBatteryThresholds[i];
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s%zu (12 V: on %d mV, off %d mV; 24 V: on %d mV, off %d mV)",
                  i == 0 ? "" : ", ", i, t.startup_12v_mv, t.shutdown_12v_mv, t.startup_24v_mv,
                  t.shutdown_24v_mv);
    s += buf;
  }
  return s;
}

std::optional<int> sim_card_number(int code) {
  if (code == 0 || code == 1) return code + 1;
  return std::nullopt;
}
std::optional<int> parse_sim(std::string_view text) {
  if (text == "1") return 0;
  if (text == "2") return 1;
  return std::nullopt;
}

}  // namespace norbeck::values
