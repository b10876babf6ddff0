// The receiver's dispatch into reply slots and events, without threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "bytes.h"
#include "events.h"
#include "receiver.h"
#include "reply_slots.h"

namespace norbeck {
namespace {

using namespace std::chrono_literals;
using testing::frame;
using testing::frame_with_lead;
using testing::hex;

// Drives the receiver directly: consume() parses the bytes on the calling thread and signals slots
// or passes events to the notifier. A slot can therefore be checked right after feeding, without
// any thread.
class DispatchTest : public ::testing::Test {
 protected:
  void feed(const std::vector<std::uint8_t>& bytes) {
    receiver.consume(bytes.data(), bytes.size());
  }

  // Arms the slot, feeds the bytes, and reports whether the slot was signalled.
  bool query_reply(std::uint8_t cmd, const std::vector<std::uint8_t>& bytes, SlotSnapshot& snap) {
    // Arms the slot before feeding, so that only the fed bytes can signal it. A 0 ms wait just
    // reports a signal that was already given and fills snap.
    ReplySlot* slot = slots.find(kClassQuery, cmd);
    slot->arm();
    feed(bytes);
    return slot->wait(0ms, snap);
  }
  bool control_reply(std::uint8_t cmd, const std::vector<std::uint8_t>& bytes, SlotSnapshot& snap) {
    ReplySlot* slot = slots.find(kClassControl, cmd);
    slot->arm();
    feed(bytes);
    return slot->wait(0ms, snap);
  }

  ReplySlots slots;
  EventNotifier events;
  Receiver receiver{slots, events};
};

// One query reply: the command, its data bytes, and the field values the slot must hold
// afterwards, in order.
struct QueryCase {
  const char* name;
  std::uint8_t cmd;
  std::vector<std::uint8_t> data;
  std::vector<std::uint32_t> fields;
};

// Worked decodings: supply voltage reads its two bytes low byte first, so B0 04 gives 0x04B0 =
// 1200. The delay byte B5 splits into off code 5 (bits 0 to 2), on code 6 (bits 3 to 5), off
// switch 0 (bit 6) and on switch 1 (bit 7). WWAN FE keeps switch bit 1 and wake-up bit 0, giving 1
// and 0. RTC keeps only bit 0.
TEST_F(DispatchTest, QueryRepliesDecodeIntoTheirFields) {
  const QueryCase cases[] = {
      {"MCU version FF stays 255", 0x01, {0xFF}, {255}},
      {"OS control", 0x07, {0x80}, {0x80}},
      {"ignition", 0x0A, {0x01}, {1}},
      {"supply voltage B0 04 = 1200", 0x0B, {0xB0, 0x04}, {1200}},
      {"supply voltage FF FF", 0x0B, {0xFF, 0xFF}, {65535}},
      {"power type", 0x10, {0x02}, {2}},
      {"delay B5: off 5, on 6, off-switch 0, on-switch 1", 0x11, {0xB5}, {5, 6, 0, 1}},
      {"delay FF", 0x11, {0xFF}, {7, 7, 1, 1}},
      {"startup/shutdown keeps all bits", 0x12, {0xF3}, {0xF3}},
      {"alarm timer", 0x13, {23, 59, 58}, {23, 59, 58}},
      {"WWAN FE: switch 1, wake-up 0", 0x15, {0xFE}, {1, 0}},
      {"WWAN 01: switch 0, wake-up 1", 0x15, {0x01}, {0, 1}},
      {"WWAN 03", 0x15, {0x03}, {1, 1}},
      {"Wi-Fi", 0x16, {0x01}, {1}},
      {"LAN", 0x1A, {0x00}, {0}},
      {"RTC 03 gives 1", 0x1B, {0x03}, {1}},
      {"RTC 02 gives 0", 0x1B, {0x02}, {0}},
      {"MDO 05: 1 0 1", 0x21, {0x05}, {1, 0, 1}},
      {"MDI FA: 0 1 0", 0x22, {0xFA}, {0, 1, 0}},
      {"SIM card", 0x2D, {0x01}, {1}},
  };
  for (const auto& c : cases) {
    SlotSnapshot snap;
    ASSERT_TRUE(query_reply(c.cmd, frame(0x02, c.cmd, c.data), snap)) << c.name;
    EXPECT_EQ(snap.status, 1) << c.name;
    for (std::size_t i = 0; i < c.fields.size(); ++i)
      EXPECT_EQ(snap.fields[i], c.fields[i]) << c.name << " field " << i;
  }
}

// A wrong length still signals the slot, so a waiting caller returns at once. The status is 0, and
// the fields stay as the last good reply stored them, so 07 remains after 09 09.
TEST_F(DispatchTest, WrongLengthSignalsWithoutStoring) {
  SlotSnapshot snap;
  ASSERT_TRUE(query_reply(0x01, frame(0x02, 0x01, {0x07}), snap));
  ASSERT_EQ(snap.fields[0], 7u);
  // Two data bytes where one is required: signalled, status 0, fields kept.
  ASSERT_TRUE(query_reply(0x01, frame(0x02, 0x01, {0x09, 0x09}), snap));
  EXPECT_EQ(snap.status, 0);
  EXPECT_EQ(snap.fields[0], 7u);
  // No data at all.
  ASSERT_TRUE(query_reply(0x0B, frame(0x02, 0x0B, {}), snap));
  EXPECT_EQ(snap.status, 0);
  // A control reply must have exactly one byte, also where the request has three.
  ASSERT_TRUE(control_reply(0x16, frame(0x03, 0x16, {0x01, 0x01}), snap));
  EXPECT_EQ(snap.status, 0);
  ASSERT_TRUE(control_reply(0x09, frame(0x03, 0x09, {0x01, 0x01, 0x01}), snap));
  EXPECT_EQ(snap.status, 0);
}

// Each control reply's result byte becomes the status unchanged, except for command 09, where 01
// gives 1 and 02 or FF give 0.
TEST_F(DispatchTest, ControlRepliesPassTheResultByteExceptTheRtcTimer) {
  struct Case {
    std::uint8_t cmd;
    std::uint8_t result;
    int status;
  };
  const Case cases[] = {{0x02, 0x02, 2}, {0x02, 0x01, 1}, {0x1A, 0xFF, 255}, {0x16, 0x00, 0},
                        {0x09, 0x01, 1}, {0x09, 0x02, 0}, {0x09, 0xFF, 0},   {0x20, 0x01, 1}};
  for (const auto& c : cases) {
    SlotSnapshot snap;
    ASSERT_TRUE(control_reply(c.cmd, frame(0x03, c.cmd, {c.result}), snap));
    EXPECT_EQ(snap.status, c.status) << int(c.cmd) << " " << int(c.result);
  }
}

// Each case uses fresh slots and a fresh receiver, so bytes left half-parsed by one case cannot
// complete a frame in the next. The bad-CRC frame differs from a valid MCU-version reply only in
// its check byte, which is 33 where the valid reply has 32.
TEST_F(DispatchTest, DroppedFramesSignalNothing) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"lead byte 01", frame_with_lead(0x01, 0x02, 0x01, {0x05})},
      {"bad CRC", hex("F1 00 02 01 05 33 F2")},
      {"class 05", frame(0x05, 0x01, {0x05})},
      {"control class for a query command", frame(0x03, 0x01, {0x05})},
      {"malformed escape", hex("F1 00 02 01 F0 07 32 F2")},
      {"no end byte yet", hex("F1 00 02 01 05 32")},
  };
  for (const auto& c : cases) {
    ReplySlots fresh;
    EventNotifier ev;
    Receiver rx(fresh, ev);
    ReplySlot* slot = fresh.find(kClassQuery, 0x01);
    slot->arm();
    rx.consume(c.bytes.data(), c.bytes.size());
    SlotSnapshot snap;
    EXPECT_FALSE(slot->wait(0ms, snap)) << c.name;
  }
  // A query-class frame with command 02 (a control command only) touches no slot.
  ReplySlot* boot = slots.find(kClassControl, 0x02);
  boot->arm();
  feed(frame(0x02, 0x02, {0x01}));
  SlotSnapshot snap;
  EXPECT_FALSE(boot->wait(0ms, snap));
}

// Atomic because the notifier runs the callbacks on its own threads while the test reads the
// counts.
std::atomic<int> g_shutdown_calls{0};
std::atomic<std::uint32_t> g_shutdown_code{0};
std::atomic<int> g_alarm_calls{0};
std::atomic<std::uint32_t> g_alarm_code{0};
void on_shutdown(std::uint32_t code) {
  g_shutdown_code = code;
  ++g_shutdown_calls;
}
void on_alarm(std::uint32_t code) {
  g_alarm_code = code;
  ++g_alarm_calls;
}

// Command 02 reaches only the shutdown callback, with code 1. Command 03 with data 02 or FF
// reaches only the alarm callback, twice. The counts stay at 1 and 2 through the rest of the test,
// which shows that no later frame reached either callback.
TEST_F(DispatchTest, EventsReachTheirCallbackOnly) {
  g_shutdown_calls = g_alarm_calls = 0;
  events.register_callbacks(on_shutdown, on_alarm);
  feed(hex("F1 00 04 02 01 EE F2"));
  feed(frame(0x04, 0x03, {0x02}));
  feed(frame(0x04, 0x03, {0xFF}));
  ASSERT_TRUE(events.wait_idle(5s));
  EXPECT_EQ(g_shutdown_calls, 1);
  EXPECT_EQ(g_shutdown_code, 1u);
  EXPECT_EQ(g_alarm_calls, 2);

  // Any data length but one, another command, or no registration: nothing
  // is called (decode_event says the same, for the service).
  for (const std::uint8_t cmd : {kEventShutdown, kEventAlarm}) {
    for (const int len : {0, 2, 3, 4, 8, 50, 1000}) {
      const std::vector<std::uint8_t> data(static_cast<std::size_t>(len), 0x01);
      if (len <= 50) feed(frame(0x04, cmd, data));  // what the send buffer takes
      EXPECT_FALSE(decode_event(cmd, data.data(), len)) << len;
    }
  }
  for (const int c : {0x00, 0x01, 0x04, 0xFF}) {
    const auto cmd = static_cast<std::uint8_t>(c);
    feed(frame(0x04, cmd, {0x01}));
    const std::uint8_t code = 0x01;
    EXPECT_FALSE(decode_event(cmd, &code, 1)) << c;
  }
  // With both callbacks unregistered, the same shutdown frame is fed again and must call nothing.
  events.register_callbacks(nullptr, nullptr);
  feed(hex("F1 00 04 02 01 EE F2"));
  ASSERT_TRUE(events.wait_idle(5s));
  EXPECT_EQ(g_shutdown_calls, 1);
  EXPECT_EQ(g_alarm_calls, 2);
}

}  // namespace
}  // namespace norbeck
