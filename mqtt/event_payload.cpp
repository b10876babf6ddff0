/*
 * Turns a queued event into the event topic's JSON object, keeping the event's own time text and
 * run id when set, else formatting its time and using the given run id.
 */
#include "event_payload.h"

namespace norbeck_mqtt {

nlohmann::json event_json(const Event& e, const std::string& run_id) {
  const char* reason = e.event.reason;
  return {{"seq", e.seq},
          {"time", e.time_text.empty() ? rfc3339(e.time) : e.time_text},
          {"kind", kind_name(e.event.kind)},
          {"code", e.event.code},
          {"reason", reason != nullptr ? nlohmann::json(reason) : nlohmann::json(nullptr)},
          {"run_id", e.run_id.empty() ? run_id : e.run_id}};
}

}  // namespace norbeck_mqtt
