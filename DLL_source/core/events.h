// Event notifications: the MCU's unsolicited shutdown and alarm reports.
//
// The receiver hands every event-class frame to dispatch(), which never
// waits for a callback.  An event of a registered kind runs on a detached
// notification thread, which reads the registration when the event's turn
// comes and calls the callback with the code.  Callbacks are entered in the
// order the events arrived, one at a time: event n+1's callback is entered
// only after event n's has returned.  So whatever a callback does with its
// event (number it, queue it, publish it) is done in arrival order, however
// late its thread is scheduled.  A callback may block: that holds up the
// later events' callbacks (they wait, bounded below), never the receiver.
//
// Bounds: at most kMaxNotificationThreads notification threads exist at
// once; an event that finds them all busy waits, in arrival order, in a
// queue of at most kMaxQueuedEvents, and a thread that returns from a
// callback takes the oldest waiting event.  An event that finds the queue
// full, or that no thread can be started for, is dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// At most this many notification threads at once.
constexpr int kMaxNotificationThreads = 16;
// At most this many events waiting for a notification thread.
constexpr std::size_t kMaxQueuedEvents = 4096;

class EventNotifier {
 public:
  EventNotifier();
  EventNotifier(const EventNotifier&) = delete;
  EventNotifier& operator=(const EventNotifier&) = delete;

  // Replaces both registrations; nullptr removes one.  Does not wait for
  // callbacks that are running.
  void register_callbacks(EventHandler shutdown, EventHandler alarm);

  // Receiver side, called by one thread at a time (the receiver), in the
  // order the frames arrived.  Ignores what decode_event() does not take for
  // an event, and events of a kind nobody registered for.
  void dispatch(std::uint8_t cmd, const std::uint8_t* data, int data_len);

  // Events taken and not yet done with: waiting in the queue or in their
  // callback.
  int in_flight() const;
  // Notification threads that exist now (at most kMaxNotificationThreads).
  int threads() const;
  // Events dropped: the queue was full or no thread could be started.
  std::uint64_t dropped() const;
  // Waits until no event is waiting or in its callback; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  // An event taken by dispatch(), with its place in the arrival order.
  struct Pending {
    int kind;
    std::uint32_t code;
    std::uint64_t ticket;
  };
  // Shared with the notification threads, so that a thread outliving this
  // object (a callback still running) never touches freed memory.
  struct Shared {
    std::atomic<EventHandler> handlers[2] = {{nullptr}, {nullptr}};
    std::atomic<std::uint64_t> dropped{0};
    mutable std::mutex mutex;
    // Signalled when the next ticket may enter its callback.
    std::condition_variable turn_cv;
    // Signalled when in_flight falls.
    mutable std::condition_variable idle_cv;
    std::deque<Pending> queue;      // arrival order, at most kMaxQueuedEvents
    int threads = 0;                // notification threads that exist
    int in_flight = 0;              // queued or in a callback
    std::uint64_t next_ticket = 0;  // the ticket of the next event taken
    std::uint64_t next_entry = 0;   // the ticket whose callback is entered next
    // Whether the callback entered last has returned: the next one waits
    // for it.
    bool previous_returned = true;
  };
  struct Notification;
  // A notification thread's body; takes over its Notification.
  static void notify(void* notification);
  std::shared_ptr<Shared> shared_;
};

}  // namespace norbeck
