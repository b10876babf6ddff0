// The service loop's internal requester and timers, in process against the
// simulator library: replies, time-outs, no line, and taking turns with a
// client that keeps the line busy.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "clock_sync.h"
#include "event_loop.h"
#include "frame_codec.h"
#include "mcu_sim/simulator.h"
#include "server.h"
#include "service_process.h"

namespace {

using namespace std::chrono_literals;
using norbeck::testing::TempDir;
using norbeckd::Clock;
using norbeckd::Server;

struct Outcome {
  int status = 0;
  std::vector<std::uint8_t> data;
  bool called = false;
};

class ServerApiTest : public ::testing::Test {
 protected:
  norbeckd::ServerOptions options(const std::string& port) {
    norbeckd::ServerOptions o;
    o.config = norbeckd::default_config();
    o.config.port = port;
    o.config.socket_path = dir_ / "norbeckd.sock";
    o.config_path = dir_ / "none.conf";
    return o;
  }
  // Runs the loop until a callback stops it, at most `limit`.
  int run_bounded(Server& s, std::chrono::seconds limit = 20s) {
    limit_timer_ = loop_.at(Clock::now() + limit, [this] {
      ADD_FAILURE() << "the loop ran into the test's time limit";
      loop_.stop();
    });
    return s.run();
  }
  norbeck::daemon::EventLoop loop_;
  norbeck::daemon::EventLoop::TimerId limit_timer_ = 0;
  TempDir dir_;
  norbeckd::Log log_{norbeckd::LogTarget::kStderr};
};

TEST_F(ServerApiTest, RepliesTimeOutsAndNoLine) {
  norbeck::sim::Simulator sim;
  sim.update([](norbeck::sim::McuState& s) {
    s.ignition = 0;
    s.voltage_10mv = 2412;
  });
  sim.inject({norbeck::sim::FaultKind::kDrop, norbeck::kClassQuery, 0x01, 1, {}, 0, {}});
  Server server(loop_, log_, options(sim.slave_path()));
  Outcome ignition, voltage, dropped, after_link;
  std::vector<int> order;
  server.mcu().on_link([&](bool up) {
    if (!up) return;
    server.mcu().submit(norbeck::kClassQuery, 0x0A, {},
                        [&](int st, const std::vector<std::uint8_t>& d) {
                          ignition = {st, d, true};
                          order.push_back(1);
                        });
    server.mcu().submit(norbeck::kClassQuery, 0x0B, {},
                        [&](int st, const std::vector<std::uint8_t>& d) {
                          voltage = {st, d, true};
                          order.push_back(2);
                        });
    const auto sent = Clock::now();
    server.mcu().submit(norbeck::kClassQuery, 0x01, {},
                        [&, sent](int st, const std::vector<std::uint8_t>& d) {
                          dropped = {st, d, true};
                          order.push_back(3);
                          // No answer: given up after the MCU's 1000 ms, not before.
                          EXPECT_GE(Clock::now() - sent, 1000ms);
                          sim.hang_up();
                        });
    return;
  });
  server.mcu().on_link([&](bool up) {
    if (up) return;
    server.mcu().submit(norbeck::kClassQuery, 0x0A, {},
                        [&](int st, const std::vector<std::uint8_t>& d) {
                          after_link = {st, d, true};
                          loop_.stop();
                        });
  });
  EXPECT_EQ(run_bounded(server), 0);
  ASSERT_TRUE(ignition.called && voltage.called && dropped.called && after_link.called);
  EXPECT_EQ(ignition.status, 1);
  EXPECT_EQ(ignition.data, std::vector<std::uint8_t>{0});
  EXPECT_EQ(voltage.status, 1);
  EXPECT_EQ(voltage.data, (std::vector<std::uint8_t>{2412 & 0xFF, 2412 >> 8}));
  EXPECT_EQ(dropped.status, -4);
  EXPECT_TRUE(dropped.data.empty());
  EXPECT_EQ(after_link.status, -1);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(ServerApiTest, TimersRunInTimeOrderAndCancelledOnesNever) {
  Server server(loop_, log_, options(dir_ / "no-such-port"));
  std::vector<int> ran;
  const auto t0 = Clock::now();
  loop_.at(t0 + 300ms, [&] {
    ran.push_back(3);
    loop_.stop();
  });
  const auto cancelled = loop_.at(t0 + 100ms, [&] { ran.push_back(99); });
  loop_.at(t0 + 200ms, [&] { ran.push_back(2); });
  loop_.at(t0, [&] {
    ran.push_back(1);
    loop_.cancel(cancelled);
  });
  bool no_line = false;
  loop_.at(t0, [&] {
    server.mcu().submit(norbeck::kClassQuery, 0x0A, {},
                        [&](int st, const std::vector<std::uint8_t>&) { no_line = st == -1; });
  });
  EXPECT_EQ(run_bounded(server), 0);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(no_line);
  EXPECT_GE(Clock::now() - t0, 300ms);
}

// With the line up, a client connected and nothing to do, the server has no
// timer set: the loop sleeps until something comes.
TEST_F(ServerApiTest, AnIdleServerSetsNoTimer) {
  norbeck::sim::Simulator sim;
  Server server(loop_, log_, options(sim.slave_path()));
  int client_fd = -1;
  int idle_timeout = 0;
  std::size_t idle_timers = 1;
  server.mcu().on_link([&](bool up) {
    if (!up) return;
    client_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = dir_ / "norbeckd.sock";
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(client_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // One request answered, then quiet.
    server.mcu().submit(norbeck::kClassQuery, 0x0A, {},
                        [&](int st, const std::vector<std::uint8_t>&) { EXPECT_EQ(st, 1); });
    loop_.after(500ms, [&] {
      loop_.cancel(limit_timer_);
      idle_timers = loop_.timer_count();
      idle_timeout = loop_.next_timeout();
      loop_.stop();
    });
  });
  EXPECT_EQ(run_bounded(server), 0);
  if (client_fd >= 0) ::close(client_fd);
  EXPECT_EQ(idle_timers, 0u);
  EXPECT_EQ(idle_timeout, -1);
}

// A client that always has requests queued does not keep the service's own
// requests off the line, and the other way round.
TEST_F(ServerApiTest, InternalRequestsTakeTurnsWithABusyClient) {
  norbeck::sim::Simulator sim;
  Server server(loop_, log_, options(sim.slave_path()));
  int client_fd = -1;
  int internal_done = 0, client_replies = 0;
  std::vector<std::uint8_t> order;  // command bytes as the MCU received them
  // Each of the client's requests holds the line for 150 ms.
  sim.inject({norbeck::sim::FaultKind::kDelay, norbeck::kClassQuery, 0x01, 4, 150ms, 0, {}});
  server.mcu().on_link([&](bool up) {
    if (!up) return;
    // The client queues four requests for the MCU version (0x01) at once.
    client_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = dir_ / "norbeckd.sock";
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(client_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::uint8_t wire[norbeck::kSendBufferSize];
    const std::size_t n = norbeck::encode_frame(norbeck::kClassQuery, 0x01, nullptr, 0, wire);
    std::vector<std::uint8_t> four;
    for (int i = 0; i < 4; ++i) four.insert(four.end(), wire, wire + n);
    ASSERT_EQ(::send(client_fd, four.data(), four.size(), 0), static_cast<ssize_t>(four.size()));
    // Done when the client has its four replies: one end byte each after
    // the greeting (itself an end byte).
    loop_.watch(client_fd, [&] {
      std::uint8_t buf[256];
      const ssize_t got = ::recv(client_fd, buf, sizeof buf, MSG_DONTWAIT);
      const int before = client_replies;
      for (ssize_t i = 0; i < got; ++i) client_replies += buf[i] == norbeck::kFrameEnd;
      // With its first reply in, three client requests are still to go
      // when the service queues two of its own.
      if (before < 2 && client_replies >= 2) {
        for (int i = 0; i < 2; ++i) {
          server.mcu().submit(norbeck::kClassQuery, 0x0A, {},
                              [&](int st, const std::vector<std::uint8_t>&) {
                                EXPECT_EQ(st, 1);
                                ++internal_done;
                              });
        }
      }
      if (got <= 0 || client_replies == 5) {
        loop_.unwatch(client_fd);
        loop_.stop();
      }
    });
  });
  EXPECT_EQ(run_bounded(server), 0);
  if (client_fd >= 0) ::close(client_fd);
  EXPECT_EQ(internal_done, 2);
  EXPECT_EQ(client_replies, 5);
  for (const auto& r : sim.requests()) order.push_back(r.cmd);
  // The turns alternate: both internal requests reach the MCU before the
  // client's last one.
  ASSERT_EQ(order.size(), 6u);
  const auto last_internal = std::find(order.rbegin(), order.rend(), 0x0A);
  const auto client_after = std::count(order.rbegin(), last_internal, 0x01);
  EXPECT_GE(client_after, 1) << "the service's requests waited for the whole client queue";
}

}  // namespace

// A storm of host clock sets (reported to the clock sync as its watcher
// would, without setting this machine's clock): the MCU clock is written at
// most once per spacing, and once after the storm's last set.
TEST_F(ServerApiTest, AStormOfHostClockSetsWritesTheMcuClockRarelyAndOnceAfterIt) {
  constexpr auto kSpacing = 300ms;
  constexpr auto kStorm = 1500ms;
  constexpr auto kEvery = 20ms;
  norbeck::sim::Simulator sim;
  std::mutex mutex;
  std::vector<Clock::time_point> writes;  // SetRTCTimer as the MCU received it
  sim.set_request_observer([&](const norbeck::sim::Request& r) {
    if (r.cls != 0x03 || r.cmd != 0x09) return;
    const std::lock_guard<std::mutex> lock(mutex);
    writes.push_back(Clock::now());
  });
  Server server(loop_, log_, options(sim.slave_path()));
  norbeckd::McuClockSync sync(loop_, server.mcu(), server, kSpacing);
  Clock::time_point last_set{};
  std::size_t sets = 0;
  server.mcu().on_link([&](bool up) {
    if (!up) return;
    // The link's own write first, then the storm.
    const Clock::time_point start = Clock::now() + 100ms;
    for (auto at = start; at < start + kStorm; at += kEvery) {
      loop_.at(at, [&] {
        sync.host_clock_set();
        last_set = Clock::now();
        ++sets;
      });
    }
    loop_.at(start + kStorm + kSpacing + 1500ms, [&] { loop_.stop(); });
  });
  EXPECT_EQ(run_bounded(server), 0);
  const std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(sets, static_cast<std::size_t>(kStorm / kEvery));
  // The link's write, at most one per spacing in the storm, one after it.
  EXPECT_LE(writes.size(), 1 + static_cast<std::size_t>(kStorm / kSpacing) + 2);
  EXPECT_GE(writes.size(), 2u);
  const auto after = std::count_if(writes.begin(), writes.end(),
                                   [&](Clock::time_point w) { return w > last_set; });
  // One after the last set (a write on its way at the last set may come
  // in after it too).
  EXPECT_GE(after, 1);
  EXPECT_LE(after, 2);
}
