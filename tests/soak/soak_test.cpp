// Long-running robustness checks against the simulator on a pseudo-terminal:
// a fault-injection soak from four threads, an event storm, and the port lost
// and replugged again and again.  The sizes come from the environment so CI
// runs a short variant and the long runs use the same code:
//   NORBECK_SOAK_TRANSACTIONS  (default 1500; long run 100000)
//   NORBECK_SOAK_FAULT_EVERY   (one fault per this many requests, default 10)
//   NORBECK_STORM_EVENTS       (default 2000; long run 10000)
//   NORBECK_PORT_LOSS_ROUNDS   (default 10; long run 100)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "env_size.h"
#include "mcu_sim/simulator.h"
#include "port.h"
#include "process_stats.h"
#include "timing.h"

namespace norbeck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sim::Fault;
using sim::FaultKind;
using testing::env_size;
using testing::fd_count;
using testing::kLoadMargin;
using testing::kSanitizedBuild;
using testing::ms;
using testing::process_cpu_seconds;
using testing::rss_kb;
using testing::thread_count;
using testing::wait_until;

// The state the queries read; never changed by the soak's controls, and each
// value distinct, so a reply of another command could not pass for it.
sim::McuState fixed_state() {
  sim::McuState s;
  s.mcu_version = 0x51;
  s.ignition = 0x33;
  s.voltage_10mv = 0x1234;
  s.power_type = 0x44;
  s.delay_option = 0xB5;
  s.mdi = 0x05;
  s.alarm[0] = 21;
  s.alarm[1] = 43;
  s.alarm[2] = 7;
  return s;
}

constexpr std::uint8_t kInjectedResult = 0x07;

// One kind of call, with the check of its result and out-parameters.
struct SoakCall {
  const char* name;
  // Runs the call; returns the result and reports a violated invariant in why.
  std::function<std::int32_t(Device&, std::string& why)> run;
};

std::vector<SoakCall> soak_calls() {
  auto query1 = [](const char* name, std::int32_t (Device::*fn)(std::int32_t*),
                   std::int32_t expected) {
    return SoakCall{name, [fn, expected](Device& d, std::string& why) {
                      std::int32_t v = -77;
                      const std::int32_t r = (d.*fn)(&v);
                      if (r != 1 && r != 0 && r != -4)
                        why = "result " + std::to_string(r);
                      else if (r == 1 && v != expected)
                        why = "value " + std::to_string(v);
                      else if (r != 1 && v != -77)
                        why = "out-parameter written on " + std::to_string(r);
                      return r;
                    }};
  };
  auto control = [](const char* name, std::function<std::int32_t(Device&)> fn, bool folds) {
    return SoakCall{name, [fn, folds](Device& d, std::string& why) {
                      const std::int32_t r = fn(d);
                      const bool ok =
                          r == 1 || r == 0 || r == -4 || (!folds && r == kInjectedResult);
                      if (!ok) why = "result " + std::to_string(r);
                      return r;
                    }};
  };
  return {
      query1("GetMCUVersion", &Device::get_mcu_version, 0x51),
      query1("GetIgnitionStatus", &Device::get_ignition_status, 0x33),
      query1("GetSupplyVoltage", &Device::get_supply_voltage, 0x1234 * 10),
      query1("GetPowerType", &Device::get_power_type, 0x44),
      {"GetDelayTimeOption",
       [](Device& d, std::string& why) {
         std::int32_t a = -77, b = -77, c = -77, e = -77;
         const std::int32_t r = d.get_delay_time_option(&a, &b, &c, &e);
         if (r != 1 && r != 0 && r != -4)
           why = "result " + std::to_string(r);
         else if (r == 1 && (a != 5 || b != 6 || c != 0 || e != 1))
           why = "values";
         else if (r != 1 && (a != -77 || b != -77 || c != -77 || e != -77))
           why = "out-parameters written";
         return r;
       }},
      {"GetAlarmTimer",
       [](Device& d, std::string& why) {
         std::int32_t h = -77, m = -77, s = -77;
         const std::int32_t r = d.get_alarm_timer(&h, &m, &s);
         if (r != 1 && r != 0 && r != -4)
           why = "result " + std::to_string(r);
         else if (r == 1 && (h != 21 || m != 43 || s != 7))
           why = "values";
         else if (r != 1 && (h != -77 || m != -77 || s != -77))
           why = "out-parameters written";
         return r;
       }},
      {"GetMDIStatus",
       [](Device& d, std::string& why) {
         std::int32_t a = -77, b = -77, c = -77;
         const std::int32_t r = d.get_mdi_status(&a, &b, &c);
         if (r != 1 && r != 0 && r != -4)
           why = "result " + std::to_string(r);
         else if (r == 1 && (a != 1 || b != 0 || c != 1))
           why = "values";
         else if (r != 1 && (a != -77 || b != -77 || c != -77))
           why = "out-parameters written";
         return r;
       }},
      control(
          "SetWiFiControl", [](Device& d) { return d.set_wifi_control(1); }, false),
      control(
          "SetLANControl", [](Device& d) { return d.set_lan_control(0); }, false),
      control(
          "SetBootMode", [](Device& d) { return d.set_boot_mode(2); }, false),
      control(
          "SetRTCTimer", [](Device& d) { return d.set_rtc_timer(12, 34, 56); }, true),
      control(
          "SetMDOControl", [](Device& d) { return d.set_mdo_control(1, 0, 1); }, false),
      control(
          "SetFlashUpdate", [](Device& d) { return d.set_flash_update(); }, false),
  };
}

Fault random_fault(std::mt19937& rng) {
  Fault f;
  f.count = 1;
  switch (rng() % 10) {
    case 0: f.kind = FaultKind::kDrop; break;
    case 1:
      f.kind = FaultKind::kDelay;
      // Mostly within the bound; one in four past it, arriving late.
      f.delay = std::chrono::milliseconds(rng() % 4 == 0 ? 1000 + rng() % 600 : rng() % 200);
      break;
    case 2: f.kind = FaultKind::kBadCrc; break;
    case 3:
      f.kind = FaultKind::kWrongLength;
      f.value = static_cast<std::uint8_t>(rng() % 4);
      break;
    case 4:
      f.kind = FaultKind::kWrongLead;
      f.value = static_cast<std::uint8_t>(1 + rng() % 200);
      break;
    case 5:
      f.kind = FaultKind::kWrongCommand;
      f.value = 0x3F;
      break;
    case 6:
      f.kind = FaultKind::kGarbageBefore;
      for (int i = 0, n = 1 + static_cast<int>(rng() % 40); i < n; ++i)
        f.bytes.push_back(static_cast<std::uint8_t>(rng()));
      break;
    case 7:
      f.kind = FaultKind::kSplit;
      f.delay = std::chrono::milliseconds(rng() % 3);
      break;
    case 8:
      f.kind = FaultKind::kResultByte;
      f.value = kInjectedResult;
      break;
    default:
      f.kind = FaultKind::kWrongClass;
      f.value = 0x04;
      break;
  }
  return f;
}

class SoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A thread started and joined first lets a runtime start its own helper
    // threads (ThreadSanitizer does) before the baseline is taken.
    std::thread([] {}).join();
    threads_before = thread_count();
    fds_before = fd_count();
  }
  void expect_resources_back() {
    EXPECT_TRUE(wait_until([&] { return thread_count() == threads_before; }, 10s))
        << thread_count() << " threads, " << threads_before << " before";
    EXPECT_EQ(fd_count(), fds_before);
  }
  int threads_before = 0;
  int fds_before = 0;
};

TEST_F(SoakTest, FaultInjectionFromFourThreadsKeepsEveryInvariant) {
  const long total = env_size("NORBECK_SOAK_TRANSACTIONS", 1500);
  const std::size_t fault_every =
      static_cast<std::size_t>(std::max(1L, env_size("NORBECK_SOAK_FAULT_EVERY", 10)));
  constexpr int kThreads = 4;
  // Once it holds the request lock, a call ends within its write (which the
  // port gives up after 1500 ms) and its 1000 ms wait for the reply, plus a
  // margin; the wait for the lock itself is the other callers' time.  The
  // margin covers the scheduling of the woken thread on a loaded two-core
  // machine: the invariant is that the call ends, not how fast.
  const auto bound = std::chrono::milliseconds(1500 + 1000) + kLoadMargin;
  {
    sim::Simulator mcu;
    mcu.set_state(fixed_state());
    ::setenv("NORBECK_PORT", mcu.slave_path().c_str(), 1);
    Device device(platform_port_provider());
    ASSERT_EQ(device.connect(), 1);

    std::atomic<long> done{0}, violations{0}, successes{0}, events_seen{0}, rss_warm{0};
    std::atomic<bool> stop{false};
    std::mutex report_mutex;
    std::string first_violation;
    std::chrono::milliseconds longest{0};

    static std::atomic<long>* events_counter;
    events_counter = &events_seen;
    device.register_callbacks([](std::uint32_t) { ++*events_counter; },
                              [](std::uint32_t) { ++*events_counter; });

    // Faults and events arrive while the workers run: about one fault per
    // ten requests, and an event now and then.
    std::thread injector([&] {
      std::mt19937 rng(20261215);
      while (!stop) {
        if (!mcu.wait_for_requests(fault_every, 50ms)) continue;
        // The simulator logs every request; forget them so that its memory
        // stays flat and only the library's growth is measured.
        mcu.clear_log();
        mcu.inject(random_fault(rng));
        if (rng() % 8 == 0)
          mcu.send_event(rng() % 2 ? 0x02 : 0x03, static_cast<std::uint8_t>(rng()));
        if (rng() % 64 == 0)
          mcu.send_raw({0xF1, 0x00, 0xF0});  // a broken frame, restarted by the next
      }
    });

    const std::vector<SoakCall> calls = soak_calls();
    std::vector<std::thread> workers;
    const auto soak_start = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        std::mt19937 rng(static_cast<std::mt19937::result_type>(1000 + t));
        long n;
        while ((n = done.fetch_add(1)) < total) {
          if (n == total / 10) rss_warm = rss_kb();
          const SoakCall& call = calls[rng() % calls.size()];
          std::string why;
          const auto start = Clock::now();
          const std::int32_t r = call.run(device, why);
          const auto took =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
          std::lock_guard<std::mutex> lock(report_mutex);
          if (took > longest) longest = took;
          if (!why.empty()) {
            if (violations++ == 0) first_violation = std::string(call.name) + ": " + why;
          }
          successes += r == 1;
        }
      });
    }
    for (auto& w : workers) w.join();
    stop = true;
    injector.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - soak_start).count();
    device.disconnect();
    device.register_callbacks(nullptr, nullptr);
    ASSERT_TRUE(device.events().wait_idle(10s));

    const auto longest_held =
        std::chrono::duration_cast<std::chrono::milliseconds>(device.longest_transaction());
    const long rss_growth = rss_kb() - rss_warm;
    std::printf(
        "soak: %ld transactions in %.1f s, %ld successes, %ld events, longest call %lld ms "
        "(%lld ms once holding the lock), rss %+ld kB after warm-up\n",
        total, seconds, successes.load(), events_seen.load(),
        static_cast<long long>(longest.count()), static_cast<long long>(longest_held.count()),
        rss_growth);
    if (!kSanitizedBuild) {
      EXPECT_LT(rss_growth, 4096);
    }
    EXPECT_EQ(violations, 0) << first_violation;
    EXPECT_LE(ms(longest_held), ms(bound)) << "longest transaction once holding the lock, in ms";
    EXPECT_GT(successes, total / 3);
  }
  expect_resources_back();
}

TEST_F(SoakTest, EventStormDeliversEveryEventOnce) {
  const long total = env_size("NORBECK_STORM_EVENTS", 2000);
  {
    sim::Simulator mcu;
    ::setenv("NORBECK_PORT", mcu.slave_path().c_str(), 1);
    Device device(platform_port_provider());
    ASSERT_EQ(device.connect(), 1);

    static std::atomic<long> per_code[256];
    static std::atomic<long> delivered;
    for (auto& c : per_code) c = 0;
    delivered = 0;
    // Every 97th code's callback is slow.
    auto callback = [](std::uint32_t code) {
      if (code % 97 == 0) std::this_thread::sleep_for(20ms);
      ++per_code[code & 0xFF];
      ++delivered;
    };
    device.register_callbacks(callback, callback);

    const long rss_start = rss_kb();
    for (long i = 0; i < total; ++i)
      mcu.send_event(i % 2 ? 0x03 : 0x02, static_cast<std::uint8_t>(i % 256));
    ASSERT_TRUE(wait_until(
        [&] { return delivered + static_cast<long>(device.events().dropped()) >= total; }, 60s))
        << delivered << " of " << total;
    // The receiver still serves requests after the storm.
    std::int32_t v = 0;
    EXPECT_EQ(device.get_mcu_version(&v), 1);
    ASSERT_TRUE(device.events().wait_idle(10s));
    const long dropped = static_cast<long>(device.events().dropped());
    std::printf("storm: %ld events, %ld delivered, %ld dropped (thread not started), rss %+ld kB\n",
                total, delivered.load(), dropped, rss_kb() - rss_start);
    EXPECT_EQ(delivered + dropped, total);
    if (dropped == 0) {
      for (int code = 0; code < 256; ++code) {
        const long expected = total / 256 + (code < total % 256 ? 1 : 0);
        ASSERT_EQ(per_code[code], expected) << "code " << code;
      }
    }
    device.disconnect();
    device.register_callbacks(nullptr, nullptr);
  }
  expect_resources_back();
}

TEST_F(SoakTest, PortLostAndReplugged) {
  const long rounds = env_size("NORBECK_PORT_LOSS_ROUNDS", 10);
  Device device(platform_port_provider());
  std::mt19937 rng(77);
  long rss_after_first = 0;
  double worst_idle_cpu = 0;
  for (long round = 0; round < rounds; ++round) {
    auto mcu = std::make_unique<sim::Simulator>();
    ::setenv("NORBECK_PORT", mcu->slave_path().c_str(), 1);
    ASSERT_EQ(device.connect(), 1) << "round " << round;
    std::int32_t v = 0;
    ASSERT_EQ(device.get_mcu_version(&v), 1) << "round " << round;

    // Calls run while the device vanishes at a random moment.
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::mutex first_bad_mutex;
    std::string first_bad;
    std::thread caller([&] {
      while (!stop) {
        std::int32_t x = -1;
        const auto start = Clock::now();
        const std::int32_t r = device.get_supply_voltage(&x);
        const auto took = Clock::now() - start;
        // One caller: it holds the lock at once, so the call ends within its
        // 1000 ms wait plus the margin.
        if (took >= 1000ms + kLoadMargin || !(r == 1 || r == -2 || r == -4)) {
          ++bad;
          std::lock_guard<std::mutex> lock(first_bad_mutex);
          if (first_bad.empty())
            first_bad =
                "result " + std::to_string(r) + " after " + std::to_string(ms(took)) + " ms";
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
    mcu->hang_up();
    ASSERT_TRUE(wait_until([&] { return device.connection().hung_up(); }, 3s)) << "round " << round;
    stop = true;
    caller.join();
    EXPECT_EQ(bad, 0) << "round " << round
                      << ": calls out of bound or with a wrong result, first: " << first_bad;

    // A dead port costs no CPU: the receiver sleeps until Disconnect.
    const double cpu0 = process_cpu_seconds();
    std::this_thread::sleep_for(50ms);
    worst_idle_cpu = std::max(worst_idle_cpu, process_cpu_seconds() - cpu0);

    const auto start = Clock::now();
    device.disconnect();
    EXPECT_LT(ms(Clock::now() - start), ms(kLoadMargin)) << "ms for Disconnect, round " << round;
    mcu.reset();
    if (round == 0) rss_after_first = rss_kb();
  }
  std::printf("port loss: %ld rounds, worst CPU in 50 ms on a dead port %.1f ms, rss %+ld kB\n",
              rounds, worst_idle_cpu * 1000, rss_kb() - rss_after_first);
  EXPECT_LT(worst_idle_cpu, 0.025);
  if (!kSanitizedBuild) {
    EXPECT_LT(rss_kb() - rss_after_first, 4096);
  }
  expect_resources_back();
}

}  // namespace
}  // namespace norbeck
