#include "events.h"

#include <system_error>
#include <thread>

namespace norbeck {

EventNotifier::EventNotifier() : shared_(std::make_shared<Shared>()) {}

void EventNotifier::register_callbacks(EventHandler shutdown, EventHandler alarm) {
  shared_->handlers[0].store(shutdown);
  shared_->handlers[1].store(alarm);
}

void EventNotifier::dispatch(std::uint8_t cmd, const std::uint8_t* data, int data_len) {
  int kind;
  if (cmd == kEventShutdown)
    kind = 0;
  else if (cmd == kEventAlarm)
    kind = 1;
  else
    return;
  if (data_len != 1) return;
  if (shared_->handlers[kind].load() == nullptr) return;

  const std::uint32_t code = data[0];
  std::shared_ptr<Shared> shared = shared_;
  shared->in_flight.fetch_add(1);
  try {
    std::thread([shared, kind, code] {
      // The registration in force now, not the one at dispatch.
      const EventHandler handler = shared->handlers[kind].load();
      if (handler != nullptr) handler(code);
      {
        std::lock_guard<std::mutex> lock(shared->idle_mutex);
        shared->in_flight.fetch_sub(1);
      }
      shared->idle_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    shared->in_flight.fetch_sub(1);
    shared->dropped.fetch_add(1);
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
