// Event notifications: callbacks run one at a time in arrival order, never
// more than the bounded number of notification threads, the overflow counted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "events.h"
#include "wait.h"

namespace norbeck {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// What the callbacks saw, in the order they were entered: kind in bit 8,
// code below.
std::mutex g_mutex;
std::vector<std::uint32_t> g_entered;
std::vector<std::uint32_t> g_returned;  // what the callbacks did last, in that order
std::atomic<bool> g_hold{false};
std::atomic<int> g_holding{0};
std::atomic<int> g_most_at_once{0};

void record(std::uint32_t tagged) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_entered.push_back(tagged);
  }
  const int now = ++g_holding;
  int most = g_most_at_once.load();
  while (now > most && !g_most_at_once.compare_exchange_weak(most, now)) {
  }
  // Some callbacks take a while, so that later events overtake them unless
  // their entry is ordered; the held ones wait for the test's release.
  if (tagged % 7 == 0) std::this_thread::sleep_for(2ms);
  while (g_hold.load()) std::this_thread::sleep_for(1ms);
  --g_holding;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_returned.push_back(tagged);
}
void on_shutdown(std::uint32_t code) { record(code); }
void on_alarm(std::uint32_t code) { record(0x100 | code); }

class EventOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_entered.clear();
    g_returned.clear();
    g_hold = false;
    g_holding = 0;
    g_most_at_once = 0;
    events.register_callbacks(on_shutdown, on_alarm);
  }
  void TearDown() override {
    g_hold = false;
    EXPECT_TRUE(events.wait_idle(30s)) << events.in_flight() << " events still in flight";
    events.register_callbacks(nullptr, nullptr);
  }
  // Event i: a shutdown or an alarm (i's low bit), code i % 256; returns
  // its tagged value as record() stores it.
  std::uint32_t send(int i) {
    const std::uint8_t code = static_cast<std::uint8_t>(i % 256);
    const bool alarm = (i & 1) != 0;
    events.dispatch(alarm ? kEventAlarm : kEventShutdown, &code, 1);
    return (alarm ? 0x100u : 0u) | code;
  }
  std::vector<std::uint32_t> entered() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_entered;
  }
  std::vector<std::uint32_t> returned() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_returned;
  }
  std::size_t entered_count() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_entered.size();
  }

  EventNotifier events;
};

TEST_F(EventOrderTest, CallbacksRunOneAtATimeInArrivalOrderWhateverTheirKind) {
  // Runs of mixed events back to back, as one write of many frames brings
  // them; some callbacks are slow, so unordered threads would overtake.
  std::vector<std::uint32_t> sent;
  for (int i = 0; i < 600; ++i) sent.push_back(send(i));
  ASSERT_TRUE(events.wait_idle(30s));
  EXPECT_EQ(entered(), sent);
  // What a callback does last (a consumer numbering or queueing its event)
  // is in that order too.
  EXPECT_EQ(returned(), sent);
  EXPECT_EQ(events.dropped(), 0u);
  EXPECT_EQ(g_most_at_once.load(), 1);
}

TEST_F(EventOrderTest, ABlockedCallbackHoldsUpLaterCallbacksButNotTheReceiver) {
  // A callback whose thread is held (blocked, or not scheduled for a long
  // time on a busy machine) before it has done its work: the next event's
  // callback waits for it, so the work is done in arrival order.
  g_hold = true;
  const std::uint32_t first = send(0);
  const std::uint32_t second = send(1);
  // dispatch() returned at once both times; the first callback runs.
  ASSERT_TRUE(wait_until([&] { return entered_count() == 1; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(entered_count(), 1U) << "the second callback was entered while the first ran";
  EXPECT_EQ(events.in_flight(), 2);
  g_hold = false;
  ASSERT_TRUE(events.wait_idle(30s));
  EXPECT_EQ(entered(), (std::vector<std::uint32_t>{first, second}));
  EXPECT_EQ(returned(), (std::vector<std::uint32_t>{first, second}));
}

TEST_F(EventOrderTest, ThreadsAreBoundedAndTheQueueKeepsOrderThenOverflowIsCounted) {
  // The first callback blocks: the first kMaxNotificationThreads events hold
  // every thread (one in its callback, the others waiting for their turn),
  // the next kMaxQueuedEvents wait in the queue, the rest are dropped.
  g_hold = true;
  const int taken = kMaxNotificationThreads + static_cast<int>(kMaxQueuedEvents);
  const int extra = 25;
  std::vector<std::uint32_t> sent;
  for (int i = 0; i < taken + extra; ++i) {
    const std::uint32_t tagged = send(i);
    if (i < taken) sent.push_back(tagged);
  }
  EXPECT_EQ(events.threads(), kMaxNotificationThreads);
  EXPECT_EQ(events.in_flight(), taken);
  EXPECT_EQ(events.dropped(), static_cast<std::uint64_t>(extra));
  ASSERT_TRUE(wait_until([&] { return entered_count() == 1; }, 10s));

  g_hold = false;
  ASSERT_TRUE(events.wait_idle(60s)) << events.in_flight() << " events still in flight";
  EXPECT_EQ(entered(), sent);
  EXPECT_EQ(returned(), sent);
  EXPECT_EQ(g_most_at_once.load(), 1);
  EXPECT_TRUE(wait_until([&] { return events.threads() == 0; }, 10s)) << events.threads();

  // After the flood, events are taken again.
  const std::uint32_t after = send(7);
  ASSERT_TRUE(events.wait_idle(10s));
  EXPECT_EQ(entered().back(), after);
  EXPECT_EQ(events.dropped(), static_cast<std::uint64_t>(extra));
}

}  // namespace
}  // namespace norbeck
