// Messages received from the broker: the commands on <base>/set/<item>
// (checked, then queued for the device thread, which carries them out one
// at a time) and Home Assistant's status (its "online" asks for the
// discovery configs and the state again).
#include <mosquitto.h>

#include "bridge.h"
#include "bridge_shared.h"
#include "values.h"

namespace norbeck_mqtt {

using namespace detail;
namespace values = norbeck::values;

void Bridge::on_message(const mosquitto_message* msg) {
  Incoming in;
  in.topic = msg->topic != nullptr ? msg->topic : "";
  if (msg->payload != nullptr && msg->payloadlen > 0) {
    in.payload.assign(static_cast<const char*>(msg->payload),
                      static_cast<std::size_t>(msg->payloadlen));
  }
  in.retain = msg->retain;
  // Handled once the client has left its callback (handle_incoming()).
  incoming_.push_back(std::move(in));
}

void Bridge::handle_incoming() {
  while (!incoming_.empty()) {
    const Incoming in = std::move(incoming_.front());
    incoming_.pop_front();
    handle_message(in.topic, in.payload, in.retain);
  }
}

void Bridge::handle_message(const std::string& topic, const std::string& payload, bool retain) {
  if (config_.discovery && topic == config_.discovery_prefix + "/status") {
    // Home Assistant (re)started: it reads the configs and the state again.
    // However many "online"s come, they make at most one more set.
    if (payload == "online") {
      discovery_due_ = true;
      state_due_ = true;
      publish_discovery_when_due();
    }
    return;
  }
  if (topic.rfind(topics_.command_base, 0) != 0) return;
  const std::string item = topic.substr(topics_.command_base.size());
  Outcome refused;
  if (retain && payload.empty()) {
    // The clearing of a retained command (the bridge's own, or anyone's):
    // no command.
    return;
  }
  if (retain) {
    // A retained command would be carried out again at every reconnect.
    refused.message =
        "refused: a retained command is ignored (publish commands without the "
        "retain flag); it is cleared from the broker";
    publish_result(item, payload, refused);
    // Cleared (an empty retained message), so that it does not come again;
    // only ever a topic below the bridge's own set/.
    if (publish(topic, "", 1, true)) {
      log_.notice("cleared the retained command on " + values::excerpt(topic));
    }
    return;
  }
  if (!config_.allow_control) {
    refused.message = "refused: control is off (AllowControl=no in the configuration)";
    publish_result(item, payload, refused);
    return;
  }
  if (payload.size() > kMaxCommandPayload) {
    refused.message =
        "refused: the payload is longer than " + std::to_string(kMaxCommandPayload) + " bytes";
    publish_result(item, payload, refused);
    return;
  }
  std::string error;
  const auto plan = parse_command(item, payload, error);
  if (!plan) {
    refused.message = "refused: " + error;
    publish_result(item, payload, refused);
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (commands_.size() < kCommandQueue) {
      commands_.push_back({item, payload, *plan});
      device_cv_.notify_all();
      log_.info("command " + values::excerpt(item) + " '" + values::excerpt(payload) +
                "' accepted");
      return;
    }
  }
  refused.message = "refused: busy (" + std::to_string(kCommandQueue) + " commands waiting)";
  publish_result(item, payload, refused);
}

}  // namespace norbeck_mqtt
