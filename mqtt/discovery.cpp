/*
 * Builds the MQTT topic names of one node and the Home Assistant discovery messages that describe
 * its entities. make_topics derives every topic from prefix/node_id, and discovery_messages puts
 * those topics into each entity's config, whose value templates read the JSON state message.
 * Entities that show MCU values need both the bridge's availability topic and the state's "mcu"
 * field. A switchable item becomes a switch only when control is allowed; an empty-payload message
 * then goes to the other component's config topic, so an entity published there under the other
 * setting is removed.
 */
#include "discovery.h"

namespace norbeck_mqtt {
namespace {

using nlohmann::json;

// Templates over the state message {"values": {...}, "errors": [...]}.
// value_json['values'] and not value_json.values: the dot form would find
// the dictionary's values() method.  A value that was not read renders as
// None, which Home Assistant shows as unknown.
std::string item(const std::string& key) {
  // Emits only a set statement binding x to values[key]; each helper below appends the expression
  // that turns x into output.
  return "{% set x = value_json['values']['" + key + "'] %}";
}
// Needs a variable v set just before it: none renders 'None' (unknown in Home Assistant), a true
// value 'ON', anything else 'OFF'.
const char* const kOnOff = "{{ 'None' if v is none else ('ON' if v else 'OFF') }}";

// For items stored as objects with a 'value' field, e.g. {"value": true} renders ON; a non-object
// such as null renders None.
std::string coded_switch(const std::string& key) {
  return item(key) + "{% set v = x['value'] if x is mapping else none %}" + kOnOff;
}
// Like coded_switch but reads a named field, e.g. field "power" of the wwan object.
std::string field_switch(const std::string& key, const std::string& field) {
  return item(key) + "{% set v = x['" + field + "'] if x is mapping else none %}" + kOnOff;
}
std::string line_switch(const std::string& key, int index) {
  return item(key) + "{% set v = x[" + std::to_string(index) + "] if x is not none else none %}" +
         kOnOff;
}
// Renders the object's 'value' field as text rather than ON/OFF.
std::string coded_text(const std::string& key) {
  return item(key) +
         "{% set v = x['value'] if x is mapping else none %}{{ 'None' if v is none else v }}";
}

// component and object_id become path segments of the config topic; config is dumped as its
// payload.
struct Entity {
  std::string component;  // sensor, binary_sensor, switch, event
  std::string object_id;
  json config;
};

// A value that can be switched: a switch with control, a binary sensor
// without.  `command` is the item after set/.
struct Switchable {
  const char* object_id;
  const char* name;
  std::string value_template;
  const char* command;
  const char* icon;
};

}  // namespace

// E.g. prefix "norbeck" and node "van1" give "norbeck/van1/state"; command_base ends in '/', so
// command "wwan/power" yields "norbeck/van1/set/wwan/power".
Topics make_topics(const std::string& prefix, const std::string& node_id) {
  Topics t;
  t.base = prefix + "/" + node_id;
  t.availability = t.base + "/availability";
  t.state = t.base + "/state";
  t.event = t.base + "/event";
  t.command_base = t.base + "/set/";
  t.result = t.base + "/result";
  return t;
}

std::vector<DiscoveryMessage> discovery_messages(const DiscoveryInput& in) {
  // Only a numeric mcu_version is printed; null or any other JSON type gives "unknown".
  const std::string mcu =
      in.mcu_version.is_number() ? std::to_string(in.mcu_version.get<int>()) : "unknown";
  // Every entity carries this block, which groups them under one device whose identifier follows
  // from the node id alone.
  const json device = {{"identifiers", json::array({"norbeck_" + in.node_id})},
                       {"name", in.node_id},
                       {"manufacturer", "Norbeck"},
                       {"model", "Power-management MCU"},
                       {"sw_version", "MCU " + mcu + ", library " + in.library_version}};
  auto base = [&](const std::string& object_id, const std::string& name) {
    return json{{"name", name},
                {"unique_id", "norbeck_" + in.node_id + "_" + object_id},
                {"availability_topic", in.topics.availability},
                {"payload_available", "online"},
                {"payload_not_available", "offline"},
                {"device", device}};
  };
  // An entity that shows a value read from the MCU: unavailable also while
  // the MCU cannot be read (the line down, the MCU silent, reads failing),
  // as the state message's "mcu" says.
  auto mcu_entity = [&](const std::string& object_id, const std::string& name) {
    // The single availability topic is replaced by a list of two; with availability_mode "all" the
    // entity is available only while the bridge is online and the latest state says mcu ==
    // 'answering'.
    json c = base(object_id, name);
    c.erase("availability_topic");
    c.erase("payload_available");
    c.erase("payload_not_available");
    c["availability"] = json::array(
        {{{"topic", in.topics.availability},
          {"payload_available", "online"},
          {"payload_not_available", "offline"}},
         {{"topic", in.topics.state},
          {"value_template", "{{ 'online' if value_json.mcu == 'answering' else 'offline' }}"}}});
    c["availability_mode"] = "all";
    return c;
  };
  std::vector<Entity> entities;

  json voltage = mcu_entity("supply_voltage", "Supply voltage");
  voltage["state_topic"] = in.topics.state;
  voltage["device_class"] = "voltage";
  voltage["unit_of_measurement"] = "V";
  voltage["state_class"] = "measurement";
  voltage["suggested_display_precision"] = 2;
  // Millivolts to volts, e.g. 12345 gives 12.345; a non-number value gives None.
  voltage["value_template"] =
      "{% set v = value_json['values']['supply_voltage_mv'] %}"
      "{{ (v / 1000) | round(3) if v is number else 'None' }}";
  entities.push_back({"sensor", "supply_voltage", voltage});

  json ignition = mcu_entity("ignition", "Ignition");
  ignition["state_topic"] = in.topics.state;
  ignition["device_class"] = "power";
  ignition["value_template"] = coded_switch("ignition");
  entities.push_back({"binary_sensor", "ignition", ignition});

  json power_type = mcu_entity("power_type", "Power type");
  power_type["state_topic"] = in.topics.state;
  power_type["value_template"] = coded_text("power_type");
  power_type["entity_category"] = "diagnostic";
  entities.push_back({"sensor", "power_type", power_type});

  json sim = mcu_entity("sim", "SIM card");
  sim["state_topic"] = in.topics.state;
  sim["value_template"] = coded_text("sim");
  sim["icon"] = "mdi:sim";
  entities.push_back({"sensor", "sim", sim});

  for (int line = 1; line <= 3; ++line) {
    const std::string id = "digital_input_" + std::to_string(line);
    json di = mcu_entity(id, "Digital input " + std::to_string(line));
    di["state_topic"] = in.topics.state;
    di["value_template"] = line_switch("digital_inputs", line - 1);
    entities.push_back({"binary_sensor", id, di});
  }

  const Switchable switchables[] = {
      {"wifi", "Wi-Fi", coded_switch("wifi"), "wifi", "mdi:wifi"},
      {"lan_wake", "LAN wake-up", coded_switch("lan_wake"), "lan_wake", "mdi:lan"},
      {"wwan_power", "WWAN power", field_switch("wwan", "power"), "wwan/power",
       "mdi:signal-cellular-3"},
      {"wwan_wake", "WWAN wake-up", field_switch("wwan", "wake"), "wwan/wake",
       "mdi:signal-cellular-outline"},
      {"digital_output_1", "Digital output 1", line_switch("digital_outputs", 0),
       "digital_outputs/1", "mdi:electric-switch"},
      {"digital_output_2", "Digital output 2", line_switch("digital_outputs", 1),
       "digital_outputs/2", "mdi:electric-switch"},
      {"digital_output_3", "Digital output 3", line_switch("digital_outputs", 2),
       "digital_outputs/3", "mdi:electric-switch"},
  };
  std::vector<DiscoveryMessage> removals;
  for (const Switchable& s : switchables) {
    json c = mcu_entity(s.object_id, s.name);
    c["state_topic"] = in.topics.state;
    c["value_template"] = s.value_template;
    c["icon"] = s.icon;
    // The component this run does not publish for the item; its config topic gets the removal
    // below.
    const char* other = in.allow_control ? "binary_sensor" : "switch";
    if (in.allow_control) {
      c["command_topic"] = in.topics.command_base + s.command;
      c["payload_on"] = "ON";
      c["payload_off"] = "OFF";
      // QoS 1 on the command topic for switch commands.
      c["qos"] = 1;
      entities.push_back({"switch", s.object_id, c});
    } else {
      entities.push_back({"binary_sensor", s.object_id, c});
    }
    removals.push_back(
        {in.discovery_prefix + "/" + other + "/" + in.node_id + "/" + s.object_id + "/config", ""});
  }

  // What norbeckd knows (null, so unknown, when the bridge reads the MCU
  // itself): the line and the MCU, a pending shutdown, the last event.
  json link = base("mcu_link", "MCU link");
  link["state_topic"] = in.topics.state;
  link["entity_category"] = "diagnostic";
  link["icon"] = "mdi:serial-port";
  // The first matching check wins: link up with a pending shutdown shows shutdown-pending even
  // when mcu is 'silent'.
  link["value_template"] =
      "{% set s = value_json.shutdown if value_json.shutdown is mapping else {} %}"
      "{% if value_json.link != 'up' %}no-line"
      "{% elif s.state == 'committed' %}committed"
      "{% elif s.state == 'pending' %}shutdown-pending"
      "{% elif value_json.mcu == 'silent' %}mcu-silent"
      "{% else %}online{% endif %}";
  entities.push_back({"sensor", "mcu_link", link});

  json pending = base("shutdown_pending", "Shutdown pending");
  pending["state_topic"] = in.topics.state;
  pending["icon"] = "mdi:power";
  // A null shutdown, as the direct reading publishes, renders None; only 'pending' or 'committed'
  // renders ON.
  pending["value_template"] =
      "{% set s = value_json.shutdown %}"
      "{{ 'None' if s is not mapping else ('ON' if s.state in ['pending', 'committed'] else "
      "'OFF') }}";
  entities.push_back({"binary_sensor", "shutdown_pending", pending});

  json deadline = base("shutdown_deadline", "Shutdown deadline");
  deadline["state_topic"] = in.topics.state;
  deadline["device_class"] = "timestamp";
  // A mapping without a deadline, or with an empty one, also renders None.
  deadline["value_template"] =
      "{% set s = value_json.shutdown %}"
      "{{ s.deadline if s is mapping and s.deadline else 'None' }}";
  entities.push_back({"sensor", "shutdown_deadline", deadline});

  json last = base("last_event", "Last event");
  last["state_topic"] = in.topics.state;
  last["icon"] = "mdi:history";
  // The event's kind is the state; the whole event object becomes the entity's attributes, '{}'
  // when there is none.
  last["value_template"] =
      "{% set e = value_json.last_event %}{{ e.kind if e is mapping else 'None' }}";
  last["json_attributes_topic"] = in.topics.state;
  last["json_attributes_template"] =
      "{{ value_json.last_event | tojson if value_json.last_event is mapping else '{}' }}";
  entities.push_back({"sensor", "last_event", last});

  json event = base("event", "MCU event");
  event["state_topic"] = in.topics.event;
  event["event_types"] = json::array({"shutdown", "alarm"});
  event["qos"] = 1;
  // Maps the event message's kind to Home Assistant's event_type; the other fields are passed
  // along with it.
  event["value_template"] =
      "{{ {'event_type': value_json.kind, 'code': value_json.code, 'reason': value_json.reason, "
      "'seq': value_json.seq, 'time': value_json.time} | to_json }}";
  entities.push_back({"event", "event", event});

  std::vector<DiscoveryMessage> out;
  // One config message per entity plus one removal per switchable item.
  out.reserve(entities.size() + removals.size());
  for (const Entity& e : entities) {
    out.push_back(
        {in.discovery_prefix + "/" + e.component + "/" + in.node_id + "/" + e.object_id + "/config",
         e.config.dump()});
  }
  // Removals come after all entity configs.
  out.insert(out.end(), removals.begin(), removals.end());
  return out;
}

}  // namespace norbeck_mqtt
