// The MCU's shutdown and alarm events on their way to the broker.  The
// library's callbacks (each on a thread of its own) put them in; the MQTT
// thread takes them out in order.  The queue is bounded: when it is full the
// oldest event is dropped and counted.  put() holds a mutex only for the
// copy of one event and never waits for anything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "random_id.h"
#include "time_text.h"

namespace norbeck_mqtt {

enum class EventKind { kShutdown, kAlarm };

struct Event {
  // The number published: the queue's own (1, 2, ... in the order the events
  // reached it) for the library's events, the history's for norbeckd's.
  std::uint64_t seq = 0;
  // 1, 2, ... in the order the events reached the queue, whatever their seq.
  std::uint64_t order = 0;
  std::chrono::system_clock::time_point time;
  EventKind kind = EventKind::kShutdown;
  std::uint32_t code = 0;
  std::string time_text;  // the time as norbeckd's history has it; empty: `time`
  std::string run_id;     // the history's id for norbeckd's events; empty: the bridge's run
};

// "shutdown" or "alarm".
const char* kind_name(EventKind kind);
// The reason of an event's code; nullptr when the code is unknown.
const char* event_reason(EventKind kind, std::uint32_t code);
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

class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}

  // Called from any thread: stamps the event with the next sequence number
  // and the time, appends it, drops the oldest when full.  Returns the event.
  Event put(EventKind kind, std::uint32_t code);
  // Appends an event numbered elsewhere (norbeckd's history): its seq,
  // time_text and run_id are kept; it gets the next order.
  Event put_numbered(Event event);
  // Puts events taken earlier (not yet delivered) back at the front, in
  // their order; beyond the capacity the oldest are dropped and counted.
  void put_back(const std::vector<Event>& events);
  // Takes the oldest event; false when there is none.
  bool take(Event& event);
  // The events with an order above `order`, oldest first (copies; the
  // queue keeps them).
  std::vector<Event> since(std::uint64_t order) const;

  std::size_t size() const;
  std::uint64_t dropped() const;
  std::uint64_t last_seq() const;

 private:
  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<Event> events_;
  std::uint64_t next_seq_ = 1;  // the library's events' seq
  std::uint64_t next_order_ = 1;
  std::uint64_t dropped_ = 0;
};

}  // namespace norbeck_mqtt
