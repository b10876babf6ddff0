/*
 * Drives the in-process Simulator through its slave pty. The fixture opens a LineClient on the
 * pty, writes frames built by frame and frame_with_lead, and compares replies as hex strings. The
 * tests cover how queries read McuState fields, how controls change state or are refused with
 * result byte 0, how unanswered requests stay silent but are still logged, how the stream reader
 * resynchronises, how injected Faults reshape the next matching replies, how bytes are dropped
 * when nobody reads, and how concurrent senders behave. A request that gets no reply leaves
 * nothing on the line, so silence is proved by finding that the next frame is the answer to a
 * fresh version query.
 */
#include "mcu_sim/simulator.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "test_client.h"

namespace norbeck::sim {
namespace {

using namespace testing;  // Bytes, frame, frame_with_lead, to_hex, LineClient
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A state in which every field differs from its default and from the others.
McuState distinct_state() {
  // Every field gets its own value, so a query that reads the wrong field returns a wrong byte.
  McuState s;
  s.mcu_version = 0x17;
  s.boot_mode = 2;
  s.os_control = 1;
  s.ignition = 0;
  // Sent low byte first, as B0 04.
  s.voltage_10mv = 0x04B0;
  s.power_type = 1;
  s.delay_option = 0xB5;
  s.startup_shutdown = 3;
  s.alarm[0] = 7;
  s.alarm[1] = 30;
  s.alarm[2] = 59;
  s.clock[0] = 1;
  s.clock[1] = 2;
  s.clock[2] = 3;
  s.wwan = 0x02;
  s.wifi = 1;
  s.lan = 0xF1;  // needs escaping on the wire
  s.rtc = 0x03;
  s.mdo = 0x05;
  s.mdi = 0x06;
  s.sim_card = 1;
  return s;
}

// Members are built in declaration order, so sim, and with it its slave path, exists before line
// opens that path.
class SimulatorTest : public ::testing::Test {
 protected:
  Simulator sim;
  LineClient line{sim.slave_path()};

  // Sends a query frame with no data and returns the frame that ask reads back.
  Bytes query(std::uint8_t cmd) { return line.ask(frame(kClassQuery, cmd)); }
  Bytes control(std::uint8_t cmd, const Bytes& data) {
    return line.ask(frame(kClassControl, cmd, data));
  }
  // Shows that nothing was sent for an earlier request: the next frame on
  // the line is the answer to a fresh version query.
  void expect_next_frame_is_version_reply() {
    // Compares against the current mcu_version, so the check still holds after set_state or
    // update.
    EXPECT_EQ(to_hex(query(0x01)), to_hex(frame(kClassQuery, 0x01, {sim.state().mcu_version})));
  }
};

// Version 5 is the state at start-up. The logged request keeps class, command, the data without
// its framing, and the exact wire bytes.
TEST_F(SimulatorTest, WorkedExampleVersionQuery) {
  EXPECT_EQ(to_hex(query(0x01)), "F1 00 02 01 05 32 F2");
  ASSERT_EQ(sim.request_count(), 1u);
  const Request r = sim.requests()[0];
  EXPECT_EQ(r.cls, 0x02);
  EXPECT_EQ(r.cmd, 0x01);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(to_hex(r.wire), "F1 00 02 01 AC F2");
}

struct QueryCase {
  std::uint8_t cmd;
  Bytes data;  // reply data for distinct_state()
};

// Each query answers with exactly its field's bytes. Voltage comes low byte first (0x04B0 gives B0
// 04), and alarm comes as three bytes.
TEST_F(SimulatorTest, EveryQueryReadsItsField) {
  sim.set_state(distinct_state());
  const QueryCase cases[] = {
      {0x01, {0x17}}, {0x07, {0x01}}, {0x0A, {0x00}},      {0x0B, {0xB0, 0x04}}, {0x10, {0x01}},
      {0x11, {0xB5}}, {0x12, {0x03}}, {0x13, {7, 30, 59}}, {0x15, {0x02}},       {0x16, {0x01}},
      {0x1A, {0xF1}}, {0x1B, {0x03}}, {0x21, {0x05}},      {0x22, {0x06}},       {0x2D, {0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cmd));
    EXPECT_EQ(to_hex(query(c.cmd)), to_hex(frame(kClassQuery, c.cmd, c.data)));
  }
  // The escaped LAN byte, written out.
  EXPECT_EQ(to_hex(query(0x1A)),
            "F1 00 02 1A F0 01 " + to_hex({frame(kClassQuery, 0x1A, {0xF1})[6]}) + " F2");
}

// query_cmd 0 marks controls whose effect is checked only through check. check always runs against
// the simulator's state.
struct ControlCase {
  const char* name;
  std::uint8_t cmd;
  Bytes data;
  std::uint8_t query_cmd;  // 0: no query reads it back
  Bytes query_data;
  bool (*check)(const McuState&);
};

// All cases run in turn against one simulator, so state builds up from case to case. Every
// accepted control is answered with result byte 0x01.
TEST_F(SimulatorTest, AcceptedControlsChangeWhatTheQueryReads) {
  const ControlCase cases[] = {
      {"boot mode", 0x02, {2}, 0, {}, [](const McuState& s) { return s.boot_mode == 2; }},
      {"os control", 0x07, {1}, 0x07, {1}, [](const McuState& s) { return s.os_control == 1; }},
      {"rtc clock",
       0x09,
       {1, 26, 0},
       0,
       {},
       [](const McuState& s) { return s.clock[0] == 1 && s.clock[1] == 26 && s.clock[2] == 0; }},
      {"delay option",
       0x11,
       {0xF0},
       0x11,
       {0xF0},
       [](const McuState& s) { return s.delay_option == 0xF0; }},
      {"startup shutdown",
       0x12,
       {3},
       0x12,
       {3},
       [](const McuState& s) { return s.startup_shutdown == 3; }},
      {"alarm",
       0x13,
       {23, 59, 59},
       0x13,
       {23, 59, 59},
       [](const McuState& s) { return s.alarm[0] == 23 && s.alarm[2] == 59; }},
      {"wwan", 0x15, {0x03}, 0x15, {0x03}, [](const McuState& s) { return s.wwan == 3; }},
      {"wifi", 0x16, {1}, 0x16, {1}, [](const McuState& s) { return s.wifi == 1; }},
      {"lan", 0x1A, {1}, 0x1A, {1}, [](const McuState& s) { return s.lan == 1; }},
      {"rtc", 0x1B, {1}, 0x1B, {1}, [](const McuState& s) { return s.rtc == 1; }},
      {"flash update", 0x20, {1}, 0, {}, [](const McuState& s) { return s.flash_updates == 1; }},
      {"mdo", 0x21, {0x07}, 0x21, {0x07}, [](const McuState& s) { return s.mdo == 7; }},
      {"sim card", 0x2D, {1}, 0x2D, {1}, [](const McuState& s) { return s.sim_card == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(control(c.cmd, c.data)), to_hex(frame(kClassControl, c.cmd, {0x01})));
    EXPECT_TRUE(c.check(sim.state()));
    if (c.query_cmd != 0) {
      EXPECT_EQ(to_hex(query(c.query_cmd)), to_hex(frame(kClassQuery, c.query_cmd, c.query_data)));
    }
  }
}

// The boot-mode request and its reply have the same bytes because the reply's result 1 equals the
// request's data 1. In the RTC request the CRC appears as the escape pair F0 02.
TEST_F(SimulatorTest, WorkedExampleControls) {
  // SetBootMode 1 and its accepting reply share their bytes.
  EXPECT_EQ(to_hex(line.ask({0xF1, 0x00, 0x03, 0x02, 0x01, 0x66, 0xF2})), "F1 00 03 02 01 66 F2");
  // SetRTCTimer 01:26:00, whose CRC is escaped.
  EXPECT_EQ(to_hex(line.ask({0xF1, 0x00, 0x03, 0x09, 0x01, 0x1A, 0x00, 0xF0, 0x02, 0xF2})),
            to_hex(frame(kClassControl, 0x09, {0x01})));
  EXPECT_EQ(sim.state().clock[1], 26);
  // requests()[1] is the RTC request, since the boot-mode request is logged first. Its data is
  // stored unescaped: 26 is 0x1A.
  EXPECT_EQ(to_hex(sim.requests()[1].wire), "F1 00 03 09 01 1A 00 F0 02 F2");
  EXPECT_EQ(to_hex(sim.requests()[1].data), "01 1A 00");
}

// Each accepted flash-update control adds one to flash_updates.
TEST_F(SimulatorTest, FlashUpdatesAreCounted) {
  for (int i = 0; i < 3; ++i) control(0x20, {0x01});
  EXPECT_EQ(sim.state().flash_updates, 3u);
}

// Values just past each accepted range (hour 24, minute or second 60, boot mode 3) and wrong data
// lengths are all answered with result 0x00. Starting from distinct_state makes any partial change
// show up as a mismatch.
TEST_F(SimulatorTest, ControlsOutsideWhatTheLibrarySendsAreRefused) {
  const struct {
    const char* name;
    std::uint8_t cmd;
    Bytes data;
  } cases[] = {
      {"boot mode 3", 0x02, {3}},
      {"os control 2", 0x07, {2}},
      {"clock hour 24", 0x09, {24, 0, 0}},
      {"clock minute 60", 0x09, {0, 60, 0}},
      {"clock second 60", 0x09, {0, 0, 60}},
      {"clock short", 0x09, {1, 2}},
      {"startup 4", 0x12, {4}},
      {"alarm hour 24", 0x13, {24, 0, 0}},
      {"alarm second 60", 0x13, {0, 0, 60}},
      {"alarm one byte", 0x13, {1}},
      {"wwan 4", 0x15, {4}},
      {"wifi 2", 0x16, {2}},
      {"lan 0xFF", 0x1A, {0xFF}},
      {"rtc 2", 0x1B, {2}},
      {"flash 0", 0x20, {0}},
      {"flash no data", 0x20, {}},
      {"mdo 8", 0x21, {8}},
      {"sim 2", 0x2D, {2}},
      {"wifi two bytes", 0x16, {1, 1}},
      {"delay no data", 0x11, {}},
  };
  sim.set_state(distinct_state());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(control(c.cmd, c.data)), to_hex(frame(kClassControl, c.cmd, {0x00})));
    EXPECT_TRUE(sim.state() == distinct_state());
  }
}

// None of these gets a reply, yet each is logged. With six cases plus one version query each, the
// count is 12.
TEST_F(SimulatorTest, UnknownRequestsGetNoReply) {
  const struct {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"query of a control-only command", frame(kClassQuery, 0x02)},
      {"query with data", frame(kClassQuery, 0x01, {0x00})},
      {"unknown control", frame(kClassControl, 0x30, {0x01})},
      {"event class", frame(kClassEvent, 0x02, {0x01})},
      {"class 0x05", frame(0x05, 0x01)},
      {"lead byte 0x01", frame_with_lead(0x01, kClassQuery, 0x01)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    line.write_bytes(c.wire);
    expect_next_frame_is_version_reply();
  }
  EXPECT_EQ(sim.request_count(), 2 * std::size(cases));
}

// 55 AA are skipped while hunting for the start byte. The partial F1 00 02 is abandoned when the
// next F1 arrives, so only the version frame becomes a request. received_bytes keeps all of it.
TEST_F(SimulatorTest, StreamReaderHuntsRestartsAndDropsBadFrames) {
  // Garbage before the start byte, and a second start byte that restarts.
  Bytes wire = {0x55, 0xAA, 0xF1, 0x00, 0x02};
  const Bytes version = frame(kClassQuery, 0x01);
  wire.insert(wire.end(), version.begin(), version.end());
  EXPECT_EQ(to_hex(line.ask(wire)), "F1 00 02 01 05 32 F2");
  ASSERT_EQ(sim.request_count(), 1u);
  EXPECT_EQ(to_hex(sim.requests()[0].wire), "F1 00 02 01 AC F2");
  EXPECT_EQ(to_hex(sim.received_bytes()), to_hex(wire));

  // Bad CRC, bad escape, empty frame and an overlong frame are not requests.
  line.write_bytes({0xF1, 0x00, 0x02, 0x01, 0xAD, 0xF2});
  line.write_bytes({0xF1, 0x00, 0x02, 0xF0, 0x04, 0xAC, 0xF2});
  line.write_bytes({0xF1, 0xF2});
  // One byte more than kMaxFrameBytes between the delimiters.
  Bytes overlong(1 + kMaxFrameBytes + 1, 0x00);
  overlong[0] = 0xF1;
  overlong.push_back(0xF2);
  line.write_bytes(overlong);
  expect_next_frame_is_version_reply();
  // The only second request is the version query sent by the helper.
  EXPECT_EQ(sim.request_count(), 2u);

  sim.clear_log();
  EXPECT_EQ(sim.request_count(), 0u);
  EXPECT_TRUE(sim.received_bytes().empty());
}

// The limit itself is accepted, so the reader stays in step. received_bytes holds this frame plus
// the 6 bytes of the helper's version query.
TEST_F(SimulatorTest, ExactlyMaxFrameBytesIsStillRead) {
  // 1024 bytes between the delimiters: read and decoded (here: bad CRC, no
  // request), and the reader is in step for the next frame.
  Bytes wire(1 + kMaxFrameBytes, 0x00);
  wire[0] = 0xF1;
  wire.push_back(0xF2);
  line.write_bytes(wire);
  expect_next_frame_is_version_reply();
  EXPECT_EQ(sim.received_bytes().size(), wire.size() + 6);
}

// send_frame takes the lead byte, class, command and data. send_raw writes the bytes unframed, and
// read_frame stops at the first F2, so all three raw bytes come back as one read.
TEST_F(SimulatorTest, EventsAndFramesAreWrittenAsAsked) {
  sim.send_event(0x02, 1);
  EXPECT_EQ(to_hex(line.read_frame()), "F1 00 04 02 01 EE F2");
  sim.send_event(0x03, 2);
  EXPECT_EQ(to_hex(line.read_frame()), to_hex(frame(kClassEvent, 0x03, {0x02})));
  sim.send_frame(0x01, 0x02, 0x01, {0x05});
  EXPECT_EQ(to_hex(line.read_frame()), to_hex(frame_with_lead(0x01, 0x02, 0x01, {0x05})));
  // Frames longer than the library's send buffers are written too.
  const Bytes big(200, 0x42);
  sim.send_frame(0x00, kClassEvent, 0x02, big);
  EXPECT_EQ(to_hex(line.read_frame()), to_hex(frame_with_lead(0x00, kClassEvent, 0x02, big)));
  sim.send_raw({0x55, 0xF1, 0xF2});
  EXPECT_EQ(to_hex(line.read_frame()), "55 F1 F2");
}

// A wait with no request returns false after at least the time-out. The 1300 ms bound allows for
// slow scheduling. A request written from another thread wakes a waiter early.
TEST_F(SimulatorTest, WaitForRequestsTimesOutAndWakes) {
  const auto start = Clock::now();
  EXPECT_FALSE(sim.wait_for_requests(1, milliseconds(100)));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(100));
  EXPECT_LT(waited, milliseconds(1300));

  std::thread sender([&] { line.write_bytes(frame(kClassQuery, 0x01)); });
  EXPECT_TRUE(sim.wait_for_requests(1, milliseconds(5000)));
  sender.join();
}

// --- Faults -----------------------------------------------------------------

Fault make(FaultKind kind, int cmd = -1, std::uint8_t value = 0, int count = 1) {
  // cmd -1 matches any command, and count 1 makes the fault act on one reply. A count of -1 lasts
  // until cleared, and 0 is refused.
  Fault f;
  f.kind = kind;
  f.cmd = cmd;
  f.value = value;
  f.count = count;
  return f;
}

// Each fault alters one reply. Bad CRC flips the CRC with 0xFF. Wrong length pads the data with
// zeros or empties it. Wrong command and wrong class swap those bytes, and frame() gives those
// frames a matching CRC.
TEST_F(SimulatorTest, FaultsShapeTheReply) {
  const Bytes version_payload = {0x00, 0x02, 0x01, 0x05};
  const struct {
    const char* name;
    Fault fault;
    Bytes expected;
  } cases[] = {
      {"bad crc",
       make(FaultKind::kBadCrc),
       {0xF1, 0x00, 0x02, 0x01, 0x05, static_cast<std::uint8_t>(0x32 ^ 0xFF), 0xF2}},
      {"wrong length 3", make(FaultKind::kWrongLength, -1, 3),
       frame(kClassQuery, 0x01, {0x05, 0x00, 0x00})},
      {"wrong length 0", make(FaultKind::kWrongLength, -1, 0), frame(kClassQuery, 0x01)},
      {"wrong command", make(FaultKind::kWrongCommand, -1, 0x07), frame(kClassQuery, 0x07, {5})},
      {"wrong class", make(FaultKind::kWrongClass, -1, 0x03), frame(kClassControl, 0x01, {5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.inject(c.fault);
    EXPECT_EQ(to_hex(query(0x01)), to_hex(c.expected));
    expect_next_frame_is_version_reply();  // count 1: used up
  }
}

TEST_F(SimulatorTest, WrongLeadByte) {
  sim.inject(make(FaultKind::kWrongLead, -1, 0x01));
  EXPECT_EQ(to_hex(query(0x01)), to_hex(frame_with_lead(0x01, kClassQuery, 0x01, {0x05})));
}

// The control still changes wifi even though its reply is dropped.
TEST_F(SimulatorTest, DropSendsNothingButTheControlTakesEffect) {
  sim.inject(make(FaultKind::kDrop, 0x16));
  line.write_bytes(frame(kClassControl, 0x16, {1}));
  expect_next_frame_is_version_reply();
  EXPECT_EQ(sim.state().wifi, 1);
}

// A result-byte fault waits for the next control and skips queries. That control is answered with
// 0x02 and leaves lan unchanged. The following control works normally.
TEST_F(SimulatorTest, ResultByteLeavesStateAndSkipsQueries) {
  sim.inject(make(FaultKind::kResultByte, -1, 0x02));
  // A query does not use it up.
  expect_next_frame_is_version_reply();
  EXPECT_EQ(to_hex(control(0x1A, {1})), to_hex(frame(kClassControl, 0x1A, {0x02})));
  EXPECT_EQ(sim.state().lan, 0);
  EXPECT_EQ(to_hex(control(0x1A, {1})), to_hex(frame(kClassControl, 0x1A, {0x01})));
  EXPECT_EQ(sim.state().lan, 1);
}

// The garbage bytes include an F2, so read_frame first returns "55 F2". The rest of the garbage
// then runs into the real reply.
TEST_F(SimulatorTest, GarbageBeforeTheReply) {
  Fault f = make(FaultKind::kGarbageBefore);
  f.bytes = {0x55, 0xF2, 0xAA};
  sim.inject(f);
  line.write_bytes(frame(kClassQuery, 0x01));
  EXPECT_EQ(to_hex(line.read_frame()), "55 F2");
  EXPECT_EQ(to_hex(line.read_frame()), "AA F1 00 02 01 05 32 F2");
}

// Faults are kept in order. The wrong-length fault matches only class-query 0x0A and acts twice,
// giving data {1, 0}. The bad-CRC fault behind it acts once after that. The unknown control 0x0A
// gets no reply and uses up no fault.
TEST_F(SimulatorTest, FaultsMatchClassCommandAndCount) {
  Fault f = make(FaultKind::kWrongLength, 0x0A, 2, 2);
  f.cls = kClassQuery;
  sim.inject(f);
  sim.inject(make(FaultKind::kBadCrc, 0x0A, 0, 1));  // behind the first one
  // Other commands, and a control with the same command byte, pass.
  expect_next_frame_is_version_reply();
  line.write_bytes(frame(kClassControl, 0x0A, {1}));  // unknown control: silent
  expect_next_frame_is_version_reply();
  EXPECT_EQ(to_hex(query(0x0A)), to_hex(frame(kClassQuery, 0x0A, {1, 0})));
  EXPECT_EQ(to_hex(query(0x0A)), to_hex(frame(kClassQuery, 0x0A, {1, 0})));
  EXPECT_EQ(to_hex(query(0x0A)), to_hex(frame_with_lead(0x00, kClassQuery, 0x0A, {1}, 0xFF)));
  EXPECT_EQ(to_hex(query(0x0A)), to_hex(frame(kClassQuery, 0x0A, {1})));
}

// A fault with count -1 applies to every matching reply until clear_faults. Injecting a fault with
// count 0 throws.
TEST_F(SimulatorTest, ForeverFaultsLastUntilCleared) {
  sim.inject(make(FaultKind::kWrongCommand, 0x01, 0x33, -1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(to_hex(query(0x01)), to_hex(frame(kClassQuery, 0x33, {5})));
  sim.clear_faults();
  EXPECT_EQ(to_hex(query(0x01)), "F1 00 02 01 05 32 F2");
  EXPECT_THROW(sim.inject(make(FaultKind::kDrop, -1, 0, 0)), std::invalid_argument);
}

// wait_for_requests makes sure the delayed request was read before the next query is written. The
// later reply and the event then both come out ahead of the delayed reply, which arrives at least
// 400 ms after the write.
TEST_F(SimulatorTest, DelayedReplyDoesNotHoldUpLaterOnes) {
  Fault slow = make(FaultKind::kDelay, 0x01);
  slow.delay = milliseconds(400);
  sim.inject(slow);
  const auto start = Clock::now();
  line.write_bytes(frame(kClassQuery, 0x01));
  ASSERT_TRUE(sim.wait_for_requests(1, milliseconds(5000)));
  // Sent while the first reply waits; answered at once.
  EXPECT_EQ(to_hex(query(0x0A)), to_hex(frame(kClassQuery, 0x0A, {1})));
  sim.send_event(0x02, 6);
  EXPECT_EQ(to_hex(line.read_frame()), to_hex(frame(kClassEvent, 0x02, {6})));
  EXPECT_EQ(to_hex(line.read_frame(milliseconds(3000))), "F1 00 02 01 05 32 F2");
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), 400)
      << "ms until the delayed reply";
}

// Delayed replies leave in order of due time, not arrival. The 100 ms reply to 0x0A is due before
// the 500 ms reply to 0x01 that was asked first.
TEST_F(SimulatorTest, DelayedRepliesLeaveInOrderOfDueTime) {
  Fault a = make(FaultKind::kDelay, 0x01);
  a.delay = milliseconds(500);
  Fault b = make(FaultKind::kDelay, 0x0A);
  b.delay = milliseconds(100);
  sim.inject(a);
  sim.inject(b);
  line.write_bytes(frame(kClassQuery, 0x01));
  line.write_bytes(frame(kClassQuery, 0x0A));
  EXPECT_EQ(to_hex(line.read_frame(milliseconds(3000))), to_hex(frame(kClassQuery, 0x0A, {1})));
  EXPECT_EQ(to_hex(line.read_frame(milliseconds(3000))), to_hex(frame(kClassQuery, 0x01, {5})));
}

// The first piece is F1 alone and the rest follows after the delay. A reply to another request can
// land between them, so the remainder reads as a frame with no start byte.
TEST_F(SimulatorTest, SplitReplyComesByteByByteWithoutBlocking) {
  Fault f = make(FaultKind::kSplit, 0x01);
  f.delay = milliseconds(150);
  sim.inject(f);
  line.write_bytes(frame(kClassQuery, 0x01));
  // The first piece is the start byte alone.
  EXPECT_EQ(to_hex(line.read_some(milliseconds(2000))), "F1");
  // A request sent now is answered between the pieces.
  line.write_bytes(frame(kClassQuery, 0x0A));
  EXPECT_EQ(to_hex(line.read_frame()), to_hex(frame(kClassQuery, 0x0A, {1})));
  EXPECT_EQ(to_hex(line.read_frame(milliseconds(3000))), "00 02 01 05 32 F2");
}

// With no delay set, the pieces arrive close enough together that ask still reads one whole frame.
TEST_F(SimulatorTest, SplitWithoutDelayStillArrivesWhole) {
  Fault f = make(FaultKind::kSplit, 0x01);
  sim.inject(f);
  EXPECT_EQ(to_hex(query(0x01)), "F1 00 02 01 05 32 F2");
}

// --- Life cycle and threads ---------------------------------------------------

TEST_F(SimulatorTest, HangUpIsSeenOnTheSlave) {
  // After hang_up the slave reports POLLHUP. A later send and a second hang_up have no effect, and
  // no request is ever logged.
  sim.hang_up();
  pollfd p{line.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  sim.send_event(0x02, 1);  // nothing to write to: harmless
  sim.hang_up();            // twice: harmless
  EXPECT_FALSE(sim.wait_for_requests(1, milliseconds(10)));
}

// The pending 60 s reply must not hold up the destructor, which has to return within 5 s.
TEST(SimulatorLifeTest, DestroyedWithAReplyPendingEndsAtOnce) {
  const auto start = Clock::now();
  {
    Simulator sim;
    LineClient line(sim.slave_path());
    Fault f;
    f.kind = FaultKind::kDelay;
    f.delay = milliseconds(60000);
    sim.inject(f);
    line.write_bytes(frame(kClassQuery, 0x01));
    ASSERT_TRUE(sim.wait_for_requests(1, milliseconds(5000)));
  }
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), 5000)
      << "ms to destroy the simulator with a reply pending";
}

// 20000 sends of 64 bytes make 1,280,000 bytes. Everything beyond the output queue and up to 64
// KiB of pty buffer has to be dropped, and no send may block.
TEST(SimulatorLifeTest, DestroyedWhileNobodyReadsAFullLine) {
  // Nobody reads the slave: its buffer and then the output queue fill, and
  // the rest is dropped; no send waits, and destruction ends at once.
  auto sim = std::make_unique<Simulator>();
  const auto start = Clock::now();
  for (int i = 0; i < 20000; ++i) sim->send_raw(Bytes(64, 0x55));
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), 5000)
      << "ms for 20000 sends with nobody reading";
  EXPECT_GE(sim->dropped_bytes(), 20000u * 64 - kOutputQueueBytes - 64 * 1024);
  sim->hang_up();
}

// Nobody reads the line: a write larger than the line's buffer and the
// output queue together is taken as far as they have room, the rest is
// dropped and counted at once, and a frame that does not fit is dropped
// whole.
TEST(SimulatorBackPressureTest, NobodyReadingDropsWhatDoesNotFitAndCountsIt) {
  // Sending 100000 bytes must return at once. At most 100000 minus kOutputQueueBytes may be
  // dropped, which shows the queue was filled before anything was dropped.
  Simulator sim;
  EXPECT_EQ(sim.dropped_bytes(), 0u);
  const auto start = Clock::now();
  sim.send_raw(Bytes(100000, 0x55));
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), 2000)
      << "ms for a send_raw of 100000 bytes with nobody reading";
  EXPECT_GT(sim.dropped_bytes(), 0u);
  EXPECT_LE(sim.dropped_bytes(), 100000u - kOutputQueueBytes) << "the queue was not used in full";
  // Once the line's buffer and the queue are both full, an event finds no
  // room and is dropped whole.  (The serving thread may still be moving
  // bytes from the queue to the line's buffer: fill again until it is done.)
  const std::size_t event_size = frame_with_lead(0x00, kClassEvent, 0x02, {1}).size();
  bool dropped_whole = false;
  // Each attempt refills the queue and then sends one event. The event counts as dropped whole
  // only if the drop count rises by exactly its framed size. Up to 200 attempts, 10 ms apart,
  // allow the serving thread to finish draining.
  for (int attempt = 0; attempt < 200 && !dropped_whole; ++attempt) {
    sim.send_raw(Bytes(kOutputQueueBytes, 0x55));
    const std::uint64_t before = sim.dropped_bytes();
    sim.send_event(0x02, 1);
    dropped_whole = sim.dropped_bytes() == before + event_size;
    if (!dropped_whole) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(dropped_whole) << "an event that does not fit is dropped whole";
}

// A reader that keeps up gets every byte in order and nothing is dropped,
// although far more than the output queue holds passes through.
TEST_F(SimulatorTest, AReaderThatKeepsUpGetsEverything) {
  // 40 rounds of 8 KiB, 320 KiB in all, pass through. The pattern r*31+i differs from round to
  // round, so lost, repeated or reordered bytes show. Each round is read in full before the next
  // is sent.
  constexpr int kRounds = 40;
  constexpr std::size_t kRoundBytes = 8 * 1024;
  Bytes expected;
  Bytes got;
  for (int r = 0; r < kRounds; ++r) {
    Bytes chunk(kRoundBytes);
    for (std::size_t i = 0; i < chunk.size(); ++i)
      chunk[i] = static_cast<std::uint8_t>(static_cast<std::size_t>(r) * 31 + i);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    sim.send_raw(chunk);
    while (got.size() < expected.size()) {
      const Bytes b = line.read_some(milliseconds(5000));
      ASSERT_FALSE(b.empty()) << "round " << r << ": " << got.size() << " of " << expected.size()
                              << " bytes";
      got.insert(got.end(), b.begin(), b.end());
    }
  }
  EXPECT_EQ(sim.dropped_bytes(), 0u);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "bytes changed or out of order";
}

// Each simulator has its own pty and state. Changing a's version leaves b at 5.
TEST(SimulatorLifeTest, TwoSimulatorsHaveTheirOwnLines) {
  Simulator a, b;
  EXPECT_NE(a.slave_path(), b.slave_path());
  a.update([](McuState& s) { s.mcu_version = 9; });
  LineClient la(a.slave_path()), lb(b.slave_path());
  EXPECT_EQ(to_hex(la.ask(frame(kClassQuery, 0x01))), to_hex(frame(kClassQuery, 0x01, {9})));
  EXPECT_EQ(to_hex(lb.ask(frame(kClassQuery, 0x01))), "F1 00 02 01 05 32 F2");
}

// One thread sends 200 events, another updates and reads the state, and the test sends 100
// queries. Every frame read must start with F1 and decode whole from the bytes between its
// delimiters, so no two writers' bytes may interleave.
TEST_F(SimulatorTest, ConcurrentEventsRepliesAndStateChangesStayWholeFrames) {
  constexpr int kEvents = 200;
  constexpr int kQueries = 100;
  std::atomic<int> observed{0};
  sim.set_request_observer([&](const Request&) { ++observed; });
  std::thread events([&] {
    for (int i = 0; i < kEvents; ++i) sim.send_event(0x03, static_cast<std::uint8_t>(i));
  });
  std::thread changer([&] {
    for (int i = 0; i < kQueries; ++i) {
      sim.update([i](McuState& s) { s.mcu_version = static_cast<std::uint8_t>(i); });
      (void)sim.state();
      (void)sim.requests();
    }
  });
  int events_seen = 0, replies_seen = 0;
  for (int i = 0; i < kQueries; ++i) line.write_bytes(frame(kClassQuery, 0x01));
  while (events_seen < kEvents || replies_seen < kQueries) {
    const Bytes f = line.read_frame(milliseconds(5000));
    ASSERT_FALSE(f.empty());
    ASSERT_EQ(f.front(), 0xF1) << to_hex(f);
    std::uint8_t payload[kMaxFrameBytes];
    DecodedFrame d;
    ASSERT_EQ(decode_frame(f.data() + 1, f.size() - 2, payload, d), kFrameOk) << to_hex(f);
    if (d.cls == kClassEvent) {
      // Event data is i from the single event thread, so it must equal the number of events seen
      // so far. 200 fits in a byte.
      EXPECT_EQ(d.data[0], events_seen);  // one writer: in order
      ++events_seen;
    } else {
      ++replies_seen;
    }
  }
  events.join();
  changer.join();
  // The observer is called once for each of the 100 queries. It is reset before observed, a local
  // it captures, goes out of scope while sim lives on in the fixture.
  EXPECT_EQ(observed.load(), kQueries);
  sim.set_request_observer(nullptr);
}

}  // namespace
}  // namespace norbeck::sim
