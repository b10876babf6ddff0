// The MCU's shutdown and alarm events as the bridge publishes them.  They
// wait in the model's bounded EventQueue (model/event_queue.h) between the
// library's callbacks or norbeckd's history and the MQTT thread; this is
// their payload on the event topic.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "event_queue.h"
#include "mcu_event.h"
#include "random_id.h"
#include "time_text.h"

namespace norbeck_mqtt {

using norbeck::model::EventKind;
using norbeck::model::EventQueue;
using norbeck::model::kind_name;
// An event in the queue: the library's, numbered by the queue (seq 1, 2, ...
// in each run of the bridge), or norbeckd's, with the history's seq, time
// text and id.
using Event = norbeck::model::QueuedEvent;

// The reason of an event's code; nullptr when the code is unknown.
inline const char* event_reason(EventKind kind, std::uint32_t code) {
  return norbeck::model::resolve(kind, code).reason;
}
// {"seq", "time", "kind", "code", "reason", "run_id"}.
nlohmann::json event_json(const Event& event, const std::string& run_id);
// A new random id (a UUID, 36 characters) for one run of the bridge: seq
// starts at 1 in each run, so a consumer tells runs apart by it.
inline std::string make_run_id() { return norbeck::model::random_uuid(); }
// RFC 3339 in local time with its offset and milliseconds,
// e.g. 2026-12-15T13:04:05.250+01:00.
inline std::string rfc3339(std::chrono::system_clock::time_point time) {
  return norbeck::model::rfc3339(time, norbeck::model::TimePrecision::kMilliseconds);
}

}  // namespace norbeck_mqtt
