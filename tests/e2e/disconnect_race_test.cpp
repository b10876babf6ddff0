// Connect and Disconnect from any thread, several at once, and from event
// callbacks: every call returns, the receiver is joined once, a request in
// progress ends within its bound.  The failure mode of these races is a hang
// or a crash, so every test runs under a watchdog that turns a hang into a
// failure.  Sizes come from the environment:
//   NORBECK_DISCONNECT_FLOOD_EVENTS  (default 2000)
//   NORBECK_CONNECT_RACE_ROUNDS      (default 200)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "bytes.h"
#include "device.h"
#include "env_size.h"
#include "frame_codec.h"
#include "mcu_sim/simulator.h"
#include "port.h"
#include "process_stats.h"
#include "timing.h"
#include "watchdog.h"

namespace norbeck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::env_size;
using testing::kLoadMargin;
using testing::wait_until;
using testing::Watchdog;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Bound for "returns promptly": Disconnect wakes the receiver at once and
// joins it; it may first wait for a Connect running on another thread (a
// few milliseconds here).  The rest is the scheduling margin of a loaded
// two-core machine.
const long long kPromptMs = testing::ms(std::chrono::milliseconds(1000) + kLoadMargin);

// The device the callbacks act on (callbacks are plain function pointers).
Device* g_device = nullptr;
std::atomic<int> g_entered{0};
std::atomic<int> g_returned{0};
std::atomic<long long> g_slowest_disconnect_ms{0};
std::atomic<int> g_connect_not_1{0};

void note_duration(Clock::time_point start) {
  const long long ms = ms_since(start);
  long long prev = g_slowest_disconnect_ms.load();
  while (ms > prev && !g_slowest_disconnect_ms.compare_exchange_weak(prev, ms)) {
  }
}

void disconnect_callback(std::uint32_t) {
  ++g_entered;
  const auto start = Clock::now();
  g_device->disconnect();
  note_duration(start);
  ++g_returned;
}

void connect_callback(std::uint32_t) {
  ++g_entered;
  if (g_device->connect() != 1) ++g_connect_not_1;
  ++g_returned;
}

class DisconnectRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NORBECK_PORT", sim.slave_path().c_str(), 1);
    g_device = &device;
    g_entered = 0;
    g_returned = 0;
    g_slowest_disconnect_ms = 0;
    g_connect_not_1 = 0;
    ASSERT_EQ(device.connect(), 1);
  }
  void TearDown() override {
    device.register_callbacks(nullptr, nullptr);
    EXPECT_TRUE(device.events().wait_idle(30s))
        << device.events().in_flight() << " callbacks still running";
    device.disconnect();
  }

  // All callbacks have returned, the library still connects and answers.
  // With check_prompt, each Disconnect from a callback returned promptly (in
  // a flood they queue behind each other and behind the Connects, so there
  // only the ending counts).
  void expect_usable_afterwards(bool check_prompt = true) {
    ASSERT_TRUE(device.events().wait_idle(30s))
        << device.events().in_flight() << " callbacks still running 30 s after the events";
    EXPECT_EQ(g_entered.load(), g_returned.load());
    if (check_prompt) {
      EXPECT_LT(g_slowest_disconnect_ms.load(), kPromptMs)
          << "slowest Disconnect from a callback, in ms";
    }
    EXPECT_EQ(device.connect(), 1);
    std::int32_t v = -1;
    EXPECT_EQ(device.get_mcu_version(&v), 1);
    EXPECT_EQ(v, 5);
  }

  sim::Simulator sim;
  Device device{platform_port_provider()};
};

// Two shutdown events back to back, each callback disconnects: both
// callbacks return (before the fix one of them stayed in join for good).
TEST_F(DisconnectRaceTest, TwoEventsWhoseCallbacksBothDisconnect) {
  Watchdog watchdog("two disconnecting callbacks", 120s);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    g_entered = 0;
    g_returned = 0;
    device.register_callbacks(disconnect_callback, disconnect_callback);
    sim.send_event(0x02, 1);
    sim.send_event(0x02, 1);
    ASSERT_TRUE(wait_until([] { return g_returned.load() >= 1; }, 10s)) << "no callback returned";
    ASSERT_TRUE(device.events().wait_idle(10s))
        << device.events().in_flight() << " callbacks stuck";
    EXPECT_EQ(g_entered.load(), g_returned.load());
    device.register_callbacks(nullptr, nullptr);
    expect_usable_afterwards();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A flood of events whose callbacks disconnect (every tenth, an alarm,
// connects again).  The events go out in batches of 100 in one write, so the
// receiver reads a whole batch at once and its callbacks all run together;
// between batches this thread connects again when a callback has
// disconnected, racing with the callbacks still running.
TEST_F(DisconnectRaceTest, FloodOfEventsWhoseCallbacksDisconnect) {
  const long total = env_size("NORBECK_DISCONNECT_FLOOD_EVENTS", 2000);
  constexpr long kBatch = 100;
  Watchdog watchdog("a flood of disconnecting callbacks", 300s);
  device.register_callbacks(disconnect_callback, connect_callback);
  int reconnects_not_1 = 0;
  for (long sent = 0; sent < total; sent += kBatch) {
    if (!device.connection().is_open() && device.connect() != 1) ++reconnects_not_1;
    std::vector<std::uint8_t> batch;
    for (long i = 0; i < kBatch && sent + i < total; ++i) {
      const auto f = testing::frame(kClassEvent, i % 10 == 9 ? 0x03 : 0x02, {1});
      batch.insert(batch.end(), f.begin(), f.end());
    }
    sim.send_raw(batch);
    // Let the batch reach its callbacks before the next reconnect flushes
    // what is still unread (bounded: a batch may also go entirely unread).
    const int before = g_entered.load();
    (void)wait_until([&] { return g_entered.load() > before; }, 2s);
  }
  ASSERT_TRUE(device.events().wait_idle(120s))
      << device.events().in_flight() << " callbacks still running 120 s after the flood";
  std::printf("flood: %ld events sent, %d callbacks ran\n", total, g_returned.load());
  EXPECT_GT(g_returned.load(), 0);
  EXPECT_EQ(reconnects_not_1, 0) << "Connect between batches gave other than 1";
  EXPECT_EQ(g_connect_not_1.load(), 0) << "Connect from a callback gave other than 1";
  device.register_callbacks(nullptr, nullptr);
  expect_usable_afterwards(false);
}

// Connect and Disconnect from several threads at once while two other threads
// query: every call returns, queries give 1 (with the right value), -1 or -4.
TEST_F(DisconnectRaceTest, ConnectAndDisconnectRaceWithQueries) {
  const long rounds = env_size("NORBECK_CONNECT_RACE_ROUNDS", 200);
  Watchdog watchdog("Connect/Disconnect racing with queries", 300s);
  std::atomic<bool> stop{false};
  std::atomic<int> bad_connect{0}, bad_query{0}, ok_query{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (long i = 0; i < rounds; ++i) {
        if ((i + t) % 2 == 0) {
          if (device.connect() != 1) ++bad_connect;
        } else {
          device.disconnect();
        }
        // Now and then a short gap, so some queries find the port open.
        if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
      }
    });
  }
  std::vector<std::thread> queriers;
  for (int t = 0; t < 2; ++t) {
    queriers.emplace_back([&] {
      while (!stop.load()) {
        std::int32_t v = -1;
        const std::int32_t r = device.get_mcu_version(&v);
        if (r == 1 && v == 5)
          ++ok_query;
        else if (r != -1 && r != -4)
          ++bad_query;
      }
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  for (auto& th : queriers) th.join();
  EXPECT_EQ(bad_connect.load(), 0) << "Connect gave other than 1";
  EXPECT_EQ(bad_query.load(), 0) << "queries with a result other than 1 (right value), -1 or -4";
  std::printf("race: %ld rounds x 3 threads, %d queries answered\n", rounds, ok_query.load());
  expect_usable_afterwards(false);
}

// A callback disconnects while another thread waits for a reply that never
// comes: the callback returns promptly, the request ends with -1 or -4 within
// its 1000 ms bound plus a margin for scheduling.
TEST_F(DisconnectRaceTest, DisconnectFromACallbackEndsARequestInProgress) {
  Watchdog watchdog("a request while a callback disconnects", 60s);
  sim::Fault drop;
  drop.kind = sim::FaultKind::kDrop;
  drop.cmd = 0x01;
  sim.inject(drop);
  device.register_callbacks(disconnect_callback, nullptr);
  std::atomic<std::int32_t> result{0};
  std::atomic<long long> request_ms{0};
  std::thread requester([&] {
    const auto start = Clock::now();
    std::int32_t v = -1;
    result = device.get_mcu_version(&v);
    request_ms = ms_since(start);
  });
  ASSERT_TRUE(sim.wait_for_requests(1, 10s)) << "the request never reached the line";
  sim.send_event(0x02, 1);
  requester.join();
  EXPECT_TRUE(result == -1 || result == -4) << "request result " << result;
  EXPECT_LT(request_ms.load(), 1000 + testing::ms(kLoadMargin)) << "request duration in ms";
  ASSERT_TRUE(wait_until([] { return g_returned.load() == 1; }, 10s))
      << "the callback did not return";
  EXPECT_EQ(device.get_mcu_version(nullptr), -1)
      << "still connected after the callback's Disconnect";
  expect_usable_afterwards();
}

}  // namespace
}  // namespace norbeck
