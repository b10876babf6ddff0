/*
 * Keeps MCU events in a bounded FIFO behind one mutex, with an eventfd readable exactly while
 * events wait and an optional second eventfd bumped on each arrival. put() and put_numbered()
 * share append(), which gives each event the next order, trims the oldest and raises both signals.
 * take() pops from the front and lowers the wake signal once the queue is empty, and put_back()
 * returns undelivered events to the front. since() and after_order() copy events without removing
 * them.
 */
#include "event_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace norbeck::model {

// A capacity of 0 becomes 1, so the newest event is always kept.
EventQueue::EventQueue(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

EventQueue::~EventQueue() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (arrival_fd_ >= 0) ::close(arrival_fd_);
}

QueuedEvent EventQueue::put(EventKind kind, std::uint32_t code) {
  QueuedEvent q;
  // The time and reason lookup happen before the lock; only numbering and appending hold the
  // mutex.
  q.time = std::chrono::system_clock::now();
  q.event = resolve(kind, code);
  const std::lock_guard<std::mutex> lock(mutex_);
  // seq is taken under the lock, so seq numbers follow queue order across threads.
  q.seq = next_seq_++;
  append(q);
  return q;
}

QueuedEvent EventQueue::put_numbered(QueuedEvent q) {
  const std::lock_guard<std::mutex> lock(mutex_);
  append(q);
  return q;
}

// The event is appended before trimming: with capacity 2 and seqs 1 and 2 queued, putting 3 leaves
// 2 and 3, with dropped_ at 1.
void EventQueue::append(QueuedEvent& q) {
  q.order = next_order_++;
  events_.push_back(q);
  drop_beyond_capacity();
  signal(true);
  if (arrival_fd_ >= 0) {
    const std::uint64_t one = 1;
    // The counter cannot reach its limit one event at a time.
    (void)!::write(arrival_fd_, &one, sizeof one);
  }
}

// Put-back events keep their order values and sit at the front, so they are the first dropped when
// the total exceeds capacity; an empty vector leaves the signal as it was unless the queue is
// empty.
void EventQueue::put_back(const std::vector<QueuedEvent>& events) {
  const std::lock_guard<std::mutex> lock(mutex_);
  events_.insert(events_.begin(), events.begin(), events.end());
  drop_beyond_capacity();
  signal(!events_.empty());
}

bool EventQueue::take(QueuedEvent& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (events_.empty()) {
    // Lowering the signal here also covers a wake-up that found nothing to take.
    signal(false);
    return false;
  }
  event = events_.front();
  events_.pop_front();
  if (events_.empty()) signal(false);
  return true;
}

// Every queued event is checked, not only a tail, so the result does not depend on how the seq
// values are ordered in the queue.
std::vector<QueuedEvent> EventQueue::since(std::uint64_t seq) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<QueuedEvent> out;
  for (const QueuedEvent& q : events_) {
    if (q.seq > seq) out.push_back(q);
  }
  return out;
}

std::vector<QueuedEvent> EventQueue::after_order(std::uint64_t order) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<QueuedEvent> out;
  for (const QueuedEvent& q : events_) {
    if (q.order > order) out.push_back(q);
  }
  return out;
}

int EventQueue::arrival_fd() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Created on first use; if creation fails, -1 is returned and the next call tries again.
  if (arrival_fd_ < 0) arrival_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return arrival_fd_;
}

void EventQueue::clear_arrivals() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (arrival_fd_ < 0) return;
  std::uint64_t count = 0;
  (void)!::read(arrival_fd_, &count, sizeof count);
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
  // 0 until the first put(); put_numbered() does not advance it.
  return next_seq_ - 1;
}

void EventQueue::drop_beyond_capacity() {
  while (events_.size() > capacity_) {
    events_.pop_front();
    ++dropped_;
  }
}

// signalled_ lets only the edges touch the fd, so the wake counter is 1 while events wait and 0
// otherwise.
void EventQueue::signal(bool ready) {
  if (ready == signalled_) return;
  if (ready) {
    const std::uint64_t one = 1;
    // Cannot fail short of a counter at its limit, which one write never reaches.
    (void)!::write(wake_fd_, &one, sizeof one);
  } else {
    std::uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof count);
  }
  signalled_ = ready;
}

}  // namespace norbeck::model
