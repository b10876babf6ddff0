// The MCU's settings as rows: norbeckctl's `set NAME VALUE...` and the
// settings file of `config dump` / `config apply`, and the bridge's commands.
//
// Each setting is written by one control call from the fields its query
// reads (the query's out-parameter order, "raw").  A partial update (some
// fields given) is merged with what the query reads first, so the fields
// not given keep their values.  The parsers and merge() return the problem
// of a value that cannot be written (norbeckctl exits with its usage code).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "values.h"

namespace norbeck::mcu_settings {

using Raw = std::array<std::int32_t, 4>;

enum class FieldKind { kBool, kOffDelay, kOnDelay, kHms, kOsControl, kBattery, kSim, kBootMode };

struct Field {
  const char* cli_key;   // key=value on the command line ("" for a one-field setting)
  const char* json_key;  // key in the settings file ("" for a one-field setting)
  FieldKind kind;
  int raw;  // first raw index it fills (kHms fills three)
};

struct Setting {
  enum class Shape { kValue, kObject, kArray };  // its form in the settings file
  const char* cli_name;
  const char* json_key;
  const char* item;  // the values item that reads it; nullptr when it cannot be read
  Shape shape;
  std::vector<Field> fields;
  std::int32_t (*write)(const Raw& raw);
  bool in_config;  // part of config dump / apply
};

const std::vector<Setting>& settings();
const Setting* find_setting(const std::string& name);  // CLI name or JSON key
std::string setting_names();                           // "os-control, battery-protection, ..."

// Fields given for one setting.
struct Update {
  const Setting* setting = nullptr;
  std::array<std::optional<std::int32_t>, 4> raw;
  bool complete() const;  // every raw the setting writes is given
};

// `set NAME VALUE...` arguments into an update; otherwise the problem,
// naming the allowed values.
std::optional<std::string> parse_set_arguments(const Setting& setting,
                                               const std::vector<std::string>& args,
                                               Update* update);
// A settings-file value of one setting (null: leave it).
std::optional<std::string> parse_json_value(const Setting& setting, const nlohmann::json& value,
                                            Update* update);

// Raw after the update is applied to `current`; the problem when a kept
// field holds a code the control cannot take back.
std::optional<std::string> merge(const Update& update, const Raw& current, Raw* merged);

// The number of raw fields a setting writes.
int raw_count(const Setting& setting);

// A setting's value in the settings file (null fields for unknown codes).
nlohmann::json setting_json(const Setting& setting, const Raw& raw);
// One field as text (on/off, 5min, 06:30:00, names; "code N" when unknown)
// and as JSON.
std::string field_text(const Field& field, const Raw& raw);
nlohmann::json field_json(const Field& field, const Raw& raw);

// ---- Through the library (a connection is needed) ---------------------------

// The raw fields of a read item.
Raw raw_of(const values::Item& item);
// What the MCU holds for a setting, read by its item's query
// (NORBECK_ERR_RANGE for a setting that cannot be read).
values::Item read(const Setting& setting);

// One change of a setting: what the MCU holds is read first when the update
// keeps a field, the update is merged with it, written by the setting's
// control and, when asked, read back (also after a failed write).
struct ChangeOptions {
  bool read_back = false;
  // Refuse when the MCU holds a code the control cannot take in any field
  // the setting writes, not only in those the update keeps.
  bool every_field_valid = false;
};
struct Change {
  const Setting* setting = nullptr;
  std::optional<values::Item> before;  // read first; nullopt when the update gives every field
  std::optional<std::string> refused;  // why nothing was written although `before` was read
  Raw written{};                       // the fields sent
  std::optional<std::int32_t> rc;      // the control's return code; nullopt when nothing was sent
  std::optional<values::Item> after;   // read back after sending
  // Whether the read back holds every field as written.
  bool confirmed() const;
};
Change change(const Update& update, const ChangeOptions& options = {});

}  // namespace norbeck::mcu_settings
