#include "event_queue.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>

#include "values.h"

namespace norbeck_mqtt {

const char* kind_name(EventKind kind) {
  return kind == EventKind::kShutdown ? "shutdown" : "alarm";
}

const char* event_reason(EventKind kind, std::uint32_t code) {
  if (code > 255) return nullptr;
  const int c = static_cast<int>(code);
  return kind == EventKind::kShutdown ? norbeck::values::shutdown_reason(c)
                                      : norbeck::values::alarm_reason(c);
}

nlohmann::json event_json(const Event& e, const std::string& run_id) {
  const char* reason = event_reason(e.kind, e.code);
  return {{"seq", e.seq},
          {"time", e.time_text.empty() ? rfc3339(e.time) : e.time_text},
          {"kind", kind_name(e.kind)},
          {"code", e.code},
          {"reason", reason != nullptr ? nlohmann::json(reason) : nlohmann::json(nullptr)},
          {"run_id", e.run_id.empty() ? run_id : e.run_id}};
}

Event EventQueue::put(EventKind kind, std::uint32_t code) {
  Event e;
  e.time = std::chrono::system_clock::now();
  e.kind = kind;
  e.code = code;
  const std::lock_guard<std::mutex> lock(mutex_);
  e.seq = next_seq_++;
  e.order = next_order_++;
  events_.push_back(e);
  while (events_.size() > capacity_) {
    events_.pop_front();
    ++dropped_;
  }
  return e;
}

Event EventQueue::put_numbered(Event e) {
  const std::lock_guard<std::mutex> lock(mutex_);
  e.order = next_order_++;
  events_.push_back(e);
  while (events_.size() > capacity_) {
    events_.pop_front();
    ++dropped_;
  }
  return e;
}

void EventQueue::put_back(const std::vector<Event>& events) {
  const std::lock_guard<std::mutex> lock(mutex_);
  events_.insert(events_.begin(), events.begin(), events.end());
  while (events_.size() > capacity_) {
    events_.pop_front();
    ++dropped_;
  }
}

bool EventQueue::take(Event& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (events_.empty()) return false;
  event = events_.front();
  events_.pop_front();
  return true;
}

std::vector<Event> EventQueue::since(std::uint64_t order) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Event> out;
  for (const Event& e : events_) {
    if (e.order > order) out.push_back(e);
  }
  return out;
}

std::size_t EventQueue::size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

std::uint64_t EventQueue::dropped() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

std::uint64_t EventQueue::last_seq() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return next_seq_ - 1;
}

}  // namespace norbeck_mqtt
