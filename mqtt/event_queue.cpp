/*
 * Event helpers and the bounded, mutex-guarded EventQueue. put() stamps a new event with the
 * current time and the next seq, while put_numbered() keeps the seq it is given; both assign a
 * rising order and drop the oldest entries past capacity, counting them in dropped(). A consumer
 * take()s from the front and put_back()s what it could not deliver, and since() copies the entries
 * newer than a given order without removing them.
 */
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
  // Codes above 255 get no reason. Smaller codes are looked up by kind, and any kind other than
  // shutdown is looked up as an alarm.
  if (code > 255) return nullptr;
  const int c = static_cast<int>(code);
  return kind == EventKind::kShutdown ? norbeck::values::shutdown_reason(c)
                                      : norbeck::values::alarm_reason(c);
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  const auto secs = duration_cast<seconds>(since_epoch);
  // Example: -1500 ms gives secs -1 (truncated toward zero) and ms -500, which the step below
  // corrects to t -2 and ms 500.
  auto ms = duration_cast<milliseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  if (ms < 0) {  // before 1970: the millisecond part counts forward
    ms += 1000;
    --t;
  }
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is seconds east of UTC, so -12600 prints as -03:30 and 3600 as +01:00.
  const long off = tm.tm_gmtoff;
  const long off_abs = off < 0 ? -off : off;
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03d%c%02ld:%02ld", date, static_cast<int>(ms),
                off < 0 ? '-' : '+', off_abs / 3600, (off_abs % 3600) / 60);
  return out;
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

std::string make_run_id() {
  // The kernel's random UUID; else one of random_device's bits (version 4).
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string id;
  // Only a 36-character line from the kernel is accepted; otherwise 16 random bytes are formatted
  // instead.
  if (std::getline(in, id) && id.size() == 36) return id;
  std::random_device random;
  std::uint8_t b[16];
  for (std::uint8_t& byte : b) byte = static_cast<std::uint8_t>(random() & 0xffU);
  // Sets the version nibble to 4 and the top variant bits to binary 10, as a random UUID requires.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0fU) | 0x40U);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3fU) | 0x80U);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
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
  // Past capacity the oldest entries go first, and each one is counted in dropped_.
  while (events_.size() > capacity_) {
    events_.pop_front();
    ++dropped_;
  }
  return e;
}

Event EventQueue::put_numbered(Event e) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The caller's seq is kept; only the order is assigned here.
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
  // Returned events go back in front of newer ones, so if the queue is over capacity they are the
  // first to be dropped.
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
    // Order, not seq, is compared, because order rises for both put() and put_numbered() entries.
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
  // One below the next seq that put() would give.
  return next_seq_ - 1;
}

}  // namespace norbeck_mqtt
