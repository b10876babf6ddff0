#include "events.h"

#include <memory>
#include <new>

#include "sync.h"

namespace norbeck {

// What a notification thread needs; the thread owns it.
struct EventNotifier::Notification {
  std::shared_ptr<Shared> shared;
  Pending first;
};

void EventNotifier::notify(void* notification) {
  const std::unique_ptr<Notification> n(static_cast<Notification*>(notification));
  Shared& shared = *n->shared;
  Pending event = n->first;
  std::unique_lock<std::mutex> lock(shared.mutex);
  for (;;) {
    // Entered in arrival order, one at a time: this event's turn comes when
    // the callback of the event before it has returned.  The events before
    // this one are each held by a thread that exists (the queue is taken
    // from its front), so the wait ends when their callbacks return.
    shared.turn_cv.wait(
        lock, [&] { return shared.next_entry == event.ticket && shared.previous_returned; });
    // The registration in force now, not the one at dispatch.
    const EventHandler handler = shared.handlers[event.kind].load();
    ++shared.next_entry;
    shared.previous_returned = false;
    lock.unlock();
    if (handler != nullptr) handler(event.code);
    lock.lock();
    // The next event may be entered now.
    shared.previous_returned = true;
    shared.turn_cv.notify_all();
    --shared.in_flight;
    shared.idle_cv.notify_all();
    if (shared.queue.empty()) break;
    event = shared.queue.front();
    shared.queue.pop_front();
  }
  --shared.threads;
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

  Shared& shared = *shared_;
  std::unique_lock<std::mutex> lock(shared.mutex);
  const Pending pending{kind, event->code, shared.next_ticket};
  if (shared.threads < kMaxNotificationThreads) {
    // The thread is started with the lock released, so that it finds the
    // lock free when it begins: a thread that had to wait for it would sleep
    // and wait to be scheduled again, milliseconds on a busy machine.  Only
    // the receiver calls dispatch(), so no other ticket is handed out
    // meanwhile.
    ++shared.threads;
    ++shared.in_flight;
    ++shared.next_ticket;
    lock.unlock();
    auto* n = new (std::nothrow) Notification{shared_, pending};
    if (n != nullptr && start_detached_thread(&EventNotifier::notify, n)) return;
    delete n;
    lock.lock();
    --shared.threads;
    --shared.in_flight;
    // No thread for it now.  A thread that exists takes it from the queue,
    // in its place (no later ticket exists yet); with none, or no room, its
    // ticket is handed back and the event dropped.
    if (shared.threads == 0 || shared.queue.size() >= kMaxQueuedEvents) {
      --shared.next_ticket;
      shared.dropped.fetch_add(1);
      shared.idle_cv.notify_all();
      return;
    }
    shared.queue.push_back(pending);
    ++shared.in_flight;
    return;
  }
  if (shared.queue.size() >= kMaxQueuedEvents) {
    shared.dropped.fetch_add(1);
    return;
  }
  shared.queue.push_back(pending);
  ++shared.in_flight;
  ++shared.next_ticket;
}

int EventNotifier::in_flight() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->in_flight;
}

int EventNotifier::threads() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->threads;
}

std::uint64_t EventNotifier::dropped() const { return shared_->dropped.load(); }

bool EventNotifier::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  return shared_->idle_cv.wait_for(lock, timeout, [this] { return shared_->in_flight == 0; });
}

}  // namespace norbeck
