// The MCU's events on their way from the library's callbacks to a program's
// loop.  The callbacks (on the library's notification threads, entered one
// at a time in arrival order) put events in; the loop takes them out in the
// same order when wake_fd() becomes readable.
//
// Bounded: beyond `capacity` events the oldest is dropped and counted, so a
// loop that falls behind loses the oldest, never blocks the library, and
// can say how many it lost.  put() holds a mutex only to copy one event.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "mcu_event.h"

namespace norbeck::model {

struct QueuedEvent {
  std::uint64_t seq = 0;  // 1, 2, ... in the order the events reached the queue
  std::chrono::system_clock::time_point time;
  McuEvent event;
};

class EventQueue {
 public:
  // capacity: at least 1.  Throws std::system_error when no eventfd can be
  // made.
  explicit EventQueue(std::size_t capacity);
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Readable while events wait (an eventfd, non-blocking, close-on-exec).
  int wake_fd() const { return wake_fd_; }

  // From any thread: stamps the event with the next number and the time,
  // appends it, drops the oldest when full.  Returns the queued event.
  QueuedEvent put(EventKind kind, std::uint32_t code);
  // Puts events taken earlier (not yet delivered) back at the front, in
  // their order; beyond the capacity the oldest are dropped and counted.
  void put_back(const std::vector<QueuedEvent>& events);
  // Takes the oldest event; false when there is none (wake_fd() is then
  // no longer readable).
  bool take(QueuedEvent& event);
  // Copies of the events numbered above `seq`, oldest first.
  std::vector<QueuedEvent> since(std::uint64_t seq) const;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const;
  std::uint64_t dropped() const;
  std::uint64_t last_seq() const;

 private:
  void drop_beyond_capacity();  // with mutex_ held
  void signal(bool ready);      // with mutex_ held

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<QueuedEvent> events_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t dropped_ = 0;
  int wake_fd_ = -1;
  bool signalled_ = false;
};

}  // namespace norbeck::model
