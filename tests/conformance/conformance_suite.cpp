// The conformance suite: every exported device function against the
// simulated MCU, every return code the line can produce, framing errors,
// time-outs, a late reply, events and callbacks, bytes purged at Connect.
// The same tests run on Linux (ctest: the simulator in process, and through
// norbeck-mcu-sim's text commands) and on Windows under Wine (through the
// text commands on a second serial port).  Platform-only cases:
// tests/e2e/library_e2e_test.cpp (Linux) and tests/windows/conformance_test.cpp.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "conformance.h"
#include "timing.h"

namespace norbeck::conformance {
namespace {

using namespace std::chrono_literals;
using testing::hex;
using testing::kEventWait;
using testing::kLoadMargin;
using testing::ms;
using testing::to_hex;
using Clock = std::chrono::steady_clock;

// Builds a fault for the simulator; cls and cmd stay -1 when the caller gives no class or command
// to aim it at.
Fault fault(FaultKind kind, int cls = -1, int cmd = -1) {
  Fault f;
  f.kind = kind;
  f.cls = cls;
  f.cmd = cmd;
  return f;
}

// The hex text of each request the simulator logged, in order, for comparison with the expected
// wire strings.
std::vector<std::string> request_wires() {
  std::vector<std::string> wires;
  for (const Request& r : sim().requests()) wires.push_back(to_hex(r.wire));
  return wires;
}

// ---------------------------------------------------------------------------
// Without the MCU: no port, and the version.

TEST(ConformanceNoPort, ConnectFailsAndEveryDeviceFunctionReturnsMinusOne) {
  // Points the library at a port that does not exist, so Connect fails and no test fixture is
  // used.
  set_port_variable(missing_port());
  EXPECT_EQ(Connect(), NORBECK_ERR_NOT_CONNECTED);
  // Sentinel: every call below passes &v, and the final check proves that none of them wrote to
  // it.
  int32_t v = 3;
  // Bad arguments too: the connection is checked first.
  const std::vector<std::function<int32_t()>> calls = {
      [&] { return GetMCUVersion(&v); },
      [&] { return GetMCUVersion(nullptr); },
      [&] { return GetOSControl(&v); },
      [&] { return GetIgnitionStatus(&v); },
      [&] { return GetSupplyVoltage(&v); },
      [&] { return GetPowerType(&v); },
      [&] { return GetDelayTimeOption(&v, &v, &v, nullptr); },
      [&] { return GetStartupShutdownOption(&v); },
      [&] { return GetAlarmTimer(&v, &v, &v); },
      [&] { return GetWWANStatus(&v, &v); },
      [&] { return GetWiFiStatus(&v); },
      [&] { return GetLANStatus(&v); },
      [&] { return GetRTCStatus(&v); },
      [&] { return GetMDOStatus(&v, &v, &v); },
      [&] { return GetMDIStatus(&v, &v, &v); },
      [&] { return GetSIMCardStatus(&v); },
      [] { return SetBootMode(7); },
      [] { return SetOSControl(1); },
      [] { return SetRTCTimer(24, 0, 0); },
      [] { return SetDelayTimeOption(1, 1, 1, 1); },
      [] { return SetStartupShutdownOption(1); },
      [] { return SetAlarmTimer(1, 2, 3); },
      [] { return SetWWANControl(1, 1); },
      [] { return SetWiFiControl(1); },
      [] { return SetLANControl(1); },
      [] { return SetRTCControl(1); },
      [] { return SetFlashUpdate(); },
      [] { return SetMDOControl(1, 1, 1); },
      [] { return SetSIMCardSelect(-1); },
  };
  // Even calls with null pointers or out-of-range values must report the missing connection, since
  // that check comes before argument checks.
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i](), NORBECK_ERR_NOT_CONNECTED) << "call " << i;
  EXPECT_EQ(v, 3);
  // Disconnect without a connection, twice in a row, must return without harm.
  Disconnect();
  Disconnect();
}

// Get_DLL_Version has no return value to check, so untouched -1 sentinels show that it wrote
// nothing while either pointer was null.
TEST(ConformanceVersion, WritesOneZeroOnlyWithBothPointers) {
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
// Queries and controls.

TEST_F(Conformance, EveryQueryReadsTheMcuState) {
  // Every queried field gets a value that differs from the state reset() leaves, so each query has
  // to read the MCU rather than echo a default.
  sim().update([](McuState& s) {
    s.mcu_version = 0xFF;
    s.os_control = 1;
    s.ignition = 0;
    s.voltage_10mv = 1235;
    s.power_type = 2;
    s.delay_option = 0xB5;
    s.startup_shutdown = 3;
    s.alarm[0] = 23;
    s.alarm[1] = 59;
    s.alarm[2] = 58;
    s.wwan = 0x02;
    s.wifi = 1;
    s.lan = 1;
    s.rtc = 0x03;
    s.mdo = 0x05;
    s.mdi = 0x06;
    s.sim_card = 1;
  });
  int32_t a = -1, b = -1, c = -1, d = -1;
  EXPECT_EQ(GetMCUVersion(&a), 1);
  EXPECT_EQ(a, 255);
  EXPECT_EQ(GetOSControl(&a), 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(GetIgnitionStatus(&a), 1);
  EXPECT_EQ(a, 0);
  // Supply voltage is kept in units of 10 mV and returned in mV: 1235 becomes 12350.
  EXPECT_EQ(GetSupplyVoltage(&a), 1);
  EXPECT_EQ(a, 12350);
  EXPECT_EQ(GetPowerType(&a), 1);
  EXPECT_EQ(a, 2);
  // 0xB5 is binary 10110101: bits 0-2 give 5, bits 3-5 give 6, bit 6 gives 0 and bit 7 gives 1,
  // hence {5, 6, 0, 1}.
  EXPECT_EQ(GetDelayTimeOption(&a, &b, &c, &d), 1);
  EXPECT_EQ(std::vector<int32_t>({a, b, c, d}), std::vector<int32_t>({5, 6, 0, 1}));
  EXPECT_EQ(GetStartupShutdownOption(&a), 1);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(GetAlarmTimer(&a, &b, &c), 1);
  EXPECT_EQ(std::vector<int32_t>({a, b, c}), std::vector<int32_t>({23, 59, 58}));
  EXPECT_EQ(GetWWANStatus(&a, &b), 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(GetWiFiStatus(&a), 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(GetLANStatus(&a), 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(GetRTCStatus(&a), 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(GetMDOStatus(&a, &b, &c), 1);
  // 0x05 and 0x06 give their low three bits lowest first: {1, 0, 1} and {0, 1, 1}.
  EXPECT_EQ(std::vector<int32_t>({a, b, c}), std::vector<int32_t>({1, 0, 1}));
  EXPECT_EQ(GetMDIStatus(&a, &b, &c), 1);
  EXPECT_EQ(std::vector<int32_t>({a, b, c}), std::vector<int32_t>({0, 1, 1}));
  EXPECT_EQ(GetSIMCardStatus(&a), 1);
  EXPECT_EQ(a, 1);
}

TEST_F(Conformance, EveryControlChangesWhatItsQueryReads) {
  int32_t a = -1, b = -1, c = -1, d = -1;
  EXPECT_EQ(SetOSControl(1), 1);
  EXPECT_EQ(GetOSControl(&a), 1);
  EXPECT_EQ(a, 1);
  // SetDelayTimeOption takes the two switches between the two values (off, off_sw, on, on_sw),
  // while the query returns (off, on, off_sw, on_sw); hence {2, 1, 0, 1}.
  EXPECT_EQ(SetDelayTimeOption(2, 0, 1, 1), 1);
  EXPECT_EQ(GetDelayTimeOption(&a, &b, &c, &d), 1);
  EXPECT_EQ(std::vector<int32_t>({a, b, c, d}), std::vector<int32_t>({2, 1, 0, 1}));
  EXPECT_EQ(SetStartupShutdownOption(2), 1);
  EXPECT_EQ(GetStartupShutdownOption(&a), 1);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(SetAlarmTimer(7, 8, 9), 1);
  EXPECT_EQ(GetAlarmTimer(&a, &b, &c), 1);
  EXPECT_EQ(std::vector<int32_t>({a, b, c}), std::vector<int32_t>({7, 8, 9}));
  EXPECT_EQ(SetWWANControl(0, 1), 1);
  EXPECT_EQ(GetWWANStatus(&a, &b), 1);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(SetWiFiControl(1), 1);
  EXPECT_EQ(GetWiFiStatus(&a), 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(SetLANControl(1), 1);
  EXPECT_EQ(GetLANStatus(&a), 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(SetRTCControl(1), 1);
  EXPECT_EQ(GetRTCStatus(&a), 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(SetMDOControl(1, 1, 0), 1);
  EXPECT_EQ(GetMDOStatus(&a, &b, &c), 1);
  EXPECT_EQ(std::vector<int32_t>({a, b, c}), std::vector<int32_t>({1, 1, 0}));
  EXPECT_EQ(SetSIMCardSelect(1), 1);
  EXPECT_EQ(GetSIMCardStatus(&a), 1);
  EXPECT_EQ(a, 1);
  // Controls without a query: the MCU's state shows them.
  EXPECT_EQ(SetBootMode(2), 1);
  EXPECT_EQ(SetRTCTimer(1, 26, 0), 1);
  EXPECT_EQ(SetFlashUpdate(), 1);
  // SetBootMode, SetRTCTimer and SetFlashUpdate have no matching query, so their effect is read
  // from the simulator's state.
  const McuState s = sim().state();
  EXPECT_EQ(s.boot_mode, 2);
  EXPECT_EQ(std::vector<int>({s.clock[0], s.clock[1], s.clock[2]}), std::vector<int>({1, 26, 0}));
  EXPECT_EQ(s.flash_updates, 1u);
}

TEST_F(Conformance, RequestsReachTheLineByteForByte) {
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
    // Clearing the log first leaves only this call's bytes to compare.
    sim().clear_log();
    EXPECT_EQ(c.call(), 1) << c.wire;
    // Nothing before, between or after the frame.
    EXPECT_EQ(to_hex(sim().received_bytes()), c.wire);
    EXPECT_EQ(request_wires(), std::vector<std::string>({c.wire}));
  }
}

TEST_F(Conformance, EveryByteValuePassesUnchangedInBothDirections) {
  // Replies: the MCU version takes every value 0..255.
  // Requests: the delay-option byte packs every value 0..255.
  for (int value = 0; value < 256; ++value) {
    // Both directions in one pass: the version byte tests replies, the packed delay-option byte
    // tests requests.
    sim().update([value](McuState& s) { s.mcu_version = static_cast<std::uint8_t>(value); });
    int32_t v = -1;
    ASSERT_EQ(GetMCUVersion(&v), 1) << value;
    ASSERT_EQ(v, value);
    // Splits value into the four arguments, which the library must pack back into the same byte;
    // 0xB5, for example, gives 5, 6, 0 and 1.
    const int off = value & 7, on = (value >> 3) & 7, off_sw = (value >> 6) & 1,
              on_sw = (value >> 7) & 1;
    ASSERT_EQ(SetDelayTimeOption(off, off_sw, on, on_sw), 1) << value;
    ASSERT_EQ(sim().state().delay_option, value);
    int32_t a = -1, b = -1, c = -1, d = -1;
    ASSERT_EQ(GetDelayTimeOption(&a, &b, &c, &d), 1) << value;
    ASSERT_EQ(std::vector<int32_t>({a, b, c, d}), std::vector<int32_t>({off, on, off_sw, on_sw}))
        << value;
  }
  // The line's special characters among time values: ^C, LF, CR, XON, XOFF.
  ASSERT_EQ(SetAlarmTimer(0x11, 0x13, 0x03), 1);
  ASSERT_EQ(SetRTCTimer(0x0A, 0x0D, 0x11), 1);
  // The low byte of this voltage is one of the special characters; the result must still be the
  // raw value times ten.
  sim().update([](McuState& s) { s.voltage_10mv = 0x7F0D; });
  int32_t mv = 0;
  ASSERT_EQ(GetSupplyVoltage(&mv), 1);
  EXPECT_EQ(mv, 0x7F0D * 10);
  const McuState s = sim().state();
  EXPECT_EQ(std::vector<int>({s.alarm[0], s.alarm[1], s.alarm[2]}),
            std::vector<int>({0x11, 0x13, 0x03}));
  EXPECT_EQ(std::vector<int>({s.clock[0], s.clock[1], s.clock[2]}),
            std::vector<int>({0x0A, 0x0D, 0x11}));
}

TEST_F(Conformance, RejectedArgumentsSendNothing) {
  int32_t v = 0;
  // Each of these calls must be rejected before anything is written to the line.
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
  // A valid request afterwards is the only thing the MCU has seen.
  EXPECT_EQ(GetMCUVersion(&v), 1);
  EXPECT_EQ(to_hex(sim().received_bytes()), "F1 00 02 01 AC F2");
  EXPECT_EQ(request_wires(), std::vector<std::string>({"F1 00 02 01 AC F2"}));
}

// ---------------------------------------------------------------------------
// The line misbehaves.

TEST_F(Conformance, FaultsOnTheLineGiveTheirCodes) {
  // A fault that carries a replacement byte value, such as the wrong lead byte or length.
  auto with = [](FaultKind k, std::uint8_t value) {
    Fault f = fault(k);
    f.value = value;
    return f;
  };
  Fault garbage = fault(FaultKind::kGarbageBefore);
  garbage.bytes = hex("55 AA F2 F0 13 11 F1 00 02");
  Fault split = fault(FaultKind::kSplit);
  // The reply arrives in pieces 2 ms apart, so the receiver has to join partial reads.
  split.delay = 2ms;
  Fault slow = fault(FaultKind::kDelay);
  // Late, but well within the one-second limit, so the call still succeeds.
  slow.delay = 300ms;
  const struct {
    const char* name;
    Fault fault;
    int32_t expected;
  } cases[] = {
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
  sim().update([](McuState& s) { s.mcu_version = 9; });
  for (const auto& c : cases) {
    sim().inject(c.fault);
    int32_t v = 1234;
    const auto start = Clock::now();
    EXPECT_EQ(GetMCUVersion(&v), c.expected) << c.name;
    const auto took = Clock::now() - start;
    // No case may take longer than the one-second limit plus the margin for a loaded machine.
    EXPECT_LT(ms(took), ms(1000ms + kLoadMargin)) << "ms for " << c.name;
    // Replies that do not match the request are ignored, so the call has to wait out almost the
    // full second; a matching reply with the wrong length ends the call at once with
    // REPLY_REJECTED.
    if (c.expected == NORBECK_ERR_TIMEOUT) {
      EXPECT_GE(ms(took), 950) << "ms for " << c.name;
    }
    // The output is written only on success; on any error the 1234 sentinel must survive.
    EXPECT_EQ(v, c.expected == NORBECK_SUCCESS ? 9 : 1234) << c.name;
    // Clearing after each case keeps one fault from affecting the next.
    sim().clear_faults();
  }
}

TEST_F(Conformance, ControlResultBytesArePassedThrough) {
  Fault f = fault(FaultKind::kResultByte);
  f.value = 0x02;
  // count -1 keeps the fault on every reply until clear_faults; the loop below uses count 1 for a
  // single reply.
  f.count = -1;
  sim().inject(f);
  EXPECT_EQ(SetLANControl(1), 2);
  EXPECT_EQ(SetBootMode(1), 2);
  // Unlike the other controls, SetRTCTimer returns 0 for result byte 2, while 0x01 below gives 1.
  EXPECT_EQ(SetRTCTimer(1, 2, 3), 0);  // folded to 0
  sim().clear_faults();
  const struct {
    std::uint8_t result;
    std::function<int32_t()> call;
    int32_t expected;
  } once[] = {
      {0xFF, [] { return SetSIMCardSelect(1); }, 255},
      {0x00, [] { return SetWiFiControl(1); }, 0},
      {0x01, [] { return SetRTCTimer(1, 2, 3); }, 1},
  };
  for (const auto& c : once) {
    f.value = c.result;
    f.count = 1;
    sim().inject(f);
    EXPECT_EQ(c.call(), c.expected) << int{c.result};
  }
}

TEST_F(Conformance, LateReplyDoesNotDisturbTheNextRequests) {
  // Delays only the reply to class 0x02, command 0x01, the version query, by 1.5 s, past the
  // one-second time-out.
  Fault late = fault(FaultKind::kDelay, 0x02, 0x01);
  late.delay = 1500ms;
  sim().inject(late);
  int32_t v = -1;
  EXPECT_EQ(GetMCUVersion(&v), NORBECK_ERR_TIMEOUT);
  EXPECT_EQ(v, -1);
  // Another function is served correctly while the late reply is underway
  // and after it has arrived.
  sim().update([](McuState& s) {
    s.wifi = 1;
    s.lan = 0;
  });
  // Roughly 800 ms of requests after the ~1 s time-out covers the moment the late reply arrives,
  // about 1.5 s after the request.
  const auto until = Clock::now() + 800ms;
  while (Clock::now() < until) {
    int32_t w = -1, l = -1;
    ASSERT_EQ(GetWiFiStatus(&w), 1);
    ASSERT_EQ(w, 1);
    ASSERT_EQ(GetLANStatus(&l), 1);
    ASSERT_EQ(l, 0);
  }
  sim().update([](McuState& s) { s.mcu_version = 6; });
  // The late reply still carries the earlier version; getting 6 proves it was not taken as this
  // request's answer.
  EXPECT_EQ(GetMCUVersion(&v), 1);
  EXPECT_EQ(v, 6);
}

TEST_F(Conformance, GarbageRestartsAndOverlongFramesNeverBreakTheReceiver) {
  std::vector<std::uint8_t> junk = {0xF1};
  // 5000 bytes between frame markers overflow the receiver's frame buffer, so the frame is
  // dropped.
  junk.insert(junk.end(), 5000, 0x42);  // overlong: dropped
  junk.push_back(0xF2);
  // Stray bytes, an empty frame, a bad escape, then a start byte that the
  // next reply's own start byte restarts.
  junk.insert(junk.end(),
              {0x55, 0xAA, 0xF1, 0xF0, 0x09, 0xF2, 0xF1, 0xF2, 0xF0, 0xF1, 0x00, 0x02, 0x01});
  // The junk goes out as one raw write, not as frames, so the receiver sees it as a single stream.
  sim().send_raw(junk);
  int32_t v = -1;
  // 5 is the version reset() leaves, so the reply came from the simulator, not from any fragment
  // of the junk.
  EXPECT_EQ(GetMCUVersion(&v), 1);
  EXPECT_EQ(v, 5);
}

TEST_F(Conformance, FramesOfOtherClassesAndCommandsAreIgnored) {
  // A query frame of a command that exists only as a control, and a frame of
  // an unknown class: neither completes anything nor upsets the receiver.
  sim().send_frame(0x00, 0x02, 0x02, {0x01});
  sim().send_frame(0x00, 0x07, 0x01, {0x63});
  int32_t v = -1;
  EXPECT_EQ(GetMCUVersion(&v), 1);
  EXPECT_EQ(v, 5);
}

TEST_F(Conformance, ConcurrentCallersAreSerialisedAndGetTheirOwnValues) {
  sim().update([](McuState& s) {
    s.mcu_version = 17;
    s.wifi = 1;
    s.voltage_10mv = 1180;
    s.lan = 0;
  });
  // Counts failed calls across threads; each thread adds 1 for a bad return code or a value meant
  // for another caller.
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
  // Four threads with a different function each, 100 calls apiece, so replies could only be mixed
  // up if requests overlapped.
  for (int k = 0; k < 4; ++k) threads.emplace_back(worker, k);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// ---------------------------------------------------------------------------
// Events and callbacks.

std::atomic<int> g_shutdowns{0};
// Callbacks receive only the event code, so results go through globals; they are atomic because
// library threads write them while the test thread reads.
std::atomic<uint32_t> g_last_shutdown{0};
std::atomic<int> g_alarms{0};
std::atomic<uint32_t> g_last_alarm{0};
std::atomic<std::thread::id> g_callback_thread{};
// Points at the promise of the test that is running; a raw pointer because the callback signature
// has no user argument.
std::promise<int32_t>* g_from_callback = nullptr;
std::atomic<bool> g_release{false};

void count_shutdown(uint32_t code) {
  g_callback_thread = std::this_thread::get_id();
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
  // Failures come out as r - 1000, far below any version value, so the test can tell an error code
  // from a version.
  g_from_callback->set_value(r == 1 ? v : r - 1000);
}
void block_until_released(uint32_t) {
  // Blocks until the test releases it, but for at most 5 s, so a failing test cannot hang the run.
  const auto until = Clock::now() + 5s;
  while (!g_release && Clock::now() < until) std::this_thread::sleep_for(1ms);
}

TEST_F(Conformance, EventsReachTheRegisteredCallbacksOnThreadsOfTheirOwn) {
  g_shutdowns = g_alarms = 0;
  // Starts as the test thread's id, so a different id afterwards proves the callback ran on
  // another thread.
  g_callback_thread = std::this_thread::get_id();
  RegisterCallBackFunction(count_shutdown, count_alarm);
  // Event command 0x02 goes to the shutdown callback and 0x03 to the alarm callback; the second
  // argument is the code each receives.
  sim().send_event(0x02, 1);
  ASSERT_TRUE(wait_until([] { return g_shutdowns == 1; }, kEventWait));
  EXPECT_EQ(g_last_shutdown, 1u);
  EXPECT_NE(g_callback_thread.load(), std::this_thread::get_id());
  sim().send_event(0x03, 2);
  ASSERT_TRUE(wait_until([] { return g_alarms == 1; }, kEventWait));
  EXPECT_EQ(g_last_alarm, 2u);
  EXPECT_EQ(g_shutdowns, 1);
  // Two events a moment apart: two calls.
  sim().send_event(0x02, 3);
  sim().send_event(0x02, 255);
  ASSERT_TRUE(wait_until([] { return g_shutdowns == 3; }, kEventWait));
  // Two data bytes, an unknown event command, removed registrations: no
  // call.  A request after them proves the receiver has read them.
  sim().send_frame(0x00, 0x04, 0x02, {0x01, 0x01});
  sim().send_frame(0x00, 0x04, 0x04, {0x01});
  int32_t v;
  // Requests are read by the same receiver, so a reply to this one means the frames before it were
  // handled.
  ASSERT_EQ(GetMCUVersion(&v), 1);
  RegisterCallBackFunction(nullptr, nullptr);
  sim().send_event(0x02, 1);
  sim().send_event(0x03, 1);
  ASSERT_EQ(GetMCUVersion(&v), 1);
  // A wrongful callback would run on its own thread, so a short pause gives it time to show up in
  // the counters.
  std::this_thread::sleep_for(50ms);  // an erroneous call would have had time to arrive
  EXPECT_EQ(g_shutdowns, 3);
  EXPECT_EQ(g_alarms, 1);
}

TEST_F(Conformance, CallbackMayCallTheLibraryAndMayBlock) {
  std::promise<int32_t> result;
  g_from_callback = &result;
  RegisterCallBackFunction(query_from_callback, block_until_released);
  sim().send_event(0x02, 1);
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(kEventWait), std::future_status::ready);
  // 5 is the version reset() leaves; getting it proves the callback's own request was served, not
  // deadlocked.
  EXPECT_EQ(f.get(), 5);

  // The alarm callback blocks; requests go on meanwhile.
  g_release = false;
  sim().send_event(0x03, 1);
  int32_t v;
  // Requests keep being served while the alarm callback thread is still blocked.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(GetMCUVersion(&v), 1);
  // Releases the blocked callback so that its thread can finish before the fixture's TearDown.
  g_release = true;
}

TEST_F(Conformance, BytesWaitingBeforeConnectAreDiscarded) {
  Disconnect();
  // A reply nobody asked for, and an event, sit in the line's queue...
  sim().update([](McuState& s) { s.mcu_version = 99; });
  // An unsolicited version reply and an event are queued on the line while nothing is connected.
  sim().send_frame(0x00, 0x02, 0x01, {0x63});
  sim().send_event(0x02, 1);
  wait_line_read();
  // ... until Connect purges them; the next request then times out.
  g_shutdowns = 0;
  RegisterCallBackFunction(count_shutdown, nullptr);
  ASSERT_EQ(Connect(), 1);
  // Dropping the real reply means that only a leftover queued reply could answer the request; a
  // time-out proves it was purged.
  sim().inject(fault(FaultKind::kDrop));
  int32_t v = -1;
  EXPECT_EQ(GetMCUVersion(&v), NORBECK_ERR_TIMEOUT);
  EXPECT_EQ(v, -1);
  // The queued event must not reach the shutdown callback either.
  EXPECT_EQ(g_shutdowns, 0);
}

// ---------------------------------------------------------------------------
// Connection.

TEST_F(Conformance, ConnectDisconnectAreIdempotentAndLeaveOneReceiver) {
  // Where the receiver runs at a raised priority, exactly one thread does
  // while connected, and none once disconnected.
  const bool priority_seen = raised_priority_threads() >= 0;
  const auto expect_raised = [&](int n) {
    if (priority_seen) {
      EXPECT_EQ(raised_priority_threads(), n);
    }
  };
  // Counted while connected, with the fixture's receiver thread running; Disconnect must remove
  // exactly that one.
  const int base = thread_count();
  expect_raised(1);
  ASSERT_EQ(Connect(), 1);
  // Connecting again while connected must neither fail nor start a second receiver.
  ASSERT_EQ(Connect(), 1);
  EXPECT_EQ(thread_count(), base);
  expect_raised(1);
  int32_t v;
  EXPECT_EQ(GetMCUVersion(&v), 1);
  const auto start = Clock::now();
  Disconnect();
  Disconnect();
  // Both Disconnects together must finish within the load margin.
  EXPECT_LT(ms(Clock::now() - start), ms(kLoadMargin)) << "ms for two Disconnects";
  EXPECT_EQ(thread_count(), base - 1);
  expect_raised(0);
  // After Disconnect, device calls report the missing connection instead of reaching the line.
  EXPECT_EQ(GetMCUVersion(&v), NORBECK_ERR_NOT_CONNECTED);
  ASSERT_EQ(Connect(), 1);
  expect_raised(1);
  EXPECT_EQ(GetMCUVersion(&v), 1);
}

}  // namespace
}  // namespace norbeck::conformance
