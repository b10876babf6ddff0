// The request transaction and the 28 commands over a fake port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "bytes.h"
#include "device.h"
#include "fake_port.h"
#include "timing.h"

namespace norbeck {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::frame;
using testing::hex;
using testing::kLoadMargin;
using testing::ms;
using testing::to_hex;

// Pairs a command's name, printed when an expectation fails, with a call that runs that command on
// the given device and returns its status code.
struct Call {
  const char* name;
  std::function<std::int32_t(Device&)> run;
};

// Every device command with valid arguments.
std::vector<Call> all_commands() {
  // Static, so the captureless lambdas below can name them and they outlive the returned vector;
  // every call writes into the same four values, and no test reads them afterwards.
  static std::int32_t a, b, c, d;
  return {
      {"GetMCUVersion", [](Device& x) { return x.get_mcu_version(&a); }},
      {"GetOSControl", [](Device& x) { return x.get_os_control(&a); }},
      {"GetIgnitionStatus", [](Device& x) { return x.get_ignition_status(&a); }},
      {"GetSupplyVoltage", [](Device& x) { return x.get_supply_voltage(&a); }},
      {"GetPowerType", [](Device& x) { return x.get_power_type(&a); }},
      {"GetDelayTimeOption", [](Device& x) { return x.get_delay_time_option(&a, &b, &c, &d); }},
      {"GetStartupShutdownOption", [](Device& x) { return x.get_startup_shutdown_option(&a); }},
      {"GetAlarmTimer", [](Device& x) { return x.get_alarm_timer(&a, &b, &c); }},
      {"GetWWANStatus", [](Device& x) { return x.get_wwan_status(&a, &b); }},
      {"GetWiFiStatus", [](Device& x) { return x.get_wifi_status(&a); }},
      {"GetLANStatus", [](Device& x) { return x.get_lan_status(&a); }},
      {"GetRTCStatus", [](Device& x) { return x.get_rtc_status(&a); }},
      {"GetMDOStatus", [](Device& x) { return x.get_mdo_status(&a, &b, &c); }},
      {"GetMDIStatus", [](Device& x) { return x.get_mdi_status(&a, &b, &c); }},
      {"GetSIMCardStatus", [](Device& x) { return x.get_sim_card_status(&a); }},
      {"SetBootMode", [](Device& x) { return x.set_boot_mode(1); }},
      {"SetOSControl", [](Device& x) { return x.set_os_control(1); }},
      {"SetRTCTimer", [](Device& x) { return x.set_rtc_timer(1, 2, 3); }},
      {"SetDelayTimeOption", [](Device& x) { return x.set_delay_time_option(1, 1, 1, 1); }},
      {"SetStartupShutdownOption", [](Device& x) { return x.set_startup_shutdown_option(3); }},
      {"SetAlarmTimer", [](Device& x) { return x.set_alarm_timer(1, 2, 3); }},
      {"SetWWANControl", [](Device& x) { return x.set_wwan_control(1, 1); }},
      {"SetWiFiControl", [](Device& x) { return x.set_wifi_control(1); }},
      {"SetLANControl", [](Device& x) { return x.set_lan_control(1); }},
      {"SetRTCControl", [](Device& x) { return x.set_rtc_control(1); }},
      {"SetFlashUpdate", [](Device& x) { return x.set_flash_update(); }},
      {"SetMDOControl", [](Device& x) { return x.set_mdo_control(1, 1, 1); }},
      {"SetSIMCardSelect", [](Device& x) { return x.set_sim_card_select(1); }},
  };
}

// Fixture for a connected device: SetUp asserts that connect() returns 1, so every TEST_F body
// starts connected, and TearDown disconnects. The provider is declared before the device, so
// member order constructs it before the device is built from it.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(device.connect(), 1); }
  void TearDown() override { device.disconnect(); }

  // Answers every request of class cls and command cmd with data.
  void answer(std::function<Bytes(const Bytes& request)> reply) {
    // The hook runs for each request the device writes. A reply function that returns an empty
    // buffer pushes nothing, which leaves that request unanswered until its time-out.
    provider.line->on_write([this, reply](const Bytes& req) {
      const Bytes r = reply(req);
      if (!r.empty()) provider.line->push(r);
    });
  }
  // Replies to each request with a reply of its class and command carrying data.
  void answer_all_with(const Bytes& data) {
    // Bytes 2 and 3 of a written request hold its class and command, so the reply mirrors both: a
    // query request (class 02) gets a class 02 reply and a control request (class 03) gets a class
    // 03 reply.
    answer([data](const Bytes& req) { return frame(req[2], req[3], data); });
  }
  std::vector<Bytes> writes() const { return provider.line->writes(); }

  testing::FakeProvider provider;
  Device device{provider};
};

// Without connect() no request may reach the port. Each of the 28 commands returns -1, including
// calls with arguments that a connected device would reject with -6 or -13, because the connection
// is checked first.
TEST(DeviceClosed, EveryCommandReturnsMinusOneAndSendsNothing) {
  testing::FakeProvider provider;
  Device device(provider);
  for (const auto& c : all_commands()) EXPECT_EQ(c.run(device), -1) << c.name;
  // The connection check comes before the argument checks.
  EXPECT_EQ(device.get_mcu_version(nullptr), -1);
  EXPECT_EQ(device.set_boot_mode(3), -1);
  EXPECT_EQ(device.set_rtc_timer(-1, 60, 60), -1);
  EXPECT_TRUE(provider.line->writes().empty());

  // With the open failing, connect() returns -1 and the device stays closed, so each command still
  // returns -1.
  provider.fail_open = true;
  EXPECT_EQ(device.connect(), -1);
  for (const auto& c : all_commands()) EXPECT_EQ(c.run(device), -1) << c.name;
}

// connect() waits for the receiver thread to report that it started. The hook holds that report
// until release is set, so connect() stops waiting after five seconds and still returns 1. The
// lower bound 4990 leaves 10 ms for clock granularity, and the upper bound adds kLoadMargin for a
// loaded machine.
TEST(DeviceStart, ReceiverThatNeverReportsLeavesConnectReturningOneAfterFiveSeconds) {
  testing::FakeProvider provider;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  provider.on_receiver_start = [released] { released.wait(); };
  Device device(provider);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device.connect(), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(ms(took), 4990) << "ms for Connect";
  EXPECT_LT(ms(took), ms(5000ms + kLoadMargin)) << "ms for Connect";
  // Released only after connect() has returned, so the receiver can finish starting before
  // disconnect() stops it.
  release.set_value();
  device.disconnect();
}

// Each case must write exactly one request whose hex matches the expected frame. Query requests
// carry no data, and control requests carry their packed argument bytes. The data byte F0 in the
// second delay case goes out as F0 00, so that frame is one byte longer than the one carrying 8A.
TEST_F(DeviceTest, RequestsGoOutAsExactWireBytes) {
  answer_all_with({0x01});
  struct Case {
    std::function<std::int32_t(Device&)> run;
    const char* wire;
  };
  std::int32_t a, b, c, d;
  const Case cases[] = {
      {[&](Device& x) { return x.get_mcu_version(&a); }, "F1 00 02 01 AC F2"},
      {[&](Device& x) { return x.get_os_control(&a); }, "F1 00 02 07 2A F2"},
      {[&](Device& x) { return x.get_ignition_status(&a); }, "F1 00 02 0A 26 F2"},
      {[&](Device& x) { return x.get_supply_voltage(&a); }, "F1 00 02 0B 7C F2"},
      {[&](Device& x) { return x.get_power_type(&a); }, "F1 00 02 10 3E F2"},
      {[&](Device& x) { return x.get_delay_time_option(&a, &b, &c, &d); }, "F1 00 02 11 64 F2"},
      {[&](Device& x) { return x.get_startup_shutdown_option(&a); }, "F1 00 02 12 8A F2"},
      {[&](Device& x) { return x.get_alarm_timer(&a, &b, &c); }, "F1 00 02 13 D0 F2"},
      {[&](Device& x) { return x.get_wwan_status(&a, &b); }, "F1 00 02 15 56 F2"},
      {[&](Device& x) { return x.get_wifi_status(&a); }, "F1 00 02 16 B8 F2"},
      {[&](Device& x) { return x.get_lan_status(&a); }, "F1 00 02 1A EE F2"},
      {[&](Device& x) { return x.get_rtc_status(&a); }, "F1 00 02 1B B4 F2"},
      {[&](Device& x) { return x.get_mdo_status(&a, &b, &c); }, "F1 00 02 21 66 F2"},
      {[&](Device& x) { return x.get_mdi_status(&a, &b, &c); }, "F1 00 02 22 88 F2"},
      {[&](Device& x) { return x.get_sim_card_status(&a); }, "F1 00 02 2D 30 F2"},
      {[&](Device& x) { return x.set_boot_mode(2); }, "F1 00 03 02 02 88 F2"},
      {[&](Device& x) { return x.set_wifi_control(1); }, "F1 00 03 16 01 BC F2"},
      {[&](Device& x) { return x.set_delay_time_option(2, 0, 1, 1); }, "F1 00 03 11 8A 66 F2"},
      {[&](Device& x) { return x.set_delay_time_option(0, 1, 6, 1); }, "F1 00 03 11 F0 00 7A F2"},
      {[&](Device& x) { return x.set_rtc_timer(1, 26, 0); }, "F1 00 03 09 01 1A 00 F0 02 F2"},
      {[&](Device& x) { return x.set_flash_update(); }, "F1 00 03 20 01 48 F2"},
  };
  for (const auto& row : cases) {
    // Counting writes before the call proves that the call added exactly one frame and that the
    // compared frame is the one it wrote.
    const std::size_t before = writes().size();
    row.run(device);
    const auto w = writes();
    ASSERT_EQ(w.size(), before + 1) << row.wire;
    EXPECT_EQ(to_hex(w.back()), row.wire);
  }
}

TEST_F(DeviceTest, ControlArgumentsArePackedIntoTheDataBytes) {
  answer_all_with({0x01});
  struct Case {
    const char* name;
    std::function<std::int32_t(Device&)> run;
    std::uint8_t cmd;
    Bytes data;
  };
  const Case cases[] = {
      {"WWAN 1,0", [](Device& x) { return x.set_wwan_control(1, 0); }, 0x15, {0x02}},
      {"WWAN 0,1", [](Device& x) { return x.set_wwan_control(0, 1); }, 0x15, {0x01}},
      {"MDO 1,0,1", [](Device& x) { return x.set_mdo_control(1, 0, 1); }, 0x21, {0x05}},
      {"MDO 0,1,0", [](Device& x) { return x.set_mdo_control(0, 1, 0); }, 0x21, {0x02}},
      {"delay 7,1,7,1",
       [](Device& x) { return x.set_delay_time_option(7, 1, 7, 1); },
       0x11,
       {0xFF}},
      {"delay 5,0,6,1",
       [](Device& x) { return x.set_delay_time_option(5, 0, 6, 1); },
       0x11,
       {0xB5}},
      {"delay 0,1,0,0",
       [](Device& x) { return x.set_delay_time_option(0, 1, 0, 0); },
       0x11,
       {0x40}},
      {"RTC 23:59:59", [](Device& x) { return x.set_rtc_timer(23, 59, 59); }, 0x09, {23, 59, 59}},
      {"alarm 0:0:0", [](Device& x) { return x.set_alarm_timer(0, 0, 0); }, 0x13, {0, 0, 0}},
      {"startup/shutdown 3", [](Device& x) { return x.set_startup_shutdown_option(3); }, 0x12, {3}},
      {"OS control 0", [](Device& x) { return x.set_os_control(0); }, 0x07, {0}},
      {"LAN 1", [](Device& x) { return x.set_lan_control(1); }, 0x1A, {1}},
      {"RTC control 1", [](Device& x) { return x.set_rtc_control(1); }, 0x1B, {1}},
      {"SIM 1", [](Device& x) { return x.set_sim_card_select(1); }, 0x2D, {1}},
  };
  for (const auto& c : cases) {
    // Every reply here is the single byte 01, which a control call returns unchanged as 1.
    EXPECT_EQ(c.run(device), 1) << c.name;
    EXPECT_EQ(to_hex(writes().back()), to_hex(frame(0x03, c.cmd, c.data))) << c.name;
  }
}

// Each rejected argument returns -6 before anything is written, so none of the 23 cases puts a
// request on the port. Hours stop at 23 and minutes and seconds at 59, delay codes stop at 7, and
// switches take only 0 or 1. Boot mode 2 passes elsewhere while 3 fails here, and startup/shutdown
// 3 passes while 4 fails.
TEST_F(DeviceTest, OutOfRangeArgumentsReturnMinusSixAndSendNothing) {
  answer_all_with({0x01});
  const Call cases[] = {
      {"boot mode 3", [](Device& x) { return x.set_boot_mode(3); }},
      {"boot mode -1", [](Device& x) { return x.set_boot_mode(-1); }},
      {"OS control 2", [](Device& x) { return x.set_os_control(2); }},
      {"RTC hours 24", [](Device& x) { return x.set_rtc_timer(24, 0, 0); }},
      {"RTC minutes 60", [](Device& x) { return x.set_rtc_timer(0, 60, 0); }},
      {"RTC seconds 60", [](Device& x) { return x.set_rtc_timer(0, 0, 60); }},
      {"RTC seconds -1", [](Device& x) { return x.set_rtc_timer(0, 0, -1); }},
      {"alarm hours 24", [](Device& x) { return x.set_alarm_timer(24, 0, 0); }},
      {"alarm minutes 60", [](Device& x) { return x.set_alarm_timer(0, 60, 0); }},
      {"alarm seconds 60", [](Device& x) { return x.set_alarm_timer(0, 0, 60); }},
      {"alarm hours -1", [](Device& x) { return x.set_alarm_timer(-1, 0, 0); }},
      {"delay off code 8", [](Device& x) { return x.set_delay_time_option(8, 0, 0, 0); }},
      {"delay off switch 2", [](Device& x) { return x.set_delay_time_option(0, 2, 0, 0); }},
      {"delay on code 8", [](Device& x) { return x.set_delay_time_option(0, 0, 8, 0); }},
      {"delay on switch -1", [](Device& x) { return x.set_delay_time_option(0, 0, 0, -1); }},
      {"startup/shutdown 4", [](Device& x) { return x.set_startup_shutdown_option(4); }},
      {"WWAN 2", [](Device& x) { return x.set_wwan_control(2, 0); }},
      {"WWAN wake-up -1", [](Device& x) { return x.set_wwan_control(0, -1); }},
      {"Wi-Fi 2", [](Device& x) { return x.set_wifi_control(2); }},
      {"LAN -1 (nothing selected)", [](Device& x) { return x.set_lan_control(-1); }},
      {"RTC control 2", [](Device& x) { return x.set_rtc_control(2); }},
      {"MDO line 3 = 2", [](Device& x) { return x.set_mdo_control(0, 0, 2); }},
      {"SIM INT32_MIN", [](Device& x) { return x.set_sim_card_select(INT32_MIN); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(device), -6) << c.name;
  EXPECT_TRUE(writes().empty());
}

// A null out pointer in any position returns -13 before any request is written. The cases put the
// null first, in the middle and last.
TEST_F(DeviceTest, NullOutParameterReturnsMinusThirteenAndSendsNothing) {
  std::int32_t v = 0;
  const Call cases[] = {
      {"GetMCUVersion", [](Device& x) { return x.get_mcu_version(nullptr); }},
      {"GetSupplyVoltage", [](Device& x) { return x.get_supply_voltage(nullptr); }},
      {"GetAlarmTimer third", [&](Device& x) { return x.get_alarm_timer(&v, &v, nullptr); }},
      {"GetDelayTimeOption fourth",
       [&](Device& x) { return x.get_delay_time_option(&v, &v, &v, nullptr); }},
      {"GetDelayTimeOption first",
       [&](Device& x) { return x.get_delay_time_option(nullptr, &v, &v, &v); }},
      {"GetWWANStatus second", [&](Device& x) { return x.get_wwan_status(&v, nullptr); }},
      {"GetMDOStatus second", [&](Device& x) { return x.get_mdo_status(&v, nullptr, &v); }},
      {"GetMDIStatus third", [&](Device& x) { return x.get_mdi_status(&v, &v, nullptr); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(device), -13) << c.name;
  EXPECT_TRUE(writes().empty());
}

// v starts at -7 so that a missing store would show. Supply voltage reads two data bytes as an
// unsigned 16-bit value and multiplies it by 10, so FF FF gives 65535 * 10 = 655350. One-byte
// values are zero-extended, so FF gives 255 and not -1. The RTC status keeps only its low bit, so
// 02 gives 0. The alarm timer passes its bytes through unchecked, so F2 gives 242 seconds.
TEST_F(DeviceTest, QueryResultsAreZeroExtendedAndScaled) {
  std::int32_t v = -7;
  answer_all_with({0xFF, 0xFF});
  EXPECT_EQ(device.get_supply_voltage(&v), 1);
  EXPECT_EQ(v, 655350);
  answer_all_with({0xFF});
  EXPECT_EQ(device.get_mcu_version(&v), 1);
  EXPECT_EQ(v, 255);
  answer_all_with({0x02});
  EXPECT_EQ(device.get_rtc_status(&v), 1);
  EXPECT_EQ(v, 0);
  std::int32_t h = -1, m = -1, s = -1;
  answer_all_with({0x17, 0x3B, 0xF2});
  EXPECT_EQ(device.get_alarm_timer(&h, &m, &s), 1);
  EXPECT_EQ(h, 23);
  EXPECT_EQ(m, 59);
  EXPECT_EQ(s, 242);
}

// Most controls return the reply's result byte as it is: 02 gives 2 and FF gives 255. The RTC
// timer returns 0 for the same 02 byte.
TEST_F(DeviceTest, ControlResultByteIsPassedThroughExceptForTheRtcTimer) {
  answer_all_with({0x02});
  EXPECT_EQ(device.set_lan_control(1), 2);
  EXPECT_EQ(device.set_boot_mode(1), 2);
  EXPECT_EQ(device.set_rtc_timer(1, 2, 3), 0);
  answer_all_with({0x00});
  EXPECT_EQ(device.set_wifi_control(0), 0);
  answer_all_with({0xFF});
  EXPECT_EQ(device.set_sim_card_select(0), 255);
}

// Two data bytes are the wrong length for both the MDO status and the Wi-Fi control, so each call
// returns 0. The out values keep 11, 22 and 33 because a rejected reply stores nothing.
TEST_F(DeviceTest, WrongLengthReplyReturnsZeroAtOnceAndLeavesOutParameters) {
  std::int32_t a = 11, b = 22, c = 33;
  answer_all_with({0x01, 0x02});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device.get_mdo_status(&a, &b, &c), 0);
  // Well below the 1000 ms time-out: the rejected reply ends the wait.
  EXPECT_LT(ms(std::chrono::steady_clock::now() - start), 900) << "ms for a rejected reply";
  EXPECT_EQ(a, 11);
  EXPECT_EQ(b, 22);
  EXPECT_EQ(c, 33);
  EXPECT_EQ(device.set_wifi_control(1), 0);
}

// Nothing answers, so each call returns -4 after the 1000 ms time-out, taking between 990 ms and
// 1000 ms plus kLoadMargin. Running twice shows that the second call's wait is measured on its
// own, and v is never written.
TEST_F(DeviceTest, SilentMcuTimesOutWithinTheBoundAndLeavesOutParameters) {
  std::int32_t v = 1234;
  for (int i = 0; i < 2; ++i) {  // the second call is not delayed by the first
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device.get_mcu_version(&v), -4);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(ms(took), 990) << "ms for a timed-out call";
    EXPECT_LT(ms(took), ms(1000ms + kLoadMargin)) << "ms for a timed-out call";
  }
  EXPECT_EQ(v, 1234);
}

// With writes failing, queries and controls alike return -2, and the out value stays 5.
TEST_F(DeviceTest, FailedWriteReturnsMinusTwo) {
  provider.line->fail_writes(true);
  std::int32_t v = 5;
  EXPECT_EQ(device.get_mcu_version(&v), -2);
  EXPECT_EQ(device.set_flash_update(), -2);
  EXPECT_EQ(v, 5);
}

TEST_F(DeviceTest, LateReplyDoesNotCompleteAnotherOrALaterRequest) {
  std::int32_t v = 0;
  // No answer hook is installed yet, so this call times out, and the frame pushed next arrives
  // after its caller has gone.
  EXPECT_EQ(device.get_mcu_version(&v), -4);  // unanswered
  // The late reply arrives now, between requests.
  provider.line->push(frame(0x02, 0x01, {0x09}));
  // Another function is not affected.
  answer([](const Bytes& req) { return req[3] == 0x16 ? frame(0x02, 0x16, {0x01}) : Bytes{}; });
  EXPECT_EQ(device.get_wifi_status(&v), 1);
  EXPECT_EQ(v, 1);
  // The same function arms its slot again: the stale reply does not count.
  v = -1;
  answer([](const Bytes&) { return Bytes{}; });
  EXPECT_EQ(device.get_mcu_version(&v), -4);
  EXPECT_EQ(v, -1);
}

// Four threads, two per command, make 200 calls each at the same time. Every reply carries its
// command plus 100 (01 gives 101, 16 gives 122), so a reply delivered to the wrong caller, or a
// call that fails, counts as wrong.
TEST_F(DeviceTest, ConcurrentCallersGetTheirOwnReplies) {
  // The MCU answers each command with a value derived from it.
  answer([](const Bytes& req) {
    return frame(0x02, req[3], {static_cast<std::uint8_t>(req[3] + 100)});
  });
  // Atomic because all four workers increment it.
  std::atomic<int> wrong{0};
  auto worker = [&](int which) {
    for (int i = 0; i < 200; ++i) {
      std::int32_t v = -1;
      const std::int32_t r = which == 0 ? device.get_mcu_version(&v) : device.get_wifi_status(&v);
      const int expected = which == 0 ? 0x01 + 100 : 0x16 + 100;
      if (r != 1 || v != expected) ++wrong;
    }
  };
  std::thread t1(worker, 0), t2(worker, 1), t3(worker, 0), t4(worker, 1);
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  EXPECT_EQ(wrong, 0);
}

// The hook pushes the reply one byte at a time. Two stray bytes and a frame start, F1 00 02, that
// never finishes come first. The receiver must still gather the complete frame that follows across
// single-byte reads, and its data byte 05 ends up in v.
TEST_F(DeviceTest, RepliesSplitAcrossReadsAndMixedWithGarbageComplete) {
  answer([this](const Bytes&) {
    const Bytes reply = hex("55 AA F1 00 02 F1 00 02 01 05 32 F2");
    for (std::uint8_t b : reply) provider.line->push({b});
    return Bytes{};
  });
  std::int32_t v = 0;
  EXPECT_EQ(device.get_mcu_version(&v), 1);
  EXPECT_EQ(v, 5);
}

// After the port hangs up, the request's write fails with -2. The loop polls for at most 200 * 5
// ms = 1 s until the connection reports the hang-up. Because the receiver has stopped reading,
// disconnect() lets at most one more read return. A new line and a fresh connect() then bring back
// normal replies.
TEST_F(DeviceTest, HungUpPortFailsRequestsUntilReconnected) {
  provider.line->hang_up();
  std::int32_t v = 0;
  EXPECT_EQ(device.get_mcu_version(&v), -2);
  // The receiver reported the hang-up and stays asleep; Disconnect is immediate.
  for (int i = 0; i < 200 && !device.connection().hung_up(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(device.connection().hung_up());
  const std::size_t reads = provider.line->reads_returned();
  device.disconnect();
  EXPECT_LE(provider.line->reads_returned(), reads + 1);

  provider.line = std::make_shared<testing::FakeLine>();
  ASSERT_EQ(device.connect(), 1);
  answer_all_with({0x07});
  EXPECT_EQ(device.get_mcu_version(&v), 1);
  EXPECT_EQ(v, 7);
}

// connect() on an open device still returns 1 and opens the port again, so SetUp's open plus these
// two make provider.opens equal 3. Requests still work afterwards, a second disconnect() changes
// nothing, and a call after it returns -1.
TEST_F(DeviceTest, ConnectTwiceAndDisconnectTwiceAreSafe) {
  ASSERT_EQ(device.connect(), 1);
  ASSERT_EQ(device.connect(), 1);
  EXPECT_EQ(provider.opens, 3);
  answer_all_with({0x03});
  std::int32_t v = 0;
  EXPECT_EQ(device.get_mcu_version(&v), 1);
  device.disconnect();
  device.disconnect();
  EXPECT_EQ(device.get_mcu_version(&v), -1);
}

// Event callbacks reach the device through this pointer.
Device* g_device = nullptr;
// The callbacks are plain functions that take only a code, so they reach the test's device and
// promise through these globals. g_release is atomic because the test thread sets it while a
// notification thread polls it to end blocks_for_seconds.
std::promise<std::int32_t>* g_callback_result = nullptr;
std::atomic<bool> g_release{false};

// Calls the device from inside a callback and reports the value, or -100 plus the status on
// failure. A time-out (-4) therefore shows as -104 and cannot be mistaken for a value from 0 to
// 255.
void calls_the_library(std::uint32_t) {
  std::int32_t v = 0;
  const std::int32_t r = g_device->get_mcu_version(&v);
  g_callback_result->set_value(r == 1 ? v : -100 + r);
}

// Spins until g_release is set, giving up after three seconds so that a failing test cannot block
// forever.
void blocks_for_seconds(std::uint32_t) {
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!g_release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
}

// The pushed frame is the one the dispatch test sees reaching the shutdown callback with code 1.
// Here that callback runs get_mcu_version, which is answered with 2A and must yield 42 within 5 s.
// wait_idle then makes sure the callback has finished before result goes out of scope.
TEST_F(DeviceTest, CallbackMayCallTheLibrary) {
  answer_all_with({0x2A});
  std::promise<std::int32_t> result;
  g_device = &device;
  g_callback_result = &result;
  device.register_callbacks(calls_the_library, nullptr);
  provider.line->push(hex("F1 00 04 02 01 EE F2"));
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
  ASSERT_TRUE(device.events().wait_idle(5s));
  device.register_callbacks(nullptr, nullptr);
}

// A class 04 command 03 event starts a callback that blocks for up to three seconds. Meanwhile all
// 20 control calls must still get their replies, and the one event stays in flight until g_release
// frees it.
TEST_F(DeviceTest, BlockingCallbackDoesNotDelayReplies) {
  g_release = false;
  device.register_callbacks(nullptr, blocks_for_seconds);
  provider.line->push(frame(0x04, 0x03, {0x01}));
  answer_all_with({0x01});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(device.set_wifi_control(1), 1);
  EXPECT_EQ(device.events().in_flight(), 1);
  g_release = true;
  ASSERT_TRUE(device.events().wait_idle(5s));
  device.register_callbacks(nullptr, nullptr);
}

}  // namespace
}  // namespace norbeck
