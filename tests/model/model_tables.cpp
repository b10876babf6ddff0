// Prints the model's tables as one JSON object, for the checks that compare
// them with the Python package and norbeckctl's JSON schema
// (python/tests/test_tables.py, tests/model/tables_in_schema.py).
#include <cstdio>
#include <nlohmann/json.hpp>

#include "values.h"

int main() {
  namespace v = norbeck::values;
  using nlohmann::json;
  json battery = json::array();
  for (const v::BatteryThresholds& t : v::kBatteryThresholds) {
    battery.push_back({t.startup_12v_mv, t.shutdown_12v_mv, t.startup_24v_mv, t.shutdown_24v_mv});
  }
  // The coded names as the functions give them, over every byte a reply
  // can carry (a table and its function cannot disagree unseen).
  json sim = json::object();
  json shutdown = json::object();
  json alarm = json::object();
  for (int code = 0; code <= 255; ++code) {
    const std::string key = std::to_string(code);
    if (const auto n = v::sim_card_number(code)) sim[key] = *n;
    if (const char* n = v::shutdown_reason(code)) shutdown[key] = n;
    if (const char* n = v::alarm_reason(code)) alarm[key] = n;
  }
  const json out = {
      {"power_off_delays_s", v::kPowerOffDelaySeconds},
      {"power_on_delays_s", v::kPowerOnDelaySeconds},
      {"battery_protection", battery},
      {"os_control", v::kOsControlNames},
      {"power_type", v::kPowerTypeNames},
      {"boot_mode", v::kBootModeNames},
      {"sim_card", sim},
      {"shutdown_reasons", shutdown},
      {"alarm_reasons", alarm},
  };
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}
