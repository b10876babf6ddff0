// The receiver of Norbeck.dll on Windows (or Wine) waits for the line with
// overlapped I/O: an event storm with every core busy reaches each callback
// once, and Disconnect is prompt after a storm and in the middle of one.
// (The loss of the line is PortLoss in conformance_test.cpp, registered
// last.)
#include <windows.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "conformance.h"
#include "timing.h"

namespace norbeck::wintest {
namespace {

using conformance::sim;
using conformance::wait_until;
using norbeck::testing::kEventWait;
using norbeck::testing::kLoadMargin;
using norbeck::testing::ms;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStormEvents = 200;
constexpr auto kStormGap = 3ms;
// Ends a storm test that would otherwise hang: with every core busy, Wine
// can take seconds to start the notification threads of a storm.
constexpr auto kStormWait = 60s;

std::atomic<int> g_calls{0};
std::atomic<unsigned> g_code_sum{0};

void count_event(uint32_t code) {
  g_code_sum += code;
  ++g_calls;
}

// Keeps every core busy at normal priority while it lives.
class CpuHogs {
 public:
  CpuHogs() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~CpuHogs() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  CpuHogs(const CpuHogs&) = delete;
  CpuHogs& operator=(const CpuHogs&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Asks the simulator for kStormEvents events, shutdown and alarm in turn with
// the codes 0, 1, 2, ..., each kStormGap after the one before (later when
// the command channel is slower).  Returns how long that took.
Clock::duration send_storm() {
  // 1 ms sleeps, also on Windows, where the default timer period is longer.
  ::timeBeginPeriod(1);
  const auto start = Clock::now();
  for (int i = 0; i < kStormEvents; ++i) {
    while (Clock::now() < start + i * kStormGap) std::this_thread::sleep_for(1ms);
    sim().send_event(i % 2 ? 0x03 : 0x02, static_cast<uint8_t>(i % 256));
  }
  ::timeEndPeriod(1);
  return Clock::now() - start;
}

// Sum of the codes of send_storm(): each event counted once.
constexpr unsigned storm_code_sum() {
  unsigned sum = 0;
  for (int i = 0; i < kStormEvents; ++i) sum += static_cast<unsigned>(i % 256);
  return sum;
}

class ReceiverTest : public conformance::Conformance {
 protected:
  void SetUp() override {
    conformance::Conformance::SetUp();
    g_calls = 0;
    g_code_sum = 0;
    RegisterCallBackFunction(count_event, count_event);
  }
};

TEST_F(ReceiverTest, EventStormWithEveryCoreBusyReachesEachCallbackOnce) {
  {
    CpuHogs hogs;
    const auto sent = send_storm();
    const auto start = Clock::now();
    ASSERT_TRUE(wait_until([] { return g_calls >= kStormEvents; }, kStormWait))
        << g_calls << " of " << kStormEvents << " events reached their callbacks";
    std::printf("storm: %d events sent in %lld ms, all delivered %lld ms after the last\n",
                kStormEvents, ms(sent), ms(Clock::now() - start));
  }
  EXPECT_EQ(g_code_sum, storm_code_sum());
  // The receiver still serves requests, and Disconnect is prompt.
  int32_t v = -1;
  EXPECT_EQ(GetMCUVersion(&v), NORBECK_SUCCESS);
  const auto start = Clock::now();
  Disconnect();
  EXPECT_LT(ms(Clock::now() - start), ms(kLoadMargin)) << "ms for Disconnect after the storm";
  EXPECT_EQ(g_calls, kStormEvents);
}

TEST_F(ReceiverTest, DisconnectInTheMiddleOfAStormIsPromptAndTheNextConnectionIsClean) {
  std::thread storm([] { send_storm(); });
  const bool under_way = wait_until([] { return g_calls >= 10; }, kEventWait);
  const auto start = Clock::now();
  Disconnect();
  const auto took = Clock::now() - start;
  storm.join();
  ASSERT_TRUE(under_way) << "no event of the storm arrived";
  EXPECT_LT(ms(took), ms(kLoadMargin)) << "ms for Disconnect while events arrive";
  ASSERT_EQ(Connect(), NORBECK_SUCCESS);
  int32_t v = -1;
  EXPECT_EQ(GetMCUVersion(&v), NORBECK_SUCCESS);
  EXPECT_EQ(v, 5);
}

}  // namespace
}  // namespace norbeck::wintest
