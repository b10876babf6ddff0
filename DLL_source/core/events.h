// Event notifications: the MCU's unsolicited shutdown and alarm reports.
//
// The receiver hands every event-class frame to dispatch(); an event of a
// registered kind starts one detached notification thread, which reads the
// registration when it runs and calls the callback with the code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "event_names.h"

namespace norbeck {

// An event the MCU reported: a shutdown or an alarm, with its code.
struct McuEvent {
  enum Kind : std::uint8_t { kShutdown = 0, kAlarm = 1 };
  Kind kind;
  std::uint8_t code;
};

// The one rule for an event frame's command and data (the bytes between the
// command byte and the CRC): a shutdown or alarm command with exactly one
// data byte, the code.  Any other command or length is no event, and whoever
// reads the line (the library's receiver, the service) drops the frame.
std::optional<McuEvent> decode_event(std::uint8_t cmd, const std::uint8_t* data, int data_len);

using EventHandler = void (*)(std::uint32_t code);

class EventNotifier {
 public:
  EventNotifier();
  EventNotifier(const EventNotifier&) = delete;
  EventNotifier& operator=(const EventNotifier&) = delete;

  // Replaces both registrations; nullptr removes one.  Does not wait for
  // callbacks that are running.
  void register_callbacks(EventHandler shutdown, EventHandler alarm);

  // Receiver side.  Ignores what decode_event() does not take for an event,
  // and events of a kind nobody registered for.
  void dispatch(std::uint8_t cmd, const std::uint8_t* data, int data_len);

  // Notification threads started and not yet ended.
  int in_flight() const;
  // Events dropped because their thread could not be started.
  std::uint64_t dropped() const;
  // Waits until no notification thread is running; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  // Shared with the notification threads, so that a thread outliving this
  // object (a callback still running) never touches freed memory.
  struct Shared {
    std::atomic<EventHandler> handlers[2] = {{nullptr}, {nullptr}};
    std::atomic<int> in_flight{0};
    std::atomic<std::uint64_t> dropped{0};
    mutable std::mutex idle_mutex;
    mutable std::condition_variable idle_cv;
  };
  struct Notification;
  // A notification thread's body; takes over its Notification.
  static void notify(void* notification);
  std::shared_ptr<Shared> shared_;
};

}  // namespace norbeck
