// Norbeck.dll on Windows (or Wine) against the simulated MCU: every exported
// function, every return code the line can produce, framing errors,
// time-outs, late replies and events, the Win32 specifics (port names, line
// settings, receiver priority) and the BIOS version from WMI.
//
// Runs with COM5 mapped to the simulator's pseudo-terminal and the
// simulator's command channel on a second port (--control NAME, default
// COM6); tests/windows/run-conformance.sh sets both up under Wine.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Norbeck.h"
#include "bytes.h"
#include "sim_control.h"
#include "win_checks.h"

namespace norbeck::wintest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using norbeck::testing::frame;
using norbeck::testing::to_hex;

SimControl* g_sim = nullptr;
std::string g_self;  // this program, for the second-process test

std::string raw_command(const std::vector<std::uint8_t>& bytes) { return "raw " + to_hex(bytes); }

void set_port_variable(const char* value) { ::SetEnvironmentVariableA("NORBECK_PORT", value); }

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Without the MCU: no port, and the version.

TEST(NoPort, ConnectFailsAndEveryDeviceFunctionReturnsMinusOne) {
  set_port_variable("COM9");  // not mapped
  EXPECT_EQ(Connect(), NORBECK_ERR_NOT_CONNECTED);
  set_port_variable(nullptr);
  int32_t v = 3;
  // Bad arguments too: the connection is checked first.
  const std::vector<std::function<int32_t()>> calls = {
      [&] { return GetMCUVersion(&v); }, [&] { return GetMCUVersion(nullptr); },
      [&] { return GetOSControl(&v); }, [&] { return GetIgnitionStatus(&v); },
      [&] { return GetSupplyVoltage(&v); }, [&] { return GetPowerType(&v); },
      [&] { return GetDelayTimeOption(&v, &v, &v, nullptr); }, [&] { return GetStartupShutdownOption(&v); },
      [&] { return GetAlarmTimer(&v, &v, &v); }, [&] { return GetWWANStatus(&v, &v); },
      [&] { return GetWiFiStatus(&v); }, [&] { return GetLANStatus(&v); }, [&] { return GetRTCStatus(&v); },
      [&] { return GetMDOStatus(&v, &v, &v); }, [&] { return GetMDIStatus(&v, &v, &v); },
      [&] { return GetSIMCardStatus(&v); }, [] { return SetBootMode(7); }, [] { return SetOSControl(1); },
      [] { return SetRTCTimer(24, 0, 0); }, [] { return SetDelayTimeOption(1, 1, 1, 1); },
      [] { return SetStartupShutdownOption(1); }, [] { return SetAlarmTimer(1, 2, 3); },
      [] { return SetWWANControl(1, 1); }, [] { return SetWiFiControl(1); }, [] { return SetLANControl(1); },
      [] { return SetRTCControl(1); }, [] { return SetFlashUpdate(); }, [] { return SetMDOControl(1, 1, 1); },
      [] { return SetSIMCardSelect(-1); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), NORBECK_ERR_NOT_CONNECTED) << "call " << i;
  EXPECT_EQ(v, 3);
  Disconnect();
  Disconnect();
}

TEST(Version, WritesOneZeroOnlyWithBothPointers) {
  int32_t major = -1, minor = -1;
  Get_DLL_Version(&major, nullptr);
  Get_DLL_Version(nullptr, &minor);
  EXPECT_EQ(major, -1);
  EXPECT_EQ(minor, -1);
  Get_DLL_Version(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
}

// ---------------------------------------------------------------------------
// Port names and line settings.

TEST(PortNames, DefaultCom5AndTheNamesOfNorbeckPort) {
  struct Case {
    const char* variable;  // nullptr: unset
    int32_t expected;
  };
  const Case cases[] = {
      {nullptr, NORBECK_SUCCESS},            // "COM5"
      {"", NORBECK_SUCCESS},                 // empty counts as unset
      {"COM5", NORBECK_SUCCESS},
      {"\\\\.\\COM5", NORBECK_SUCCESS},
      {"COM9", NORBECK_ERR_NOT_CONNECTED},
      {"\\\\.\\COM9", NORBECK_ERR_NOT_CONNECTED},
  };
  for (const Case& c : cases) {
    set_port_variable(c.variable);
    EXPECT_EQ(Connect(), c.expected) << (c.variable ? c.variable : "(unset)");
    if (c.expected == NORBECK_SUCCESS) {
      int32_t v = -1;
      EXPECT_EQ(GetMCUVersion(&v), NORBECK_SUCCESS) << (c.variable ? c.variable : "(unset)");
    }
    Disconnect();
  }
  set_port_variable(nullptr);
}

TEST(LineSettings, ConnectSets115200EightNoneOneWithoutParityCheck) {
  if (!under_wine()) GTEST_SKIP() << "needs a second handle on COM5, which Windows refuses (not shared)";
  // Leave the line in another state first.
  HANDLE h = ::CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(::GetCommState(h, &dcb));
  dcb.BaudRate = CBR_9600;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.fParity = TRUE;
  ASSERT_TRUE(::SetCommState(h, &dcb));
  ::CloseHandle(h);

  ASSERT_EQ(Connect(), NORBECK_SUCCESS);
  h = ::CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DCB now{};
  now.DCBlength = sizeof now;
  ASSERT_TRUE(::GetCommState(h, &now));
  ::CloseHandle(h);
  Disconnect();
  EXPECT_EQ(now.BaudRate, static_cast<DWORD>(CBR_115200));
  EXPECT_EQ(now.ByteSize, 8);
  EXPECT_EQ(now.Parity, NOPARITY);
  EXPECT_EQ(now.StopBits, ONESTOPBIT);
  // Wine reads fParity back as 0 whatever was set, and DTR and RTS as
  // enabled on a pseudo-terminal (it has no modem lines): only Windows
  // reports what the library set.
  if (!under_wine()) {
    EXPECT_EQ(now.fParity, 0u);
    EXPECT_EQ(now.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(now.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
  }
}

// ---------------------------------------------------------------------------
// Connected to the simulator.

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_sim, nullptr);
    ASSERT_TRUE(g_sim->is_open()) << "the simulator has gone";
    g_sim->ok("fault clear");
    g_sim->ok("set version 5");
    ASSERT_EQ(Connect(), NORBECK_SUCCESS);
    g_sim->ok("clear");
  }
  void TearDown() override {
    Disconnect();
    RegisterCallBackFunction(nullptr, nullptr);
    if (g_sim->is_open()) g_sim->command("fault clear");
  }
};

TEST_F(LibraryTest, EveryQueryReadsTheMcuState) {
  for (const char* line : {"set version 255", "set os_control 1", "set ignition 0", "set voltage 12350",
                           "set power_type 2", "set delay_option 0xB5", "set startup_shutdown 3",
                           "set alarm 23 59 58", "set wwan 0x02", "set wifi 1", "set lan 1", "set rtc 3",
                           "set mdo 5", "set mdi 6", "set sim_card 1"}) {
    g_sim->ok(line);
  }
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
  for (const char* line : {"set os_control 0", "set delay_option 0", "set startup_shutdown 0", "set alarm 0 0 0",
                           "set wwan 0", "set wifi 0", "set lan 0", "set rtc 0", "set mdo 0", "set sim_card 0",
                           "set boot_mode 0", "set clock 0 0 0", "set flash_updates 0"}) {
    g_sim->ok(line);
  }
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
  EXPECT_EQ(g_sim->state_field("boot_mode"), "2");
  EXPECT_EQ(g_sim->state_field("clock"), "01:26:00");
  EXPECT_EQ(g_sim->state_field("flash_updates"), "1");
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
    g_sim->ok("clear");
    EXPECT_EQ(c.call(), 1) << c.wire;
    EXPECT_EQ(g_sim->request_wires(), std::vector<std::string>({c.wire}));
  }
}

TEST_F(LibraryTest, EveryByteValuePassesUnchangedInBothDirections) {
  for (int value = 0; value < 256; ++value) {
    g_sim->ok("set version " + std::to_string(value));
    int32_t v = -1;
    ASSERT_EQ(GetMCUVersion(&v), 1) << value;
    ASSERT_EQ(v, value);
    // The delay option byte packs every value 0..255 on the way out.
    const int off = value & 7, on = (value >> 3) & 7, off_sw = (value >> 6) & 1, on_sw = (value >> 7) & 1;
    ASSERT_EQ(SetDelayTimeOption(off, off_sw, on, on_sw), 1) << value;
    int32_t a = -1, b = -1, c = -1, d = -1;
    ASSERT_EQ(GetDelayTimeOption(&a, &b, &c, &d), 1) << value;
    ASSERT_EQ(std::vector<int32_t>({a, b, c, d}), std::vector<int32_t>({off, on, off_sw, on_sw})) << value;
  }
  // The line's special characters among time values: ^C, LF, CR, XON, XOFF.
  ASSERT_EQ(SetAlarmTimer(0x11, 0x13, 0x03), 1);
  ASSERT_EQ(SetRTCTimer(0x0A, 0x0D, 0x11), 1);
  EXPECT_EQ(g_sim->state_field("alarm"), "17:19:03");
  EXPECT_EQ(g_sim->state_field("clock"), "10:13:17");
}

TEST_F(LibraryTest, RejectedArgumentsSendNothing) {
  int32_t v = 0;
  EXPECT_EQ(GetMCUVersion(nullptr), NORBECK_ERR_NULL_POINTER);
  EXPECT_EQ(GetAlarmTimer(&v, &v, nullptr), NORBECK_ERR_NULL_POINTER);
  EXPECT_EQ(GetDelayTimeOption(nullptr, &v, &v, &v), NORBECK_ERR_NULL_POINTER);
  EXPECT_EQ(SetBootMode(3), NORBECK_ERR_RANGE);
  EXPECT_EQ(SetBootMode(-1), NORBECK_ERR_RANGE);
  EXPECT_EQ(SetRTCTimer(24, 0, 0), NORBECK_ERR_RANGE);
  EXPECT_EQ(SetAlarmTimer(0, 60, 0), NORBECK_ERR_RANGE);
  EXPECT_EQ(SetDelayTimeOption(8, 0, 0, 0), NORBECK_ERR_RANGE);
  EXPECT_EQ(SetMDOControl(0, 0, 2), NORBECK_ERR_RANGE);
  EXPECT_EQ(SetSIMCardSelect(2), NORBECK_ERR_RANGE);
  EXPECT_EQ(GetMCUVersion(&v), 1);
  EXPECT_EQ(g_sim->request_wires(), std::vector<std::string>({"F1 00 02 01 AC F2"}));
}

TEST_F(LibraryTest, FaultsOnTheLineGiveTheirCodes) {
  struct Case {
    const char* fault;
    int32_t expected;
  };
  const Case cases[] = {
      {"fault drop", NORBECK_ERR_TIMEOUT},
      {"fault badcrc", NORBECK_ERR_TIMEOUT},
      {"fault lead 1", NORBECK_ERR_TIMEOUT},
      {"fault command 7", NORBECK_ERR_TIMEOUT},
      {"fault class 5", NORBECK_ERR_TIMEOUT},
      {"fault length 2", NORBECK_REPLY_REJECTED},
      {"fault length 0", NORBECK_REPLY_REJECTED},
      {"fault garbage 55 AA F2 F0 13 11 F1 00 02", NORBECK_SUCCESS},
      {"fault split 2", NORBECK_SUCCESS},
      {"fault delay 300", NORBECK_SUCCESS},
  };
  g_sim->ok("set version 9");
  for (const Case& c : cases) {
    g_sim->ok(c.fault);
    int32_t v = 1234;
    const auto start = Clock::now();
    EXPECT_EQ(GetMCUVersion(&v), c.expected) << c.fault;
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 1300ms) << c.fault;
    if (c.expected == NORBECK_ERR_TIMEOUT) {
      EXPECT_GE(took, 950ms) << c.fault;
    }
    EXPECT_EQ(v, c.expected == NORBECK_SUCCESS ? 9 : 1234) << c.fault;
    g_sim->ok("fault clear");
  }
}

TEST_F(LibraryTest, ControlResultBytesArePassedThrough) {
  g_sim->ok("fault result 2 count -1");
  EXPECT_EQ(SetLANControl(1), 2);
  EXPECT_EQ(SetBootMode(1), 2);
  EXPECT_EQ(SetRTCTimer(1, 2, 3), 0);  // folded to 0
  g_sim->ok("fault clear");
  g_sim->ok("fault result 255");
  EXPECT_EQ(SetSIMCardSelect(1), 255);
  g_sim->ok("fault result 0");
  EXPECT_EQ(SetWiFiControl(1), 0);
  g_sim->ok("fault result 1");
  EXPECT_EQ(SetRTCTimer(1, 2, 3), 1);
}

TEST_F(LibraryTest, LateReplyDoesNotDisturbTheNextRequests) {
  g_sim->ok("fault delay 1500 cls 2 cmd 1");
  int32_t v = -1;
  EXPECT_EQ(GetMCUVersion(&v), NORBECK_ERR_TIMEOUT);
  EXPECT_EQ(v, -1);
  g_sim->ok("set wifi 1");
  g_sim->ok("set lan 0");
  const auto until = Clock::now() + 800ms;
  while (Clock::now() < until) {
    int32_t w = -1, l = -1;
    ASSERT_EQ(GetWiFiStatus(&w), 1);
    ASSERT_EQ(w, 1);
    ASSERT_EQ(GetLANStatus(&l), 1);
    ASSERT_EQ(l, 0);
  }
  g_sim->ok("set version 6");
  EXPECT_EQ(GetMCUVersion(&v), 1);
  EXPECT_EQ(v, 6);
}

TEST_F(LibraryTest, GarbageRestartsAndOverlongFramesNeverBreakTheReceiver) {
  std::vector<std::uint8_t> junk = {0xF1};
  junk.insert(junk.end(), 5000, 0x42);  // overlong: dropped
  junk.push_back(0xF2);
  // Stray bytes, an empty frame, a bad escape, then a start byte that the
  // next reply's own start byte restarts.
  junk.insert(junk.end(), {0x55, 0xAA, 0xF1, 0xF0, 0x09, 0xF2, 0xF1, 0xF2, 0xF0, 0xF1, 0x00, 0x02, 0x01});
  g_sim->ok(raw_command(junk));
  int32_t v = -1;
  EXPECT_EQ(GetMCUVersion(&v), 1);
  EXPECT_EQ(v, 5);
}

TEST_F(LibraryTest, FramesOfOtherClassesAndCommandsAreIgnored) {
  // A query frame of a command that exists only as a control, and a frame of
  // an unknown class: neither completes anything nor upsets the receiver.
  g_sim->ok(raw_command(frame(0x02, 0x02, {0x01})));
  g_sim->ok(raw_command(frame(0x07, 0x01, {0x63})));
  int32_t v = -1;
  EXPECT_EQ(GetMCUVersion(&v), 1);
  EXPECT_EQ(v, 5);
}

TEST_F(LibraryTest, ConcurrentCallersAreSerialisedAndGetTheirOwnValues) {
  for (const char* line : {"set version 17", "set wifi 1", "set voltage 11800", "set lan 0"}) g_sim->ok(line);
  std::atomic<int> wrong{0};
  auto worker = [&](int kind) {
    for (int i = 0; i < 50; ++i) {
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

// ---- Events ----

std::atomic<int> g_shutdowns{0};
std::atomic<uint32_t> g_last_shutdown{0};
std::atomic<int> g_alarms{0};
std::atomic<uint32_t> g_last_alarm{0};
std::atomic<DWORD> g_callback_thread{0};
std::atomic<int> g_callback_priority{0};
std::promise<int32_t>* g_from_callback = nullptr;
std::atomic<bool> g_release{false};

void count_shutdown(uint32_t code) {
  g_callback_thread = ::GetCurrentThreadId();
  g_callback_priority = ::GetThreadPriority(::GetCurrentThread());
  g_last_shutdown = code;
  ++g_shutdowns;
}
void count_alarm(uint32_t code) {
  g_last_alarm = code;
  ++g_alarms;
}
void query_from_callback(uint32_t) {
  int32_t v = -1;
  const int32_t r = GetMCUVersion(&v);
  g_from_callback->set_value(r == 1 ? v : r - 1000);
}
void block_until_released(uint32_t) {
  const auto until = Clock::now() + 5s;
  while (!g_release && Clock::now() < until) std::this_thread::sleep_for(1ms);
}

TEST_F(LibraryTest, EventsReachTheRegisteredCallbacksOnThreadsOfTheirOwn) {
  g_shutdowns = g_alarms = 0;
  RegisterCallBackFunction(count_shutdown, count_alarm);
  g_sim->ok("event shutdown 1");
  ASSERT_TRUE(wait_until([] { return g_shutdowns == 1; }, 2s));
  EXPECT_EQ(g_last_shutdown, 1u);
  // Neither the caller's thread nor the (time-critical) receiver.
  EXPECT_NE(g_callback_thread.load(), ::GetCurrentThreadId());
  EXPECT_NE(g_callback_priority.load(), THREAD_PRIORITY_TIME_CRITICAL);
  g_sim->ok("event alarm 2");
  ASSERT_TRUE(wait_until([] { return g_alarms == 1; }, 2s));
  EXPECT_EQ(g_last_alarm, 2u);
  EXPECT_EQ(g_shutdowns, 1);
  g_sim->ok("event shutdown 3");
  g_sim->ok("event shutdown 255");
  ASSERT_TRUE(wait_until([] { return g_shutdowns == 3; }, 2s));
  // Two data bytes, an unknown event command: nothing.  A request after them
  // proves the receiver has read them.
  g_sim->ok(raw_command(frame(0x04, 0x02, {0x01, 0x01})));
  g_sim->ok(raw_command(frame(0x04, 0x04, {0x01})));
  int32_t v;
  ASSERT_EQ(GetMCUVersion(&v), 1);
  RegisterCallBackFunction(nullptr, nullptr);
  g_sim->ok("event shutdown 1");
  g_sim->ok("event alarm 1");
  ASSERT_EQ(GetMCUVersion(&v), 1);
  std::this_thread::sleep_for(50ms);  // an erroneous call would have had time to arrive
  EXPECT_EQ(g_shutdowns, 3);
  EXPECT_EQ(g_alarms, 1);
}

TEST_F(LibraryTest, CallbackMayCallTheLibraryAndMayBlock) {
  std::promise<int32_t> result;
  g_from_callback = &result;
  RegisterCallBackFunction(query_from_callback, block_until_released);
  g_sim->ok("event shutdown 1");
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), 5);

  g_release = false;
  g_sim->ok("event alarm 1");
  int32_t v;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(GetMCUVersion(&v), 1);
  g_release = true;
}

TEST_F(LibraryTest, BytesWaitingBeforeConnectAreDiscarded) {
  Disconnect();
  g_sim->ok("set version 99");
  g_sim->ok(raw_command(frame(0x02, 0x01, {0x63})));
  g_sim->ok("event shutdown 1");
  g_shutdowns = 0;
  RegisterCallBackFunction(count_shutdown, nullptr);
  ASSERT_EQ(Connect(), 1);
  g_sim->ok("fault drop");
  int32_t v = -1;
  EXPECT_EQ(GetMCUVersion(&v), NORBECK_ERR_TIMEOUT);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(g_shutdowns, 0);
}

TEST_F(LibraryTest, OneTimeCriticalReceiverWhileConnected) {
  const std::size_t base = thread_ids().size();
  EXPECT_EQ(time_critical_threads(), 1);
  ASSERT_EQ(Connect(), 1);
  ASSERT_EQ(Connect(), 1);
  EXPECT_EQ(thread_ids().size(), base);
  EXPECT_EQ(time_critical_threads(), 1);
  int32_t v;
  EXPECT_EQ(GetMCUVersion(&v), 1);
  const auto start = Clock::now();
  Disconnect();
  Disconnect();
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(thread_ids().size(), base - 1);
  EXPECT_EQ(time_critical_threads(), 0);
  EXPECT_EQ(GetMCUVersion(&v), NORBECK_ERR_NOT_CONNECTED);
  ASSERT_EQ(Connect(), 1);
  EXPECT_EQ(GetMCUVersion(&v), 1);
}

TEST_F(LibraryTest, AnotherProcessCannotConnectWhileThePortIsHeld) {
  if (under_wine()) GTEST_SKIP() << "Wine does not enforce share mode 0: a second open of COM5 succeeds";
  auto probe = [] {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string cmd = "\"" + g_self + "\" --connect-probe";
    if (!::CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1000;
    ::WaitForSingleObject(pi.hProcess, 30000);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return static_cast<int>(code);
  };
  EXPECT_EQ(probe(), 100 + NORBECK_ERR_NOT_CONNECTED);
  Disconnect();
  EXPECT_EQ(probe(), 100 + NORBECK_SUCCESS);
}

// ---- BIOS version ----

struct ComThread {
  // Runs fn on a new thread, inside CoInitializeEx(mode) when mode >= 0.
  static void run(int mode, const std::function<void()>& fn) {
    std::thread([&] {
      HRESULT hr = S_OK;
      if (mode >= 0) hr = ::CoInitializeEx(nullptr, static_cast<DWORD>(mode));
      fn();
      if (mode >= 0 && SUCCEEDED(hr)) ::CoUninitialize();
    }).join();
  }
};

TEST(BiosVersion, WmiAnswersAndBothFunctionsAgree) {
  char narrow[64];
  std::memset(narrow, 'x', sizeof narrow);
  ASSERT_EQ(Get_BIOS_Version(narrow, sizeof narrow), 1);
  wchar_t wide[64];
  ASSERT_EQ(Get_BIOS_Version_W(wide, 64), 1);
  if (under_wine()) {
    // Wine's MSSMBios_RawSMBiosTables has no SmbiosMajorVersion and a null
    // SMBiosData: the read succeeds without table data, the walk finds an
    // empty version.
    EXPECT_STREQ(narrow, "");
    EXPECT_STREQ(wide, L"");
  } else {
    wchar_t expected[64] = {};
    ::MultiByteToWideChar(CP_ACP, 0, narrow, -1, expected, 64);
    EXPECT_STREQ(wide, expected);
  }
}

TEST(BiosVersion, BufferLimits) {
  char narrow[64];
  std::memset(narrow, 'x', sizeof narrow);
  EXPECT_EQ(Get_BIOS_Version(nullptr, 32), 0);
  EXPECT_EQ(Get_BIOS_Version(narrow, 0), 0);
  EXPECT_EQ(narrow[0], 'x');
  const int ok = Get_BIOS_Version(narrow, sizeof narrow);
  ASSERT_EQ(ok, 1);
  const std::size_t len = std::strlen(narrow);
  // Exactly fitting works; one byte less fails with an empty text.
  char exact[64];
  EXPECT_EQ(Get_BIOS_Version(exact, static_cast<int32_t>(len + 1)), 1);
  EXPECT_STREQ(exact, narrow);
  if (len > 0) {
    std::memset(exact, 'x', sizeof exact);
    EXPECT_EQ(Get_BIOS_Version(exact, static_cast<int32_t>(len)), 0);
    EXPECT_STREQ(exact, "");
  }
  wchar_t wide[64];
  std::fill(wide, wide + 64, L'x');
  EXPECT_EQ(Get_BIOS_Version_W(nullptr, 32), 0);
  EXPECT_EQ(Get_BIOS_Version_W(wide, static_cast<uint32_t>(len)), 0);  // capacity = length: not written
  EXPECT_EQ(wide[0], L'x');
  EXPECT_EQ(Get_BIOS_Version_W(wide, static_cast<uint32_t>(len + 1)), 1);
  EXPECT_EQ(wide[len], L'\0');
}

TEST(BiosVersion, SingleThreadedApartmentGetsZeroAndComIsLeftAsFound) {
  int narrow_result = -1, wide_result = -1;
  ComThread::run(COINIT_APARTMENTTHREADED, [&] {
    char narrow[32];
    wchar_t wide[32];
    narrow_result = Get_BIOS_Version(narrow, 32);
    wide_result = Get_BIOS_Version_W(wide, 32);
  });
  EXPECT_EQ(narrow_result, 0);
  EXPECT_EQ(wide_result, 0);

  // A thread outside COM: the call leaves COM uninitialised again, so the
  // thread can enter a single-threaded apartment afterwards.
  HRESULT after = E_FAIL;
  ComThread::run(-1, [&] {
    char narrow[32];
    narrow_result = Get_BIOS_Version(narrow, 32);
    after = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(after)) ::CoUninitialize();
  });
  EXPECT_EQ(narrow_result, 1);
  EXPECT_EQ(after, S_OK);

  // A thread already in the multithreaded apartment: the call's own
  // initialisation is matched by exactly one CoUninitialize.
  ComThread::run(-1, [&] {
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    wchar_t wide[32];
    wide_result = Get_BIOS_Version_W(wide, 32);
    const HRESULT still_mta = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(still_mta)) ::CoUninitialize();
    EXPECT_EQ(still_mta, RPC_E_CHANGED_MODE);
    ::CoUninitialize();
    after = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(after)) ::CoUninitialize();
  });
  EXPECT_EQ(wide_result, 1);
  EXPECT_EQ(after, S_OK);
}

TEST_F(LibraryTest, BiosVersionIsTheSameWithAConnectionOpen) {
  char connected[64] = {};
  ASSERT_EQ(Get_BIOS_Version(connected, sizeof connected), 1);
  Disconnect();
  char alone[64] = {};
  ASSERT_EQ(Get_BIOS_Version(alone, sizeof alone), 1);
  EXPECT_STREQ(connected, alone);
  EXPECT_TRUE(g_sim->request_wires().empty());  // nothing went to the MCU
}

// ---- Last: the MCU's line goes away, and the simulator with it ----

class PortLoss : public LibraryTest {};

TEST_F(PortLoss, CallsFailWithoutSpinningAndDisconnectIsQuick) {
  int32_t v = -1;
  ASSERT_EQ(GetMCUVersion(&v), 1);
  g_sim->quit();  // the simulator ends: its pseudo-terminal is gone
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const int32_t r = GetMCUVersion(&v);
    EXPECT_TRUE(r == NORBECK_ERR_WRITE || r == NORBECK_ERR_TIMEOUT) << r;
    EXPECT_LT(Clock::now() - start, 1300ms);
  }
  // The receiver polls once a millisecond: little CPU while the line is dead.
  const double cpu0 = process_cpu_seconds();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(process_cpu_seconds() - cpu0, 0.1);
  const auto start = Clock::now();
  Disconnect();
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(Connect(), NORBECK_ERR_NOT_CONNECTED);  // COM5 is gone with it
}

}  // namespace
}  // namespace norbeck::wintest

int main(int argc, char** argv) {
  std::string control = "COM6";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--connect-probe") {  // the second process of the busy-port test
      const int32_t r = Connect();
      Disconnect();
      return 100 + r;
    }
    if (a == "--control" && i + 1 < argc) control = argv[++i];
  }
  char self[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  norbeck::wintest::g_self = self;
  ::SetEnvironmentVariableA("NORBECK_PORT", nullptr);

  ::testing::InitGoogleTest(&argc, argv);
  norbeck::wintest::SimControl sim;
  std::string error;
  if (!sim.open(control, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::printf("simulator on %s, commands on %s%s\n", sim.slave_path().c_str(), control.c_str(),
              norbeck::wintest::under_wine() ? " (under Wine)" : "");
  norbeck::wintest::g_sim = &sim;
  const int rc = RUN_ALL_TESTS();
  sim.quit();
  return rc;
}
