// The MCU's events on their way to the broker: from the library's callbacks
// (or norbeckd's history) into the bounded queue, logged as they come, and
// published in order at QoS 1 with at most kInflightWindow unacknowledged.
#include <mosquitto.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "bridge.h"
#include "bridge_shared.h"

namespace norbeck_mqtt {
namespace detail {

EventSink& event_sink(std::size_t capacity) {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): never freed, see EventSink
  static EventSink* const sink = new EventSink(capacity);
  return *sink;
}

namespace {
void on_library_event(EventKind kind, std::uint32_t code) {
  EventSink& sink = event_sink();
  if (!sink.library_events.load(std::memory_order_acquire)) return;
  // The queue's descriptors wake the MQTT thread.
  sink.queue.put(kind, code);
}
}  // namespace

void on_shutdown_event(std::uint32_t code) { on_library_event(EventKind::kShutdown, code); }
void on_alarm_event(std::uint32_t code) { on_library_event(EventKind::kAlarm, code); }

void wake(int fd) {
  const std::uint64_t one = 1;
  // An eventfd only fails at a counter near its limit, a wake-up already.
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace detail

using namespace detail;

void Bridge::note_event(const Event& e) {
  if (e.order <= logged_order_) return;
  const char* reason = e.event.reason;
  log_.notice(std::string("event ") + kind_name(e.event.kind) + " " + std::to_string(e.event.code) +
              " (" + (reason != nullptr ? reason : "unknown") + "), seq " + std::to_string(e.seq) +
              (connected_ ? "" : ", held until the broker is back"));
  logged_order_ = e.order;
  last_event_ = event_json(e, run_id_);
  // An event may come with a change of state: read it now.
  const std::lock_guard<std::mutex> lock(mutex_);
  poll_now_ = true;
  device_cv_.notify_all();
}

void Bridge::log_new_events() {
  EventSink& sink = event_sink();
  // Each event once, also one that arrives while this runs (send_events()
  // notes what it takes).
  for (const Event& e : sink.queue.after_order(logged_order_)) note_event(e);
  const std::uint64_t dropped = sink.queue.dropped();
  if (dropped != reported_dropped_) {
    log_.warning("event queue full (" + std::to_string(config_.queue_size) +
                 "): " + std::to_string(dropped - reported_dropped_) + " oldest events dropped, " +
                 std::to_string(dropped) + " in all");
    reported_dropped_ = dropped;
  }
}

void Bridge::send_events() {
  EventSink& sink = event_sink();
  while (connected_ && inflight_.size() < kInflightWindow) {
    Event e;
    if (!sink.queue.take(e)) return;
    note_event(e);
    int mid = -1;
    const std::string payload = dump(event_json(e, run_id_));
    const int rc = mosquitto_publish(mosq_, &mid, topics_.event.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      sink.queue.put_back({e});
      events_stalled_ = true;
      log_.warning("cannot publish event " + std::to_string(e.seq) + ": " + mosq_error(rc));
      return;
    }
    last_out_ = Clock::now();
    inflight_.emplace_back(mid, e);
  }
}

}  // namespace norbeck_mqtt
