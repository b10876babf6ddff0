// The loops' shared timers and deferred work (timer_queue.h), driven with a
// clock of the test's own: order, what a callback may change, the bound and
// the sleep a loop takes from it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "timer_queue.h"

namespace {

using norbeck::daemon::TimerQueue;
using namespace std::chrono_literals;
using Clock = TimerQueue::Clock;

TEST(TimerQueue, RunsDueTimersInTimeOrderThenSetOrder) {
  TimerQueue q;
  const Clock::time_point t0 = Clock::now();
  std::string ran;
  q.at(t0 + 20ms, [&] { ran += 'c'; });
  q.at(t0 + 10ms, [&] { ran += 'a'; });
  q.at(t0 + 10ms, [&] { ran += 'b'; });
  q.at(t0 + 30ms, [&] { ran += 'd'; });
  q.run_due(t0 + 5ms);
  EXPECT_EQ(ran, "");
  q.run_due(t0 + 20ms);
  EXPECT_EQ(ran, "abc");
  EXPECT_EQ(q.timer_count(), 1U);
  q.run_due(t0 + 1s);
  EXPECT_EQ(ran, "abcd");
  EXPECT_EQ(q.timer_count(), 0U);
}

TEST(TimerQueue, CallbacksMayCancelAndSetTimers) {
  TimerQueue q;
  const Clock::time_point t0 = Clock::now();
  std::string ran;
  TimerQueue::TimerId later = 0;
  TimerQueue::TimerId self = 0;
  // The first cancels the second (due in the same pass) and itself (spent:
  // ignored); a timer set for now by a timer waits for the next pass, so one
  // that sets itself again cannot hold the loop.
  self = q.at(t0, [&] {
    ran += 'a';
    q.cancel(later);
    q.cancel(self);
    q.at(t0, [&] { ran += 'n'; });
  });
  later = q.at(t0 + 1ms, [&] { ran += 'x'; });
  q.cancel(12345);  // unknown: ignored
  q.run_due(t0 + 1ms);
  EXPECT_EQ(ran, "a");
  q.run_due(t0 + 1ms);
  EXPECT_EQ(ran, "an");
  EXPECT_EQ(q.timer_count(), 0U);
}

TEST(TimerQueue, DeferredWorkRunsOnceInOrderAndWhatItDefersWaits) {
  TimerQueue q;
  std::string ran;
  q.defer([&] {
    ran += '1';
    q.defer([&] { ran += '3'; });
  });
  q.defer([&] { ran += '2'; });
  EXPECT_TRUE(q.has_deferred());
  q.run_deferred();
  EXPECT_EQ(ran, "12");
  EXPECT_TRUE(q.has_deferred());
  q.run_deferred();
  EXPECT_EQ(ran, "123");
  EXPECT_FALSE(q.has_deferred());
  q.run_deferred();
  EXPECT_EQ(ran, "123");
}

TEST(TimerQueue, SleepComesFromTheFirstDueTime) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* what;
    std::vector<Clock::duration> timers;
    Clock::duration also_due;  // negative: none
    bool deferred;
    long long expected;
  };
  const std::vector<Case> cases{
      {"nothing due: no time-out", {}, -1ns, false, -1},
      {"rounded up, never early", {1500us}, -1ns, false, 2},
      {"the earliest timer", {30ms, 10ms}, -1ns, false, 10},
      {"the loop's own time first", {30ms}, 5ms, false, 5},
      {"the loop's own time alone", {}, 7ms, false, 7},
      {"past due: at once", {-5ms}, -1ns, false, 0},
      {"deferred work: at once", {30ms}, -1ns, true, 0},
      {"at most a day", {48h}, -1ns, false, TimerQueue::kLongestWaitMs},
  };
  for (const Case& c : cases) {
    TimerQueue q;
    for (const auto d : c.timers) q.at(t0 + d, [] {});
    if (c.deferred) q.defer([] {});
    const Clock::time_point also = c.also_due < 0ns ? Clock::time_point::max() : t0 + c.also_due;
    EXPECT_EQ(q.timeout_ms(t0, also), c.expected) << c.what;
  }
}

TEST(TimerQueue, RefusesTimersBeyondItsBound) {
  TimerQueue q;
  const Clock::time_point far = Clock::now() + 1h;
  TimerQueue::TimerId last = 0;
  for (std::size_t i = 0; i < TimerQueue::kMaxTimers; ++i) {
    last = q.at(far, [] {});
    ASSERT_NE(last, 0U);
  }
  errno = 0;
  EXPECT_EQ(q.at(far, [] {}), 0U);
  EXPECT_EQ(errno, EMFILE);
  // A cancelled one makes room again, with a new id.
  q.cancel(last);
  const TimerQueue::TimerId again = q.at(far, [] {});
  EXPECT_NE(again, 0U);
  EXPECT_NE(again, last);
}

}  // namespace
