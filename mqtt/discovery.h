// Home Assistant MQTT discovery: one retained config message per entity
// under <discovery prefix>/<component>/<node id>/<object id>/config, all
// entities grouped under one device that names the MCU's and the library's
// versions.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norbeck_mqtt {

struct Topics {
  std::string base;          // <prefix>/<node id>
  std::string availability;  // base/availability: online, offline
  std::string state;         // base/state: the status, retained
  std::string event;         // base/event: shutdown and alarm events
  std::string command_base;  // base/set/ (followed by the item)
  std::string result;        // base/result: one answer per command
};
Topics make_topics(const std::string& prefix, const std::string& node_id);

// (The NOLINT: the implicit copy and move of a struct holding nlohmann::json
// are those of its members, and clang-tidy reports an escape from json's
// noexcept move that cannot happen.)
struct DiscoveryInput {  // NOLINT(bugprone-exception-escape)
  std::string discovery_prefix;
  std::string node_id;
  Topics topics;
  bool allow_control = false;
  nlohmann::json mcu_version;  // integer, or null when not read yet
  std::string library_version;
};

struct DiscoveryMessage {
  std::string topic;
  std::string payload;  // empty: removes an entity published earlier
};

// Every config message: the entities, and an empty payload for each
// switchable entity under the component it does not have now (a switch when
// control is off, a binary sensor when it is on), which removes what an
// earlier run with the other AllowControl published.
std::vector<DiscoveryMessage> discovery_messages(const DiscoveryInput& in);

}  // namespace norbeck_mqtt
