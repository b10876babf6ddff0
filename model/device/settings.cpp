/*
 * Describes each MCU setting as a table row whose fields map onto a four-slot raw array, and moves
 * values between command-line text, settings-file JSON, raw codes and the library's control calls.
 * parse_set_arguments() and parse_json_value() fill an Update's optional slots. change() reads the
 * MCU only when some slot is empty, lets merge() fill those gaps from what it read, sends the
 * result through the row's write function and can read it back for Change::confirmed().
 * field_text(), field_json() and setting_json() turn read codes back into text and JSON. The only
 * state is the settings() table, built once and shared by every lookup.
 */
#include "settings.h"

#include <Norbeck.h>

#include <set>

#include "read_values.h"

namespace norbeck::mcu_settings {
namespace {

namespace v = norbeck::values;
using nlohmann::json;

// Each write_ function passes raw slots to one library control call; the slot indexes match the
// Field::raw values given for that setting in the settings() table.
std::int32_t write_os_control(const Raw& r) { return SetOSControl(r[0]); }
std::int32_t write_battery(const Raw& r) { return SetStartupShutdownOption(r[0]); }
// The query reads off code, on code, off switch, on switch; the control
// takes off code, off switch, on code, on switch.
std::int32_t write_delay(const Raw& r) { return SetDelayTimeOption(r[0], r[2], r[1], r[3]); }
// Slots 0, 1 and 2 come from the single kHms field at raw 0, whose code_valid ranges are 0-23 for
// slot 0 and 0-59 for the other two.
std::int32_t write_wake_alarm(const Raw& r) { return SetAlarmTimer(r[0], r[1], r[2]); }
std::int32_t write_rtc_wake(const Raw& r) { return SetRTCControl(r[0]); }
// Slot 0 is the power field and slot 1 the wake field of the wwan row.
std::int32_t write_wwan(const Raw& r) { return SetWWANControl(r[0], r[1]); }
std::int32_t write_wifi(const Raw& r) { return SetWiFiControl(r[0]); }
std::int32_t write_lan(const Raw& r) { return SetLANControl(r[0]); }
std::int32_t write_sim(const Raw& r) { return SetSIMCardSelect(r[0]); }
std::int32_t write_do(const Raw& r) { return SetMDOControl(r[0], r[1], r[2]); }
std::int32_t write_boot_mode(const Raw& r) { return SetBootMode(r[0]); }

// A setting's raw_count() is the sum of these widths, e.g. wake-alarm = 3 and delay = 1+1+1+1 = 4.
int width(FieldKind kind) { return kind == FieldKind::kHms ? 3 : 1; }

// The codes the control takes for a field (per raw index for kHms).
bool code_valid(FieldKind kind, int index, std::int32_t code) {
  // merge() and change() use this to decide whether a code read from the MCU may be written back
  // unchanged. For kHms the index is the offset within the field, so 24 fails in slot 0 while 30
  // fails there but passes in slots 1 and 2.
  switch (kind) {
    case FieldKind::kBool: return code == 0 || code == 1;
    case FieldKind::kOffDelay:
    case FieldKind::kOnDelay: return code >= 0 && code <= 7;
    case FieldKind::kHms: return code >= 0 && code <= (index == 0 ? 23 : 59);
    case FieldKind::kOsControl: return code == 0 || code == 1;
    case FieldKind::kBattery: return code >= 0 && code <= 3;
    case FieldKind::kSim: return code == 0 || code == 1;
    case FieldKind::kBootMode: return code >= 0 && code <= 2;
  }
  // Reached only for a value outside the enumerators, which then counts as a code that cannot be
  // written.
  return false;
}

// Text shown after "allowed:" in error messages; the kinds parsed by the values module also take
// their list from it.
std::string allowed(FieldKind kind) {
  switch (kind) {
    case FieldKind::kBool: return "on, off (also yes/no, true/false, 1/0)";
    case FieldKind::kOffDelay: return v::allowed_power_off_delays();
    case FieldKind::kOnDelay: return v::allowed_power_on_delays();
    case FieldKind::kHms: return "a time HH:MM:SS (00:00:00 to 23:59:59)";
    case FieldKind::kOsControl: return v::allowed_os_controls();
    case FieldKind::kBattery: return v::allowed_battery_protections();
    case FieldKind::kSim: return "1, 2";
    case FieldKind::kBootMode: return v::allowed_boot_modes();
  }
  // Reached only for a kind outside the enumerators.
  return {};
}

// A field's text into its raw codes; false when the text is not allowed.
bool parse_field_text(FieldKind kind, const std::string& text, std::int32_t* out) {
  // kBool and kHms are decoded here, kHms writing three entries of out, so out must hold at least
  // three codes; every other kind maps its text to one code in the second switch.
  switch (kind) {
    case FieldKind::kBool: {
      const auto b = v::parse_bool(text);
      if (!b) return false;
      out[0] = *b ? 1 : 0;
      return true;
    }
    case FieldKind::kHms: {
      const auto t = v::parse_hms(text);
      if (!t) return false;
      for (std::size_t i = 0; i < 3; ++i) out[i] = (*t)[i];
      return true;
    }
    default: break;
  }
  // Each values parser gives an empty optional for text it does not take, which ends as false.
  std::optional<int> code;
  switch (kind) {
    case FieldKind::kOffDelay: code = v::parse_power_off_delay(text); break;
    case FieldKind::kOnDelay: code = v::parse_power_on_delay(text); break;
    case FieldKind::kOsControl: code = v::parse_os_control(text); break;
    case FieldKind::kBattery: code = v::parse_battery_protection(text); break;
    case FieldKind::kSim: code = v::parse_sim(text); break;
    case FieldKind::kBootMode: code = v::parse_boot_mode(text); break;
    default: break;
  }
  if (!code) return false;
  out[0] = *code;
  return true;
}

// A settings-file value of a field: its typed JSON form, or the text the
// command line takes.
bool parse_field_json(FieldKind kind, const json& value, std::int32_t* out) {
  // A string goes through the command-line parser, so both "on" and true set a kBool field to 1.
  if (value.is_string()) return parse_field_text(kind, value.get<std::string>(), out);
  if (kind == FieldKind::kBool && value.is_boolean()) {
    out[0] = value.get<bool>() ? 1 : 0;
    return true;
  }
  // Unsigned numbers are taken only for kinds with a single numeric code; negative integers and
  // floats are not unsigned in nlohmann::json, so they fall through to false.
  if (value.is_number_unsigned() && kind != FieldKind::kBool && kind != FieldKind::kHms) {
    const auto n = value.get<std::uint64_t>();
    // The number is capped before it becomes text; 300 reaches the command-line parser as "300",
    // while 5000000 is refused outright.
    if (n > 1000000) return false;
    return parse_field_text(kind, std::to_string(n), out);
  }
  return false;
}

// A multi-field setting names the field too, e.g. "delay off"; a one-field setting has an empty
// cli_key and is named just "os-control".
std::string bad_value(const Setting& s, const Field& f, const std::string& given) {
  std::string name = s.cli_name;
  if (f.cli_key[0] != '\0') name += std::string(" ") + f.cli_key;
  return "invalid value '" + given + "' for " + name + "; allowed: " + allowed(f.kind);
}

// For a keyed setting this gives e.g. "power, wake"; its only caller uses it for settings with
// more than one field.
std::string field_names(const Setting& s) {
  std::string names;
  for (const Field& f : s.fields) {
    if (!names.empty()) names += ", ";
    names += f.cli_key;
  }
  return names;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the Setting and Field
// pointers from find_setting() and those kept in Update and Change stay valid.
const std::vector<Setting>& settings() {
  using K = FieldKind;
  using S = Setting::Shape;
  // Fields appear in settings-file order while their raw values follow the query's order: in
  // delay, off and on fill slots 0 and 1 and the two switches fill 2 and 3. boot-mode has no item,
  // so read() cannot fetch it, and in_config leaves it out of config dump and apply.
  static const std::vector<Setting> kSettings = {
      {"os-control",
       "os_control",
       "os-control",
       S::kValue,
       {{"", "", K::kOsControl, 0}},
       write_os_control,
       true},
      {"battery-protection",
       "battery_protection",
       "battery-protection",
       S::kValue,
       {{"", "", K::kBattery, 0}},
       write_battery,
       true},
      {"delay",
       "delay",
       "delay",
       S::kObject,
       {{"off", "power_off_s", K::kOffDelay, 0},
        {"off-enabled", "off_enabled", K::kBool, 2},
        {"on", "power_on_s", K::kOnDelay, 1},
        {"on-enabled", "on_enabled", K::kBool, 3}},
       write_delay,
       true},
      {"wake-alarm",
       "wake_alarm",
       "wake-alarm",
       S::kValue,
       {{"", "", K::kHms, 0}},
       write_wake_alarm,
       true},
      {"rtc-wake",
       "rtc_wake",
       "rtc-wake",
       S::kValue,
       {{"", "", K::kBool, 0}},
       write_rtc_wake,
       true},
      {"wwan",
       "wwan",
       "wwan",
       S::kObject,
       {{"power", "power", K::kBool, 0}, {"wake", "wake", K::kBool, 1}},
       write_wwan,
       true},
      {"wifi", "wifi", "wifi", S::kValue, {{"", "", K::kBool, 0}}, write_wifi, true},
      {"lan-wake", "lan_wake", "lan-wake", S::kValue, {{"", "", K::kBool, 0}}, write_lan, true},
      {"sim", "sim", "sim", S::kValue, {{"", "", K::kSim, 0}}, write_sim, true},
      {"do",
       "digital_outputs",
       "do",
       S::kArray,
       {{"1", "", K::kBool, 0}, {"2", "", K::kBool, 1}, {"3", "", K::kBool, 2}},
       write_do,
       true},
      {"boot-mode",
       "boot_mode",
       nullptr,
       S::kValue,
       {{"", "", K::kBootMode, 0}},
       write_boot_mode,
       false},
  };
  return kSettings;
}

// Either spelling matches, e.g. "battery-protection" or "battery_protection"; nullptr for any
// other name.
const Setting* find_setting(const std::string& name) {
  for (const Setting& s : settings()) {
    if (name == s.cli_name || name == s.json_key) return &s;
  }
  return nullptr;
}

// Only CLI names, in table order, boot-mode included.
std::string setting_names() {
  std::string names;
  for (const Setting& s : settings()) {
    if (!names.empty()) names += ", ";
    names += s.cli_name;
  }
  return names;
}

// e.g. delay gives 4, wake-alarm 3 (one kHms field) and do 3.
int raw_count(const Setting& setting) {
  int n = 0;
  for (const Field& f : setting.fields) n += width(f.kind);
  return n;
}

// Checks slots 0 to raw_count-1, which the table's fields fill without gaps from 0; wwan with only
// power given leaves slot 1 empty, so it is incomplete.
bool Update::complete() const {
  for (int i = 0; i < raw_count(*setting); ++i) {
    if (!raw[static_cast<std::size_t>(i)]) return false;
  }
  return true;
}

// update->setting is set before any check, so even a refused update names its setting. kValue
// takes exactly one positional value. The other shapes take KEY=VALUE pairs in either spelling,
// and any slot left out is filled later by merge(), e.g. `set wwan wake=off` leaves slot 0 empty.
std::optional<std::string> parse_set_arguments(const Setting& setting,
                                               const std::vector<std::string>& args,
                                               Update* update) {
  update->setting = &setting;
  if (setting.shape == Setting::Shape::kValue) {
    const Field& f = setting.fields[0];
    if (args.size() != 1) {
      return std::string("set ") + setting.cli_name +
             " takes one value; allowed: " + allowed(f.kind);
    }
    // Zeroed scratch space; only width(kind) of its codes are copied into the update.
    std::int32_t codes[3] = {};
    if (!parse_field_text(f.kind, args[0], codes)) return bad_value(setting, f, args[0]);
    for (int i = 0; i < width(f.kind); ++i) {
      update->raw[static_cast<std::size_t>(f.raw) + static_cast<std::size_t>(i)] = codes[i];
    }
    return std::nullopt;
  }
  // An empty argument list for a keyed setting is refused rather than making an update with no
  // slots.
  if (args.empty()) {
    return std::string("set ") + setting.cli_name +
           " takes KEY=VALUE arguments; keys: " + field_names(setting);
  }
  std::set<std::string> seen;
  for (const std::string& arg : args) {
    // Without '=', substr(0, npos) makes the whole argument the key; the test below still refuses
    // it because eq is npos.
    const std::size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    const Field* field = nullptr;
    for (const Field& f : setting.fields) {
      // The empty-json_key check stops a bare "=on" from matching the do lines, whose JSON keys
      // are empty.
      if (key == f.cli_key || (f.json_key[0] != '\0' && key == f.json_key)) field = &f;
    }
    if (eq == std::string::npos || field == nullptr) {
      return "'" + arg + "' is not KEY=VALUE for " + setting.cli_name +
             "; keys: " + field_names(setting);
    }
    // Repeats are tracked by CLI key, so giving the same field in both spellings also counts as
    // twice.
    if (!seen.insert(field->cli_key).second) {
      return std::string("key ") + field->cli_key + " given twice";
    }
    const std::string text = arg.substr(eq + 1);
    std::int32_t codes[3] = {};
    if (!parse_field_text(field->kind, text, codes)) return bad_value(setting, *field, text);
    // Every keyed field in the table is one slot wide, so only codes[0] is stored.
    update->raw[static_cast<std::size_t>(field->raw)] = codes[0];
  }
  return std::nullopt;
}

// A null whole value returns with every slot empty.
std::optional<std::string> parse_json_value(const Setting& setting, const json& value,
                                            Update* update) {
  update->setting = &setting;
  if (value.is_null()) return std::nullopt;
  const auto bad = [&](const std::string& why) {
    return std::string("settings file: ") + setting.json_key + ": " + why;
  };
  // A null field value is skipped the same way, e.g. {"power": null} for wwan leaves power empty.
  // Errors name the field by its JSON key, or, for an array element, by its CLI key "1" to "3".
  const auto take = [&](const Field& f, const json& v) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    std::int32_t codes[3] = {};
    if (!parse_field_json(f.kind, v, codes)) {
      std::string where = f.json_key;
      if (where.empty() && setting.shape == Setting::Shape::kArray) where = f.cli_key;
      return bad((where.empty() ? std::string() : where + ": ") + "invalid value " +
                 v::excerpt(v.dump()) + "; allowed: " + allowed(f.kind));
    }
    for (int i = 0; i < width(f.kind); ++i) {
      update->raw[static_cast<std::size_t>(f.raw) + static_cast<std::size_t>(i)] = codes[i];
    }
    return std::nullopt;
  };
  switch (setting.shape) {
    case Setting::Shape::kValue: return take(setting.fields[0], value);
    case Setting::Shape::kArray:
      // The array must list every line in field order: [true, false, true] sets slots 0, 1 and 2,
      // and a shorter array is refused rather than padded.
      if (!value.is_array() || value.size() != setting.fields.size()) {
        return bad("expected an array of " + std::to_string(setting.fields.size()) +
                   " booleans (line 1 first)");
      }
      for (std::size_t i = 0; i < setting.fields.size(); ++i) {
        if (auto f = take(setting.fields[i], value[i])) return f;
      }
      return std::nullopt;
    case Setting::Shape::kObject:
      // Only JSON spellings match here, unlike the command line; unknown keys are refused, while
      // missing keys leave their slots empty.
      if (!value.is_object()) return bad("expected an object");
      for (const auto& [key, v] : value.items()) {
        const Field* field = nullptr;
        for (const Field& f : setting.fields) {
          if (key == f.json_key) field = &f;
        }
        if (field == nullptr) return bad("unknown key '" + v::excerpt(key) + "'");
        if (auto f = take(*field, v)) return f;
      }
      return std::nullopt;
  }
  // Reached only for a shape outside the enumerators.
  return std::nullopt;
}

// Every slot of every field is visited: a given slot is copied from the update, and a kept one is
// copied from current only when code_valid() accepts it. So if the MCU holds 9 for the delay's off
// code and off is not given, the merge is refused. Slots at or beyond raw_count are left as they
// were in merged.
std::optional<std::string> merge(const Update& update, const Raw& current, Raw* merged) {
  const Setting& s = *update.setting;
  for (const Field& f : s.fields) {
    for (int i = 0; i < width(f.kind); ++i) {
      const auto idx = static_cast<std::size_t>(f.raw) + static_cast<std::size_t>(i);
      if (update.raw[idx]) {
        (*merged)[idx] = *update.raw[idx];
        continue;
      }
      // i is the offset within the field, as code_valid() needs for kHms: a current 30 is refused
      // in the hour slot (i = 0) but taken as minutes.
      if (!code_valid(f.kind, i, current[idx])) {
        std::string name = s.cli_name;
        if (f.cli_key[0] != '\0') name += std::string(" ") + f.cli_key;
        return "the MCU holds code " + std::to_string(current[idx]) + " for " + name +
               ", which cannot be written back; give " +
               (f.cli_key[0] != '\0' ? std::string(f.cli_key) + "=" : "") + "VALUE too (" +
               allowed(f.kind) + ")";
      }
      (*merged)[idx] = current[idx];
    }
  }
  return std::nullopt;
}

// Codes that have no name or duration become "code N" instead of failing, e.g. a kBool code of 2
// shows as "code 2". kBattery prints the number itself when the values module knows it, and kHms
// formats its three slots without a range check.
std::string field_text(const Field& f, const Raw& raw) {
  const std::int32_t c = raw[static_cast<std::size_t>(f.raw)];
  std::string unknown = "code " + std::to_string(c);
  switch (f.kind) {
    case FieldKind::kBool: return c == 0 ? "off" : c == 1 ? "on" : unknown;
    case FieldKind::kOffDelay: {
      const auto s = v::power_off_delay_seconds(c);
      return s ? v::format_duration(*s) : unknown;
    }
    case FieldKind::kOnDelay: {
      const auto s = v::power_on_delay_seconds(c);
      return s ? v::format_duration(*s) : unknown;
    }
    case FieldKind::kHms:
      return v::format_hms(raw[static_cast<std::size_t>(f.raw)],
                           raw[static_cast<std::size_t>(f.raw) + 1],
                           raw[static_cast<std::size_t>(f.raw) + 2]);
    case FieldKind::kOsControl: {
      const char* n = v::os_control_name(c);
      return n != nullptr ? n : unknown;
    }
    case FieldKind::kBattery: return v::battery_protection(c) ? std::to_string(c) : unknown;
    case FieldKind::kSim: {
      const auto n = v::sim_card_number(c);
      return n ? std::to_string(*n) : unknown;
    }
    case FieldKind::kBootMode: {
      const char* n = v::boot_mode_name(c);
      return n != nullptr ? n : unknown;
    }
  }
  return unknown;
}

// Decodes like field_text() but gives null for unknown codes; kHms becomes its text, a string that
// parse_field_json() sends to the command-line parser.
json field_json(const Field& f, const Raw& raw) {
  const std::int32_t c = raw[static_cast<std::size_t>(f.raw)];
  // Turns an optional lookup into its value, or null when empty.
  const auto opt = [](const auto& o) { return o ? json(*o) : json(nullptr); };
  switch (f.kind) {
    case FieldKind::kBool: return c == 0 ? json(false) : c == 1 ? json(true) : json(nullptr);
    case FieldKind::kOffDelay: return opt(v::power_off_delay_seconds(c));
    case FieldKind::kOnDelay: return opt(v::power_on_delay_seconds(c));
    case FieldKind::kHms: return field_text(f, raw);
    case FieldKind::kOsControl: {
      const char* n = v::os_control_name(c);
      return n != nullptr ? json(n) : json(nullptr);
    }
    case FieldKind::kBattery: return v::battery_protection(c) ? json(c) : json(nullptr);
    case FieldKind::kSim: return opt(v::sim_card_number(c));
    case FieldKind::kBootMode: {
      const char* n = v::boot_mode_name(c);
      return n != nullptr ? json(n) : json(nullptr);
    }
  }
  return nullptr;
}

// kObject is keyed by json_key and kArray follows field order, the forms parse_json_value() reads.
json setting_json(const Setting& setting, const Raw& raw) {
  switch (setting.shape) {
    case Setting::Shape::kValue: return field_json(setting.fields[0], raw);
    case Setting::Shape::kArray: {
      json a = json::array();
      for (const Field& f : setting.fields) a.push_back(field_json(f, raw));
      return a;
    }
    case Setting::Shape::kObject: {
      json o = json::object();
      for (const Field& f : setting.fields) o[f.json_key] = field_json(f, raw);
      return o;
    }
  }
  return nullptr;
}

// Raw has four slots, as many as delay, the widest setting, writes.
Raw raw_of(const values::Item& item) {
  return Raw{item.raw[0], item.raw[1], item.raw[2], item.raw[3]};
}

// A setting with no item, or an item find_item() does not return, yields NORBECK_ERR_RANGE without
// any query.
values::Item read(const Setting& setting) {
  const values::ItemInfo* info = setting.item != nullptr ? v::find_item(setting.item) : nullptr;
  if (info == nullptr) return values::Item{NORBECK_ERR_RANGE, {}};
  return v::read(*info);
}

// False when nothing was sent, no read-back was taken or it failed. rc only has to be present, not
// any given value, and only the raw_count slots the setting writes are compared.
bool Change::confirmed() const {
  if (!rc || !after || !after->ok()) return false;
  const Raw back = raw_of(*after);
  const auto count = static_cast<std::size_t>(raw_count(*setting));
  for (std::size_t i = 0; i < count; ++i) {
    if (back[i] != written[i]) return false;
  }
  return true;
}

// Order: read only when some slot is empty, check, merge, write, then read back if asked. If the
// first read fails, the result has before set but neither refused nor rc, which is how callers
// tell that case apart. For a complete update, current stays all zeros, and merge() never uses it
// because every slot is given.
Change change(const Update& update, const ChangeOptions& options) {
  const Setting& s = *update.setting;
  Change c;
  c.setting = &s;
  Raw current{};
  if (!update.complete()) {
    c.before = read(s);
    if (!c.before->ok()) return c;
    current = raw_of(*c.before);
    // Checks every slot, given ones too, and names only the setting in the message, unlike
    // merge().
    if (options.every_field_valid) {
      for (const Field& f : s.fields) {
        for (int i = 0; i < width(f.kind); ++i) {
          const auto idx = static_cast<std::size_t>(f.raw) + static_cast<std::size_t>(i);
          if (!code_valid(f.kind, i, current[idx])) {
            c.refused = "the MCU holds code " + std::to_string(current[idx]) + " for " +
                        s.cli_name + ", which cannot be written back";
            return c;
          }
        }
      }
    }
  }
  // merge() fills c.written in place; when it refuses, rc stays empty and nothing is sent.
  if (auto problem = merge(update, current, &c.written)) {
    c.refused = std::move(problem);
    return c;
  }
  c.rc = s.write(c.written);
  // The read-back happens whatever rc holds, so after also shows the MCU's state following a
  // failed write.
  if (options.read_back) c.after = read(s);
  return c;
}

}  // namespace norbeck::mcu_settings
