#include "events.h"

#include <memory>
#include <new>

#include "sync.h"

namespace norbeck {

// What a notification thread needs; the thread owns it.
struct EventNotifier::Notification {
  std::shared_ptr<Shared> shared;
  int kind;
  std::uint32_t code;
};

void EventNotifier::notify(void* notification) {
  const std::unique_ptr<Notification> n(static_cast<Notification*>(notification));
  // The registration in force now, not the one at dispatch.
  const EventHandler handler = n->shared->handlers[n->kind].load();
  if (handler != nullptr) handler(n->code);
  {
    std::lock_guard<std::mutex> lock(n->shared->idle_mutex);
    n->shared->in_flight.fetch_sub(1);
  }
  n->shared->idle_cv.notify_all();
}

std::optional<McuEvent> decode_event(std::uint8_t cmd, const std::uint8_t* data, int data_len) {
  if (data_len != 1 || data == nullptr) return std::nullopt;
  if (cmd == kEventShutdown) return McuEvent{McuEvent::kShutdown, data[0]};
  if (cmd == kEventAlarm) return McuEvent{McuEvent::kAlarm, data[0]};
  return std::nullopt;
}

EventNotifier::EventNotifier() : shared_(std::make_shared<Shared>()) {}

void EventNotifier::register_callbacks(EventHandler shutdown, EventHandler alarm) {
  shared_->handlers[0].store(shutdown);
  shared_->handlers[1].store(alarm);
}

void EventNotifier::dispatch(std::uint8_t cmd, const std::uint8_t* data, int data_len) {
  const std::optional<McuEvent> event = decode_event(cmd, data, data_len);
  if (!event) return;
  const int kind = event->kind;
  if (shared_->handlers[kind].load() == nullptr) return;

  shared_->in_flight.fetch_add(1);
  auto* n = new (std::nothrow) Notification{shared_, kind, event->code};
  if (n == nullptr || !start_detached_thread(&EventNotifier::notify, n)) {
    delete n;
    shared_->in_flight.fetch_sub(1);
    shared_->dropped.fetch_add(1);
  }
}

int EventNotifier::in_flight() const { return shared_->in_flight.load(); }

std::uint64_t EventNotifier::dropped() const { return shared_->dropped.load(); }

bool EventNotifier::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(shared_->idle_mutex);
  return shared_->idle_cv.wait_for(lock, timeout,
                                   [this] { return shared_->in_flight.load() == 0; });
}

}  // namespace norbeck
