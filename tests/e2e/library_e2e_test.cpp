// Every exported device function against the simulated MCU.
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "process_stats.h"
#include "timing.h"
#include "e2e_fixture.h"

extern char** environ;

namespace norbeck::e2e {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::FaultKind;
using testing::hex;
using testing::kLoadMargin;
using testing::ms;
using testing::process_cpu_seconds;
using testing::thread_count;
using testing::wait_until;
using testing::to_hex;
using Clock = std::chrono::steady_clock;

Fault fault(FaultKind kind, int cls = -1, int cmd = -1) {
  Fault f;
  f.kind = kind;
  f.cls = cls;
  f.cmd = cmd;
  return f;
}

TEST_F(LibraryTest, EveryQueryReadsTheMcuState) {
  sim->update([](sim::McuState& s) {
    s.mcu_version = 0xFF;
    s.os_control = 1;
    s.ignition = 0;
    s.voltage_10mv = 1235;
    s.power_type = 2;
    s.delay_option = 0xB5;
    s.startup_shutdown = 3;
    s.alarm[0] = 23; s.alarm[1] = 59; s.alarm[2] = 58;
    s.wwan = 0x02;
    s.wifi = 1;
    s.lan = 1;
    s.rtc = 0x03;
    s.mdo = 0x05;
    s.mdi = 0x06;
    s.sim_card = 1;
  });
  int32_t a = -1, b = -1, c = -1, d = -1;
  EXPECT_EQ(GetMCUVersion(&a), 1); EXPECT_EQ(a, 255);
  EXPECT_EQ(GetOSControl(&a), 1); EXPECT_EQ(a, 1);
  EXPECT_EQ(GetIgnitionStatus(&a), 1); EXPECT_EQ(a, 0);
  EXPECT_EQ(GetSupplyVoltage(&a), 1); EXPECT_EQ(a, 12350);
  EXPECT_EQ(GetPowerType(&a), 1); EXPECT_EQ(a, 2);
  EXPECT_EQ(GetDelayTimeOption(&a, &b, &c, &d), 1);
  EXPECT_EQ(std::vector<int32_t>({a, b, c, d}), std::vector<int32_t>({5, 6, 0, 1}));
  EXPECT_EQ(GetStartupShutdownOption(&a), 1); EXPECT_EQ(a, 3);
  EXPECT_EQ(GetAlarmTimer(&a, &b, &c), 1);
  EXPECT_EQ(std::vector<int32_t>({a, b, c}), std::vector<int32_t>({23, 59, 58}));
  EXPECT_EQ(GetWWANStatus(&a, &b), 1); EXPECT_EQ(a, 1); EXPECT_EQ(b, 0);
  EXPECT_EQ(GetWiFiStatus(&a), 1); EXPECT_EQ(a, 1);
  EXPECT_EQ(GetLANStatus(&a), 1); EXPECT_EQ(a, 1);
  EXPECT_EQ(GetRTCStatus(&a), 1); EXPECT_EQ(a, 1);
  EXPECT_EQ(GetMDOStatus(&a, &b, &c), 1);
  EXPECT_EQ(std::vector<int32_t>({a, b, c}), std::vector<int32_t>({1, 0, 1}));
  EXPECT_EQ(GetMDIStatus(&a, &b, &c), 1);
  EXPECT_EQ(std::vector<int32_t>({a, b, c}), std::vector<int32_t>({0, 1, 1}));
  EXPECT_EQ(GetSIMCardStatus(&a), 1); EXPECT_EQ(a, 1);
}

TEST_F(LibraryTest, EveryControlChangesWhatItsQueryReads) {
  int32_t a = -1, b = -1, c = -1, d = -1;
  EXPECT_EQ(SetOSControl(1), 1);
  EXPECT_EQ(GetOSControl(&a), 1); EXPECT_EQ(a, 1);
  EXPECT_EQ(SetDelayTimeOption(2, 0, 1, 1), 1);
  EXPECT_EQ(GetDelayTimeOption(&a, &b, &c, &d), 1);
  EXPECT_EQ(std::vector<int32_t>({a, b, c, d}), std::vector<int32_t>({2, 1, 0, 1}));
  EXPECT_EQ(SetStartupShutdownOption(2), 1);
  EXPECT_EQ(GetStartupShutdownOption(&a), 1); EXPECT_EQ(a, 2);
  EXPECT_EQ(SetAlarmTimer(7, 8, 9), 1);
  EXPECT_EQ(GetAlarmTimer(&a, &b, &c), 1);
  EXPECT_EQ(std::vector<int32_t>({a, b, c}), std::vector<int32_t>({7, 8, 9}));
  EXPECT_EQ(SetWWANControl(0, 1), 1);
  EXPECT_EQ(GetWWANStatus(&a, &b), 1); EXPECT_EQ(a, 0); EXPECT_EQ(b, 1);
  EXPECT_EQ(SetWiFiControl(1), 1);
  EXPECT_EQ(GetWiFiStatus(&a), 1); EXPECT_EQ(a, 1);
  EXPECT_EQ(SetLANControl(1), 1);
  EXPECT_EQ(GetLANStatus(&a), 1); EXPECT_EQ(a, 1);
  EXPECT_EQ(SetRTCControl(1), 1);
  EXPECT_EQ(GetRTCStatus(&a), 1); EXPECT_EQ(a, 1);
  EXPECT_EQ(SetMDOControl(1, 1, 0), 1);
  EXPECT_EQ(GetMDOStatus(&a, &b, &c), 1);
  EXPECT_EQ(std::vector<int32_t>({a, b, c}), std::vector<int32_t>({1, 1, 0}));
  EXPECT_EQ(SetSIMCardSelect(1), 1);
  EXPECT_EQ(GetSIMCardStatus(&a), 1); EXPECT_EQ(a, 1);
  EXPECT_EQ(SetBootMode(2), 1);
  EXPECT_EQ(SetRTCTimer(1, 26, 0), 1);
  EXPECT_EQ(SetFlashUpdate(), 1);
  const sim::McuState s = sim->state();
  EXPECT_EQ(s.boot_mode, 2);
  EXPECT_EQ(std::vector<int>({s.clock[0], s.clock[1], s.clock[2]}), std::vector<int>({1, 26, 0}));
  EXPECT_EQ(s.flash_updates, 1u);
}

TEST_F(LibraryTest, RequestsReachTheLineByteForByte) {
  int32_t v;
  struct Case {
    std::function<int32_t()> call;
    const char* wire;
  };
  const Case cases[] = {
      {[&] { return GetMCUVersion(&v); }, "F1 00 02 01 AC F2"},
      {[&] { return GetSupplyVoltage(&v); }, "F1 00 02 0B 7C F2"},
      {[&] { return SetWiFiControl(1); }, "F1 00 03 16 01 BC F2"},
      {[&] { return SetBootMode(2); }, "F1 00 03 02 02 88 F2"},
      {[&] { return SetDelayTimeOption(0, 1, 6, 1); }, "F1 00 03 11 F0 00 7A F2"},
      {[&] { return SetRTCTimer(1, 26, 0); }, "F1 00 03 09 01 1A 00 F0 02 F2"},
      {[&] { return SetFlashUpdate(); }, "F1 00 03 20 01 48 F2"},
  };
  for (const auto& c : cases) {
    sim->clear_log();
    EXPECT_EQ(c.call(), 1) << c.wire;
    EXPECT_EQ(to_hex(sim->received_bytes()), c.wire);
  }
}

TEST_F(LibraryTest, EveryByteValuePassesUnchangedInBothDirections) {
  // Replies: the MCU version takes every value 0..255.
  // Requests: the delay-option byte packs every value 0..255.
  for (int value = 0; value < 256; ++value) {
    sim->update([value](sim::McuState& s) { s.mcu_version = static_cast<std::uint8_t>(value); });
    int32_t v = -1;
    ASSERT_EQ(GetMCUVersion(&v), 1) << value;
    ASSERT_EQ(v, value);
    const int off = value & 7, on = (value >> 3) & 7, off_sw = (value >> 6) & 1, on_sw = (value >> 7) & 1;
    ASSERT_EQ(SetDelayTimeOption(off, off_sw, on, on_sw), 1) << value;
    ASSERT_EQ(sim->state().delay_option, value);
  }
  // The line's special characters among time values: ^C, LF, CR, XON, XOFF.
  ASSERT_EQ(SetAlarmTimer(0x11, 0x13, 0x03), 1);
  ASSERT_EQ(SetRTCTimer(0x0A, 0x0D, 0x11), 1);
  sim->update([](sim::McuState& s) { s.voltage_10mv = 0x7F0D; });
  int32_t mv = 0;
  ASSERT_EQ(GetSupplyVoltage(&mv), 1);
  EXPECT_EQ(mv, 0x7F0D * 10);
  const sim::McuState s = sim->state();
  EXPECT_EQ(std::vector<int>({s.alarm[0], s.alarm[1], s.alarm[2]}), std::vector<int>({0x11, 0x13, 0x03}));
  EXPECT_EQ(std::vector<int>({s.clock[0], s.clock[1], s.clock[2]}), std::vector<int>({0x0A, 0x0D, 0x11}));
}

TEST_F(LibraryTest, RejectedArgumentsSendNothing) {
  int32_t v = 0;
  EXPECT_EQ(GetMCUVersion(nullptr), NORBECK_ERR_NULL_POINTER);
  EXPECT_EQ(GetAlarmTimer(&v, &v, nullptr), NORBECK_ERR_NULL_POINTER);
  EXPECT_EQ(SetBootMode(3), NORBECK_ERR_RANGE);
  EXPECT_EQ(SetBootMode(-1), NORBECK_ERR_RANGE);
  EXPECT_EQ(SetRTCTimer(24, 0, 0), NORBECK_ERR_RANGE);
  EXPECT_EQ(SetAlarmTimer(0, 60, 0), NORBECK_ERR_RANGE);
  EXPECT_EQ(SetMDOControl(0, 0, 2), NORBECK_ERR_RANGE);
  // A valid request afterwards is the only one the MCU has seen.
  EXPECT_EQ(GetMCUVersion(&v), 1);
  const auto requests = sim->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(to_hex(requests[0].wire), "F1 00 02 01 AC F2");
}

struct FaultCase {
  const char* name;
  Fault fault;
  int32_t expected;
};

TEST_F(LibraryTest, FaultsOnTheLineGiveTheSpecifiedCodes) {
  auto with = [](FaultKind k, std::uint8_t value = 0) {
    Fault f = fault(k);
    f.value = value;
    return f;
  };
  Fault garbage = fault(FaultKind::kGarbageBefore);
  garbage.bytes = hex("55 AA F2 F0 13 11 F1 00 02");
  Fault split = fault(FaultKind::kSplit);
  split.delay = 2ms;
  Fault slow = fault(FaultKind::kDelay);
  slow.delay = 300ms;
  const FaultCase cases[] = {
      {"dropped reply", fault(FaultKind::kDrop), NORBECK_ERR_TIMEOUT},
      {"bad CRC", fault(FaultKind::kBadCrc), NORBECK_ERR_TIMEOUT},
      {"lead byte 01", with(FaultKind::kWrongLead, 0x01), NORBECK_ERR_TIMEOUT},
      {"another command", with(FaultKind::kWrongCommand, 0x07), NORBECK_ERR_TIMEOUT},
      {"class 05", with(FaultKind::kWrongClass, 0x05), NORBECK_ERR_TIMEOUT},
      {"two data bytes", with(FaultKind::kWrongLength, 2), NORBECK_REPLY_REJECTED},
      {"no data bytes", with(FaultKind::kWrongLength, 0), NORBECK_REPLY_REJECTED},
      {"garbage before the reply", garbage, NORBECK_SUCCESS},
      {"reply split over writes", split, NORBECK_SUCCESS},
      {"reply after 300 ms", slow, NORBECK_SUCCESS},
  };
  for (const auto& c : cases) {
    sim->update([](sim::McuState& s) { s.mcu_version = 9; });
    sim->inject(c.fault);
    int32_t v = 1234;
    const auto start = Clock::now();
    EXPECT_EQ(GetMCUVersion(&v), c.expected) << c.name;
    EXPECT_LT(ms(Clock::now() - start), ms(1000ms + kLoadMargin)) << "ms for " << c.name;
    EXPECT_EQ(v, c.expected == 1 ? 9 : 1234) << c.name;
    sim->clear_faults();
  }
}

TEST_F(LibraryTest, ControlResultBytesArePassedThrough) {
  Fault f = fault(FaultKind::kResultByte);
  f.value = 0x02;
  f.count = -1;
  sim->inject(f);
  EXPECT_EQ(SetLANControl(1), 2);
  EXPECT_EQ(SetBootMode(1), 2);
  EXPECT_EQ(SetRTCTimer(1, 2, 3), 0);
  sim->clear_faults();
  f.value = 0x00;
  f.count = 1;
  sim->inject(f);
  EXPECT_EQ(SetWiFiControl(1), 0);
}

TEST_F(LibraryTest, LateReplyDoesNotDisturbTheNextRequests) {
  Fault late = fault(FaultKind::kDelay, 0x02, 0x01);
  late.delay = 1500ms;
  sim->inject(late);
  int32_t v = -1;
  EXPECT_EQ(GetMCUVersion(&v), NORBECK_ERR_TIMEOUT);
  EXPECT_EQ(v, -1);
  // Another function is served correctly while the late reply is underway
  // and after it has arrived.
  sim->update([](sim::McuState& s) { s.wifi = 1; s.lan = 0; });
  const auto until = Clock::now() + 800ms;
  while (Clock::now() < until) {
    int32_t w = -1, l = -1;
    ASSERT_EQ(GetWiFiStatus(&w), 1);
    ASSERT_EQ(w, 1);
    ASSERT_EQ(GetLANStatus(&l), 1);
    ASSERT_EQ(l, 0);
  }
  sim->update([](sim::McuState& s) { s.mcu_version = 6; });
  EXPECT_EQ(GetMCUVersion(&v), 1);
  EXPECT_EQ(v, 6);
}

TEST_F(LibraryTest, GarbageAndOverlongInputNeverBreakTheReceiver) {
  std::vector<std::uint8_t> junk = {0xF1};
  junk.insert(junk.end(), 5000, 0x42);  // overlong: dropped
  junk.push_back(0xF2);
  junk.insert(junk.end(), {0xF1, 0xF0, 0x09, 0xF2, 0xF1, 0xF2, 0xF0, 0xF1, 0x00, 0x02, 0x01});
  sim->send_raw(junk);
  int32_t v = -1;
  EXPECT_EQ(GetMCUVersion(&v), 1);
  EXPECT_EQ(v, 5);
}

TEST_F(LibraryTest, ConcurrentCallersAreSerialisedAndGetTheirOwnValues) {
  sim->update([](sim::McuState& s) { s.mcu_version = 17; s.wifi = 1; s.voltage_10mv = 1180; s.lan = 0; });
  std::atomic<int> wrong{0};
  auto worker = [&](int kind) {
    for (int i = 0; i < 100; ++i) {
      int32_t v = -1;
      switch (kind) {
        case 0: wrong += GetMCUVersion(&v) != 1 || v != 17; break;
        case 1: wrong += GetWiFiStatus(&v) != 1 || v != 1; break;
        case 2: wrong += GetSupplyVoltage(&v) != 1 || v != 11800; break;
        default: wrong += SetLANControl(0) != 1; break;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) threads.emplace_back(worker, k);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

std::atomic<int> g_shutdowns{0};
std::atomic<uint32_t> g_last_shutdown{0};
std::atomic<int> g_alarms{0};
std::atomic<uint32_t> g_last_alarm{0};
std::promise<int32_t>* g_from_callback = nullptr;
std::atomic<bool> g_release{false};

void count_shutdown(uint32_t code) { g_last_shutdown = code; ++g_shutdowns; }
void count_alarm(uint32_t code) { g_last_alarm = code; ++g_alarms; }
void query_from_callback(uint32_t) {
  int32_t v = -1;
  const int32_t r = GetMCUVersion(&v);
  g_from_callback->set_value(r == 1 ? v : r - 1000);
}
void block_until_released(uint32_t) {
  const auto until = Clock::now() + 5s;
  while (!g_release && Clock::now() < until) std::this_thread::sleep_for(1ms);
}

TEST_F(LibraryTest, EventsReachTheRegisteredCallbacks) {
  g_shutdowns = g_alarms = 0;
  RegisterCallBackFunction(count_shutdown, count_alarm);
  sim->send_event(0x02, 1);
  ASSERT_TRUE(wait_until([] { return g_shutdowns == 1; }, 2s));
  EXPECT_EQ(g_last_shutdown, 1u);
  sim->send_event(0x03, 2);
  ASSERT_TRUE(wait_until([] { return g_alarms == 1; }, 2s));
  EXPECT_EQ(g_last_alarm, 2u);
  EXPECT_EQ(g_shutdowns, 1);
  // Two events a moment apart: two calls.
  sim->send_event(0x02, 3);
  sim->send_event(0x02, 6);
  ASSERT_TRUE(wait_until([] { return g_shutdowns == 3; }, 2s));
  // Malformed events and removed registrations call nothing.  A request
  // afterwards proves the receiver has seen them.
  sim->send_frame(0x00, 0x04, 0x02, {0x01, 0x01});
  sim->send_frame(0x00, 0x04, 0x04, {0x01});
  int32_t v;
  ASSERT_EQ(GetMCUVersion(&v), 1);
  RegisterCallBackFunction(nullptr, nullptr);
  sim->send_event(0x02, 1);
  sim->send_event(0x03, 1);
  ASSERT_EQ(GetMCUVersion(&v), 1);
  std::this_thread::sleep_for(50ms);  // an erroneous call would have had time to arrive
  EXPECT_EQ(g_shutdowns, 3);
  EXPECT_EQ(g_alarms, 1);
}

TEST_F(LibraryTest, CallbackMayCallTheLibraryAndMayBlock) {
  std::promise<int32_t> result;
  g_from_callback = &result;
  RegisterCallBackFunction(query_from_callback, block_until_released);
  sim->send_event(0x02, 1);
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), 5);

  g_release = false;
  sim->send_event(0x03, 1);
  int32_t v;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(GetMCUVersion(&v), 1);
  g_release = true;
}

TEST_F(LibraryTest, BytesWaitingBeforeConnectAreDiscarded) {
  Disconnect();
  // A reply nobody asked for sits in the line's queue...
  sim->update([](sim::McuState& s) { s.mcu_version = 99; });
  sim->send_frame(0x00, 0x02, 0x01, {0x63});
  sim->send_event(0x02, 1);
  // ... until Connect purges it; the next request then times out.
  g_shutdowns = 0;
  RegisterCallBackFunction(count_shutdown, nullptr);
  ASSERT_EQ(Connect(), 1);
  sim->inject(fault(FaultKind::kDrop));
  int32_t v = -1;
  EXPECT_EQ(GetMCUVersion(&v), NORBECK_ERR_TIMEOUT);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(g_shutdowns, 0);
}

TEST_F(LibraryTest, ConnectDisconnectAreIdempotentAndLeaveOneReceiver) {
  const int base = thread_count();
  ASSERT_EQ(Connect(), 1);
  ASSERT_EQ(Connect(), 1);
  EXPECT_EQ(thread_count(), base);
  int32_t v;
  EXPECT_EQ(GetMCUVersion(&v), 1);
  const auto start = Clock::now();
  Disconnect();
  Disconnect();
  EXPECT_LT(ms(Clock::now() - start), ms(kLoadMargin)) << "ms for two Disconnects";
  EXPECT_EQ(thread_count(), base - 1);
  EXPECT_EQ(GetMCUVersion(&v), NORBECK_ERR_NOT_CONNECTED);
  ASSERT_EQ(Connect(), 1);
  EXPECT_EQ(GetMCUVersion(&v), 1);
}

TEST_F(LibraryTest, AnotherProcessCannotConnectWhileThePortIsHeld) {
  pid_t pid;
  char* argv[] = {const_cast<char*>(NORBECK_CONNECT_PROBE), nullptr};
  ASSERT_EQ(posix_spawn(&pid, NORBECK_CONNECT_PROBE, nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 100 + NORBECK_ERR_NOT_CONNECTED);

  // Released: the other process connects.
  Disconnect();
  ASSERT_EQ(posix_spawn(&pid, NORBECK_CONNECT_PROBE, nullptr, nullptr, argv, environ), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 100 + NORBECK_SUCCESS);
}

TEST_F(LibraryTest, PortLossFailsCallsWithoutSpinningAndReconnectRecovers) {
  int32_t v = -1;
  ASSERT_EQ(GetMCUVersion(&v), 1);
  sim->hang_up();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const int32_t r = GetMCUVersion(&v);
    EXPECT_TRUE(r == NORBECK_ERR_WRITE || r == NORBECK_ERR_TIMEOUT) << r;
    EXPECT_LT(ms(Clock::now() - start), ms(1000ms + kLoadMargin)) << "ms for a call on a lost port";
  }
  // The receiver sleeps on a dead port: almost no CPU while idle.
  const double cpu0 = process_cpu_seconds();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(process_cpu_seconds() - cpu0, 0.1);

  const auto start = Clock::now();
  Disconnect();
  EXPECT_LT(ms(Clock::now() - start), ms(kLoadMargin)) << "ms for Disconnect on a lost port";

  sim = std::make_unique<sim::Simulator>();
  point_at(*sim);
  ASSERT_EQ(Connect(), 1);
  EXPECT_EQ(GetMCUVersion(&v), 1);
  EXPECT_EQ(v, 5);
}

TEST(LibraryNoPort, ConnectFailsAndRequestsReturnMinusOne) {
  ::setenv("NORBECK_PORT", "/nonexistent/norbeck-port", 1);
  EXPECT_EQ(Connect(), NORBECK_ERR_NOT_CONNECTED);
  int32_t v = 3;
  EXPECT_EQ(GetMCUVersion(&v), NORBECK_ERR_NOT_CONNECTED);
  EXPECT_EQ(SetBootMode(7), NORBECK_ERR_NOT_CONNECTED);
  EXPECT_EQ(SetFlashUpdate(), NORBECK_ERR_NOT_CONNECTED);
  EXPECT_EQ(v, 3);
  // Not a terminal: opening works, configuring does not.
  ::setenv("NORBECK_PORT", "/dev/null", 1);
  EXPECT_EQ(Connect(), NORBECK_ERR_NOT_CONNECTED);
  Disconnect();
}

TEST(LibraryVersion, WritesOneZeroOnlyWithBothPointers) {
  int32_t major = -1, minor = -1;
  Get_DLL_Version(&major, nullptr);
  Get_DLL_Version(nullptr, &minor);
  EXPECT_EQ(major, -1);
  EXPECT_EQ(minor, -1);
  Get_DLL_Version(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
}

}  // namespace
}  // namespace norbeck::e2e
