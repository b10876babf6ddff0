/*
 * Turns a command's item and payload into a Plan, carries a Plan out through the library's
 * settings change, and shapes the outcome as JSON for the result topic. parse_command picks the
 * target and field from the item name. It reads single switches as words, or as a JSON string
 * holding one, and the group items as a JSON object or array. apply uses the target's key as both
 * the value item and the setting, writes each given field as raw 0 or 1 with read-back, and turns
 * the change's result into a message. outcome_json adds the time and excerpts of the item and
 * payload.
 */
#include "commands.h"

#include <chrono>

#include "Norbeck.h"
#include "event_payload.h"
#include "settings.h"
#include "values.h"

namespace norbeck_mqtt {
namespace {

using nlohmann::json;
namespace settings = norbeck::mcu_settings;
namespace values = norbeck::values;

const char* const kBoolWords = "on/off, yes/no, true/false or 1/0";

// Returns an empty string when the text is all blanks; for example " on\n" gives "on".
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A switch value: a word, or a JSON string holding one.
std::optional<bool> parse_switch(const std::string& payload) {
  std::string text = trim(payload);
  // A quoted payload such as "\"on\"" is parsed as JSON. Text that fails to parse, or is not a
  // string, is refused outright rather than tried as a plain word. Unquoted text goes straight to
  // values::parse_bool.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    const json j = json::parse(text, nullptr, false);
    if (!j.is_string()) return std::nullopt;
    text = j.get<std::string>();
  }
  return values::parse_bool(text);
}

std::string quoted(const std::string& payload) { return "'" + values::excerpt(payload) + "'"; }

// The key names both the value item and the setting that apply() changes.
const char* target_key(Target t) {
  switch (t) {
    case Target::kWifi: return "wifi";
    case Target::kLanWake: return "lan_wake";
    case Target::kWwan: return "wwan";
    case Target::kDigitalOutputs: return "digital_outputs";
  }
  return "";
}

std::optional<Plan> single_switch(Target target, std::size_t field, const std::string& payload,
                                  std::string& error) {
  const auto v = parse_switch(payload);
  if (!v) {
    error = quoted(payload) + " is not a switch value (" + kBoolWords + ")";
    return std::nullopt;
  }
  Plan plan;
  plan.target = target;
  plan.fields[field] = *v;
  return plan;
}

std::string describe_switches(Target t, const settings::Raw& v) {
  // Any raw code other than 1 reads as "off".
  auto on = [](std::int32_t x) { return x == 1 ? "on" : "off"; };
  switch (t) {
    case Target::kWifi:
    case Target::kLanWake: return on(v[0]);
    // For example, wwan written as {1, 0} gives "power on, wake off".
    case Target::kWwan: return std::string("power ") + on(v[0]) + ", wake " + on(v[1]);
    case Target::kDigitalOutputs:
      return std::string("lines ") + on(v[0]) + " " + on(v[1]) + " " + on(v[2]);
  }
  return "";
}

}  // namespace

bool Plan::needs_current() const {
  // Counts the fields the target uses: 2 for wwan, 3 for digital outputs, 1 otherwise. wwan/wake
  // alone fills only field 1, so this returns true and the present value must be read first.
  const std::size_t n = target == Target::kWwan ? 2 : target == Target::kDigitalOutputs ? 3 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (!fields[i]) return true;
  }
  return false;
}

const char* command_items() {
  return "wifi, lan_wake, wwan, wwan/power, wwan/wake, digital_outputs, digital_outputs/1, "
         "digital_outputs/2, digital_outputs/3";
}

std::optional<Plan> parse_command(const std::string& item, const std::string& payload,
                                  std::string& error) {
  if (item == "wifi") return single_switch(Target::kWifi, 0, payload, error);
  if (item == "lan_wake") return single_switch(Target::kLanWake, 0, payload, error);
  if (item == "wwan/power") return single_switch(Target::kWwan, 0, payload, error);
  if (item == "wwan/wake") return single_switch(Target::kWwan, 1, payload, error);
  // "digital_outputs/" is 16 characters, so a size of 17 leaves exactly one more character.
  // '1'..'3' maps to fields 0..2. "digital_outputs/10" fails the size test and ends as an unknown
  // command.
  if (item.rfind("digital_outputs/", 0) == 0 && item.size() == 17 && item[16] >= '1' &&
      item[16] <= '3') {
    return single_switch(Target::kDigitalOutputs, static_cast<std::size_t>(item[16] - '1'), payload,
                         error);
  }
  if (item == "wwan") {
    // Parsing without exceptions: invalid JSON yields a discarded value, which is not an object,
    // so it gets the same error. An empty object is refused so that a plan sets at least one
    // field.
    const json j = json::parse(payload, nullptr, false);
    if (!j.is_object() || j.empty()) {
      error = quoted(payload) +
              " is not a JSON object with \"power\" and/or \"wake\" (true or "
              "false)";
      return std::nullopt;
    }
    Plan plan;
    plan.target = Target::kWwan;
    for (const auto& [key, value] : j.items()) {
      // Any key other than power or wake refuses the whole command, even when the other keys are
      // good.
      const std::size_t field = key == "power" ? 0 : key == "wake" ? 1 : 2;
      if (field == 2) {
        error = "unknown field \"" + values::excerpt(key) + "\" (known: power, wake)";
        return std::nullopt;
      }
      if (!value.is_boolean()) {
        error = "\"" + key + "\" must be true or false";
        return std::nullopt;
      }
      plan.fields[field] = value.get<bool>();
    }
    return plan;
  }
  if (item == "digital_outputs") {
    const json j = json::parse(payload, nullptr, false);
    // All three lines must be given, so this plan never needs the present value.
    if (!j.is_array() || j.size() != 3) {
      error = quoted(payload) + " is not a JSON array of 3 booleans (line 1 first)";
      return std::nullopt;
    }
    Plan plan;
    plan.target = Target::kDigitalOutputs;
    for (std::size_t i = 0; i < 3; ++i) {
      if (!j[i].is_boolean()) {
        error = quoted(payload) + " is not a JSON array of 3 booleans (line 1 first)";
        return std::nullopt;
      }
      plan.fields[i] = j[i].get<bool>();
    }
    return plan;
  }
  error = "unknown command '" + values::excerpt(item) + "' (known: " + command_items() + ")";
  return std::nullopt;
}

Outcome apply(const Plan& plan) {
  Outcome out;
  const char* key = target_key(plan.target);
  const values::ItemInfo& info = *values::find_item(key);
  // The plan's fields are the setting's raw fields in order (0/1 each).
  settings::Update update;
  // Only the fields the plan gives are written here. For example, wwan/wake on sets raw[1] = 1 and
  // leaves raw[0] to the change.
  update.setting = settings::find_setting(key);
  for (std::size_t i = 0; i < plan.fields.size(); ++i) {
    if (plan.fields[i]) update.raw[i] = *plan.fields[i] ? 1 : 0;
  }
  settings::ChangeOptions options;
  // Read-back fills c.after, which every branch below the refusal check reads.
  options.read_back = true;
  options.every_field_valid = true;
  const settings::Change c = settings::change(update, options);
  if (!c.rc) {
    // Nothing sent: the present value could not be read or holds a code
    // other than 0 and 1 (a plan that gives every field reads nothing first).
    const values::Item now = c.before.value_or(values::Item{NORBECK_ERR_RANGE, {}});
    // Without a value read, the code reported is NORBECK_ERR_RANGE with an empty value.
    out.code = now.rc;
    out.message = now.ok() ? "the MCU reports codes other than 0 and 1; nothing changed"
                           : "cannot read the present value: " + values::result_message(now.rc) +
                                 "; nothing changed";
    out.value = values::item_json(info, now);
    return out;
  }
  // The checks run in order: the library refused the change, the read-back failed, the read-back
  // differs. Only when all pass is the outcome ok.
  out.code = *c.rc;
  out.value = values::item_json(info, *c.after);
  if (*c.rc != NORBECK_SUCCESS) {
    out.message = "not changed: " + values::result_message(*c.rc);
    return out;
  }
  if (!c.after->ok()) {
    out.message = "sent (" + describe_switches(plan.target, c.written) +
                  ") but cannot read it back: " + values::result_message(c.after->rc);
    return out;
  }
  if (!c.confirmed()) {
    out.message = "sent (" + describe_switches(plan.target, c.written) +
                  ") but the MCU reads back another value";
    return out;
  }
  out.ok = true;
  out.message = std::string(key) + " set: " + describe_switches(plan.target, c.written);
  return out;
}

json outcome_json(const std::string& item, const std::string& payload, const Outcome& o) {
  // "code" is null only for an Outcome whose code was never set. apply() sets it on every path.
  return {{"time", rfc3339(std::chrono::system_clock::now())},
          {"command", values::excerpt(item)},
          {"payload", values::excerpt(payload)},
          {"ok", o.ok},
          {"code", o.code ? json(*o.code) : json(nullptr)},
          {"message", o.message},
          {"value", o.value}};
}

}  // namespace norbeck_mqtt
