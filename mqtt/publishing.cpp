// What the bridge publishes besides the events: the state (on a change,
// and at least every IntervalSec), the Home Assistant discovery configs
// and the results of the commands.
#include <mosquitto.h>

#include "bridge.h"
#include "bridge_shared.h"
#include "values.h"

namespace norbeck_mqtt {

using namespace detail;
using nlohmann::json;
namespace values = norbeck::values;

void Bridge::publish_result(const std::string& item, const std::string& payload, const Outcome& o) {
  // A command's item and payload come from anyone who may publish on the
  // broker: only an excerpt of each is logged and echoed.
  const std::string text =
      "command " + values::excerpt(item) + " '" + values::excerpt(payload) + "': " + o.message;
  if (o.ok) {
    log_.notice(text);
  } else {
    log_.warning(text);
  }
  if (connected_ && unacked_.size() >= kMaxUnacked) {
    if (results_dropped_++ == 0) {
      log_.warning("the broker has not acknowledged " + std::to_string(unacked_.size()) +
                   " publications: command results are not published until it catches up");
    }
  } else if (connected_) {
    publish(topics_.result, dump(outcome_json(item, payload, o)), 1, false);
  } else {
    log_.warning("the result of command " + values::excerpt(item) +
                 " is not published: no broker connection");
  }
}

void Bridge::publish_discovery() {
  if (!config_.discovery || !connected_) return;
  DiscoveryInput in;
  in.discovery_prefix = config_.discovery_prefix;
  in.node_id = config_.node_id;
  in.topics = topics_;
  in.allow_control = config_.allow_control;
  in.mcu_version = state_.is_object() ? state_["values"]["mcu_version"] : json(nullptr);
  in.library_version = library_version_;
  discovery_unacked_.clear();
  for (const DiscoveryMessage& m : discovery_messages(in)) {
    int mid = -1;
    if (publish(m.topic, m.payload, 1, true, &mid)) discovery_unacked_.insert(mid);
  }
  discovery_mcu_version_ = in.mcu_version;
  discovery_published_ = true;
  discovery_published_at_ = Clock::now();
  discovery_due_ = false;
}

void Bridge::publish_discovery_when_due() {
  if (!discovery_due_ || !connected_) return;
  // Again once the broker has acknowledged (on_publish()).
  if (!discovery_unacked_.empty() || unacked_.size() >= kMaxUnacked) return;
  if (Clock::now() - discovery_published_at_ < kDiscoveryInterval) {
    arm_discovery_timer();
    return;
  }
  publish_discovery();
  if (state_due_) {
    state_due_ = false;
    publish_state(true);
  }
}

void Bridge::arm_discovery_timer() {
  if (discovery_timer_ != 0) return;
  discovery_timer_ = loop_.at(discovery_published_at_ + kDiscoveryInterval, [this] {
    discovery_timer_ = 0;
    publish_discovery_when_due();
  });
}

void Bridge::publish_state(bool force) {
  if (!connected_ || !state_.is_object()) return;
  // Published once the broker has caught up: the newest state then.
  if (unacked_.size() >= kMaxUnacked) return;
  json compared = state_;
  compared.erase("time");
  if (!compared.contains("last_event")) compared["last_event"] = last_event_;
  const auto now = Clock::now();
  if (!force && compared == published_state_ &&
      now - state_published_at_ < std::chrono::seconds(config_.interval_s)) {
    return;
  }
  json message = state_;
  if (!message.contains("last_event")) message["last_event"] = last_event_;
  message["events_dropped"] = event_sink().queue.dropped();
  message["run_id"] = run_id_;
  publish(topics_.state, dump(message), 1, true);
  published_state_ = compared;
  state_published_at_ = now;
  // The same state again after IntervalSec, unless a new one goes first.
  loop_.cancel(state_timer_);
  state_timer_ = loop_.at(now + std::chrono::seconds(config_.interval_s), [this] {
    state_timer_ = 0;
    publish_state(false);
  });
}

void Bridge::take_device_output() {
  std::optional<json> state;
  std::deque<Result> results;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    state.swap(new_state_);
    results.swap(results_);
  }
  for (const Result& r : results) publish_result(r.item, r.payload, r.outcome);
  if (state) {
    state_ = std::move(*state);
    if (connected_ && config_.discovery && !discovery_published_ &&
        state_["values"]["mcu_version"].is_number()) {
      publish_discovery();
    } else if (connected_ && discovery_published_ && state_["values"]["mcu_version"].is_number() &&
               state_["values"]["mcu_version"] != discovery_mcu_version_) {
      discovery_due_ = true;
      publish_discovery_when_due();
    }
  }
  publish_state(false);
}

}  // namespace norbeck_mqtt
