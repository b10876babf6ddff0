// The bounded queue between the library's callbacks and a program's loop:
// order, numbering, what is dropped when full, and the wake-up descriptor.
#include <poll.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "event_queue.h"

namespace {

using norbeck::model::EventKind;
using norbeck::model::EventQueue;
using norbeck::model::QueuedEvent;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

std::vector<std::uint64_t> seqs(EventQueue& q) {
  std::vector<std::uint64_t> out;
  QueuedEvent e;
  while (q.take(e)) out.push_back(e.seq);
  return out;
}

TEST(EventQueue, ResolvesEachEventOnceWithItsReason) {
  EventQueue q(8);
  const struct {
    EventKind kind;
    std::uint32_t code;
    const char* reason;  // nullptr: a code the MCU does not define
  } cases[] = {
      {EventKind::kShutdown, 2, "input-voltage-low"},
      {EventKind::kAlarm, 2, "voltage-high"},
      {EventKind::kShutdown, 4, nullptr},
      {EventKind::kAlarm, 0x101, nullptr},  // not a byte: never taken for code 1
  };
  for (const auto& c : cases) {
    const QueuedEvent e = q.put(c.kind, c.code);
    EXPECT_EQ(e.event.code, c.code);
    EXPECT_EQ(e.event.reason == nullptr ? std::string("(none)") : std::string(e.event.reason),
              c.reason == nullptr ? std::string("(none)") : std::string(c.reason))
        << c.code;
  }
  EXPECT_EQ(seqs(q), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST(EventQueue, FullQueueDropsTheOldestAndCountsThem) {
  EventQueue q(3);
  for (std::uint32_t code = 1; code <= 5; ++code) q.put(EventKind::kAlarm, code);
  EXPECT_EQ(q.dropped(), 2U);
  EXPECT_EQ(q.last_seq(), 5U);
  // What was taken and not delivered goes back in front, in its order; what
  // no longer fits is the oldest again.
  QueuedEvent first;
  ASSERT_TRUE(q.take(first));
  EXPECT_EQ(first.seq, 3U);
  q.put(EventKind::kAlarm, 6);
  q.put_back({first});
  EXPECT_EQ(q.dropped(), 3U);
  EXPECT_EQ(seqs(q), (std::vector<std::uint64_t>{4, 5, 6}));
}

TEST(EventQueue, WakeDescriptorIsReadableWhileEventsWait) {
  EventQueue q(4);
  EXPECT_FALSE(readable(q.wake_fd()));
  q.put(EventKind::kShutdown, 1);
  q.put(EventKind::kShutdown, 2);
  EXPECT_TRUE(readable(q.wake_fd()));
  QueuedEvent e;
  ASSERT_TRUE(q.take(e));
  EXPECT_TRUE(readable(q.wake_fd())) << "one event still waits";
  ASSERT_TRUE(q.take(e));
  EXPECT_FALSE(readable(q.wake_fd()));
  EXPECT_FALSE(q.take(e));
  q.put_back({e});
  EXPECT_TRUE(readable(q.wake_fd()));
}

TEST(EventQueue, ProducersOnOtherThreadsKeepTheirOrder) {
  constexpr std::uint32_t kEach = 2000;
  EventQueue q(2 * kEach);
  auto produce = [&q](EventKind kind) {
    for (std::uint32_t k = 0; k < kEach; ++k) q.put(kind, k);
  };
  std::thread a(produce, EventKind::kShutdown);
  std::thread b(produce, EventKind::kAlarm);
  a.join();
  b.join();
  std::uint32_t next[2] = {0, 0};
  std::uint64_t last_seq = 0;
  QueuedEvent e;
  while (q.take(e)) {
    EXPECT_GT(e.seq, last_seq);
    last_seq = e.seq;
    const auto k = static_cast<std::size_t>(e.event.kind);
    EXPECT_EQ(e.event.code, next[k]++);
  }
  EXPECT_EQ(next[0], kEach);
  EXPECT_EQ(next[1], kEach);
  EXPECT_EQ(q.dropped(), 0U);
}

// Events numbered elsewhere (norbeckd's history) keep their number, time
// text and id among the queue's own; `order` is the order of arrival for
// both, and after_order() lists what came after a given one.
TEST(EventQueue, NumberedEventsKeepTheirNumberAndGetTheirOrder) {
  EventQueue q(8);
  q.put(EventKind::kShutdown, 1);
  QueuedEvent numbered;
  numbered.seq = 41;
  numbered.event = norbeck::model::resolve(EventKind::kAlarm, 1);
  numbered.time_text = "2026-12-15T17:02:00+01:00";
  numbered.run_id = "history-a";
  const QueuedEvent in = q.put_numbered(numbered);
  EXPECT_EQ(in.order, 2U);
  q.put(EventKind::kShutdown, 2);
  EXPECT_EQ(q.last_seq(), 2U) << "a numbered event takes no number of the queue's";

  std::vector<std::uint64_t> seq, order;
  for (const QueuedEvent& e : q.after_order(1)) {
    seq.push_back(e.seq);
    order.push_back(e.order);
  }
  EXPECT_EQ(seq, (std::vector<std::uint64_t>{41, 2}));
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_TRUE(q.after_order(3).empty());

  QueuedEvent e;
  ASSERT_TRUE(q.take(e));
  ASSERT_TRUE(q.take(e));
  EXPECT_EQ(e.seq, 41U);
  EXPECT_EQ(e.time_text, numbered.time_text);
  EXPECT_EQ(e.run_id, "history-a");
  EXPECT_STREQ(e.event.reason, "voltage-low");
}

// The arrival descriptor tells a loop of each new event even while the
// events stay queued (the wake descriptor would stay readable then).
TEST(EventQueue, ArrivalDescriptorSignalsEachNewEventUntilCleared) {
  EventQueue q(2);
  const int fd = q.arrival_fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(q.arrival_fd(), fd) << "one descriptor for the queue";
  EXPECT_FALSE(readable(fd));
  q.put(EventKind::kShutdown, 1);
  EXPECT_TRUE(readable(fd));
  q.clear_arrivals();
  EXPECT_FALSE(readable(fd)) << "the event still waits, but it is no news";
  EXPECT_TRUE(readable(q.wake_fd()));
  q.put_numbered(QueuedEvent{});
  EXPECT_TRUE(readable(fd));
  q.clear_arrivals();
  QueuedEvent e;
  ASSERT_TRUE(q.take(e));
  q.put_back({e});
  EXPECT_FALSE(readable(fd)) << "an event put back is not new";
}

}  // namespace
