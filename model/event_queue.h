// The MCU's events on their way from the library's callbacks to a program's
// loop.  The callbacks (on the library's notification threads, entered one
// at a time in arrival order) put events in; the loop takes them out in the
// same order when wake_fd() becomes readable.
//
// Bounded: beyond `capacity` events the oldest is dropped and counted, so a
// loop that falls behind loses the oldest, never blocks the library, and
// can say how many it lost.  put() holds a mutex only to copy one event.
//
// Events numbered elsewhere (norbeckd's history, followed by the bridge)
// go in with put_numbered() and keep their number, time text and run id;
// every event gets the next `order`, whatever its seq.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "mcu_event.h"

namespace norbeck::model {

struct QueuedEvent {
  // put(): 1, 2, ... in the order the events reached the queue;
  // put_numbered(): the number the event came with.
  std::uint64_t seq = 0;
  std::chrono::system_clock::time_point time;
  McuEvent event;
  // 1, 2, ... in the order the events reached the queue, whatever their seq.
  std::uint64_t order = 0;
  // An event numbered elsewhere: its time as written there and the id of
  // what numbered it (norbeckd's history).  Empty for the queue's own.
  std::string time_text;
  std::string run_id;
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
  // From any thread: appends an event numbered elsewhere; its seq, time,
  // time_text and run_id are kept, it gets the next order.  Drops the
  // oldest when full.  Returns the queued event.
  QueuedEvent put_numbered(QueuedEvent event);
  // Puts events taken earlier (not yet delivered) back at the front, in
  // their order; beyond the capacity the oldest are dropped and counted.
  void put_back(const std::vector<QueuedEvent>& events);
  // Takes the oldest event; false when there is none (wake_fd() is then
  // no longer readable).
  bool take(QueuedEvent& event);
  // Copies of the events numbered above `seq`, oldest first.
  std::vector<QueuedEvent> since(std::uint64_t seq) const;
  // Copies of the events with an order above `order`, oldest first.
  std::vector<QueuedEvent> after_order(std::uint64_t order) const;

  // For a loop that sees each event as it comes but may leave it queued
  // (wake_fd() stays readable while events wait, so it cannot wait on that
  // one meanwhile): a second eventfd, readable after each put() or
  // put_numbered() until clear_arrivals().  Made by the first call; -1
  // (errno set) when no eventfd can be made.
  int arrival_fd();
  void clear_arrivals();

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const;
  std::uint64_t dropped() const;
  std::uint64_t last_seq() const;

 private:
  void drop_beyond_capacity();  // with mutex_ held
  void signal(bool ready);      // with mutex_ held
  void append(QueuedEvent& q);  // with mutex_ held: numbers, appends, wakes

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<QueuedEvent> events_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t next_order_ = 1;
  std::uint64_t dropped_ = 0;
  int wake_fd_ = -1;
  bool signalled_ = false;
  int arrival_fd_ = -1;
};

}  // namespace norbeck::model
