/*
 * Models how the MCU answers one decoded request, and builds the wire bytes of a frame.
 * answer_request() sends a query without data to a table that reads the matching state field. It
 * sends a control to control(), which validates the data against a copy of the state and hands the
 * copy back only when the control is accepted, so the state passed in is never changed.
 * encode_wire() uses the library's frame encoder for a plain frame. It builds the frame itself
 * when a lead byte or a CRC change is asked for, or when the frame does not fit the library's
 * buffer.
 */
#include "mcu_model.h"

#include <cstring>

#include "frame_codec.h"

namespace norbeck::sim {

// Compares McuState field by field, the two time arrays with memcmp, so a field missing from this
// list is ignored by equality.
bool operator==(const McuState& a, const McuState& b) {
  return a.mcu_version == b.mcu_version && a.boot_mode == b.boot_mode &&
         a.os_control == b.os_control && a.ignition == b.ignition &&
         a.voltage_10mv == b.voltage_10mv && a.power_type == b.power_type &&
         a.delay_option == b.delay_option && a.startup_shutdown == b.startup_shutdown &&
         std::memcmp(a.alarm, b.alarm, sizeof a.alarm) == 0 &&
         std::memcmp(a.clock, b.clock, sizeof a.clock) == 0 && a.wwan == b.wwan &&
         a.wifi == b.wifi && a.lan == b.lan && a.rtc == b.rtc && a.mdo == b.mdo && a.mdi == b.mdi &&
         a.sim_card == b.sim_card && a.flash_updates == b.flash_updates;
}

namespace detail {
namespace {

constexpr std::uint8_t kAccepted = 0x01;
constexpr std::uint8_t kRejected = 0x00;

// Hours must be 0..23 and minutes and seconds 0..59, so {24, 0, 0} and {12, 60, 0} are refused.
bool valid_time(const std::uint8_t* d) { return d[0] <= 23 && d[1] <= 59 && d[2] <= 59; }

Answer query(const McuState& s, std::uint8_t cmd) {
  Answer a;
  a.has_reply = true;
  switch (cmd) {
    case 0x01: a.data = {s.mcu_version}; break;
    case 0x07: a.data = {s.os_control}; break;
    case 0x0A: a.data = {s.ignition}; break;
    case 0x0B:
      // The voltage is sent low byte first: 1200 (0x04B0) goes out as B0 04.
      a.data = {static_cast<std::uint8_t>(s.voltage_10mv & 0xFF),
                static_cast<std::uint8_t>(s.voltage_10mv >> 8)};
      break;
    case 0x10: a.data = {s.power_type}; break;
    case 0x11: a.data = {s.delay_option}; break;
    case 0x12: a.data = {s.startup_shutdown}; break;
    case 0x13: a.data = {s.alarm[0], s.alarm[1], s.alarm[2]}; break;
    case 0x15: a.data = {s.wwan}; break;
    case 0x16: a.data = {s.wifi}; break;
    case 0x1A: a.data = {s.lan}; break;
    case 0x1B: a.data = {s.rtc}; break;
    case 0x21: a.data = {s.mdo}; break;
    case 0x22: a.data = {s.mdi}; break;
    case 0x2D: a.data = {s.sim_card}; break;
    // An unknown query command gets no reply.
    default: a.has_reply = false; break;
  }
  return a;
}

// A one-byte setting accepted when the byte is at most max.
bool set_byte(std::uint8_t& field, std::uint8_t max, const std::uint8_t* d, std::size_t len) {
  // Exactly one data byte is required. With max 2, as for boot_mode, the values 0, 1 and 2 are
  // accepted and 3 is rejected.
  if (len != 1 || d[0] > max) return false;
  field = d[0];
  return true;
}

bool set_time(std::uint8_t (&field)[3], const std::uint8_t* d, std::size_t len) {
  if (len != 3 || !valid_time(d)) return false;
  std::memcpy(field, d, 3);
  return true;
}

Answer control(const McuState& s, std::uint8_t cmd, const std::uint8_t* d, std::size_t len) {
  Answer a;
  a.has_reply = true;
  a.is_control = true;
  // Changes are made on a copy, so a rejected control leaves the caller's state as it was; only an
  // accepted control passes the copy out in next.
  McuState n = s;
  bool ok = false;
  switch (cmd) {
    case 0x02: ok = set_byte(n.boot_mode, 2, d, len); break;
    case 0x07: ok = set_byte(n.os_control, 1, d, len); break;
    case 0x09: ok = set_time(n.clock, d, len); break;
    case 0x11: ok = set_byte(n.delay_option, 0xFF, d, len); break;  // every packing is valid
    case 0x12: ok = set_byte(n.startup_shutdown, 3, d, len); break;
    case 0x13: ok = set_time(n.alarm, d, len); break;
    case 0x15: ok = set_byte(n.wwan, 3, d, len); break;
    case 0x16: ok = set_byte(n.wifi, 1, d, len); break;
    case 0x1A: ok = set_byte(n.lan, 1, d, len); break;
    case 0x1B: ok = set_byte(n.rtc, 1, d, len); break;
    case 0x20:
      // Only the single byte 0x01 counts as an update, and each accepted request adds one to the
      // count.
      ok = len == 1 && d[0] == 0x01;
      if (ok) ++n.flash_updates;
      break;
    case 0x21: ok = set_byte(n.mdo, 7, d, len); break;
    case 0x2D: ok = set_byte(n.sim_card, 1, d, len); break;
    // An unknown control command gets no reply and is not marked as a control.
    default:
      a.has_reply = false;
      a.is_control = false;
      return a;
  }
  // Every known control answers with one result byte: 0x01 when accepted, 0x00 when rejected.
  a.data = {ok ? kAccepted : kRejected};
  a.changes_state = ok;
  if (ok) a.next = n;
  return a;
}

bool needs_escape(std::uint8_t b) { return b >= kEscape && b <= 0xF3; }

}  // namespace

Answer answer_request(const McuState& state, std::uint8_t cls, std::uint8_t cmd,
                      const std::uint8_t* data, std::size_t len) {
  // A query that carries data bytes, like a request of any other class, falls through to a default
  // Answer.
  if (cls == kClassQuery && len == 0) return query(state, cmd);
  if (cls == kClassControl) return control(state, cmd, data, len);
  return Answer{};
}

std::vector<std::uint8_t> encode_wire(std::uint8_t lead, std::uint8_t cls, std::uint8_t cmd,
                                      const std::vector<std::uint8_t>& data, std::uint8_t crc_xor) {
  if (lead == 0 && crc_xor == 0) {
    // The library's own encoder, as long as the frame fits its buffers.
    std::uint8_t out[kSendBufferSize];
    const std::size_t n = encode_frame(cls, cmd, data.data(), data.size(), out);
    // encode_frame() returns 0 when the frame does not fit its buffer, and the hand-built path
    // below then covers that frame.
    if (n != 0) return std::vector<std::uint8_t>(out, out + n);
  }
  std::vector<std::uint8_t> payload;
  payload.reserve(data.size() + 4);
  payload.push_back(lead);
  payload.push_back(cls);
  payload.push_back(cmd);
  payload.insert(payload.end(), data.begin(), data.end());
  // The CRC covers lead, class, command and data. crc_xor is applied afterwards, so any nonzero
  // value makes the frame carry a wrong CRC.
  payload.push_back(static_cast<std::uint8_t>(frame_crc(payload.data(), payload.size()) ^ crc_xor));

  std::vector<std::uint8_t> wire;
  // In the worst case every payload byte is escaped into two bytes, plus the start and end bytes.
  wire.reserve(payload.size() * 2 + 2);
  wire.push_back(kFrameStart);
  for (std::uint8_t b : payload) {
    if (needs_escape(b)) {
      wire.push_back(kEscape);
      // A byte from kEscape to 0xF3 inclusive is sent as kEscape followed by its distance from
      // kEscape.
      wire.push_back(static_cast<std::uint8_t>(b - kEscape));
    } else {
      wire.push_back(b);
    }
  }
  wire.push_back(kFrameEnd);
  return wire;
}

}  // namespace detail
}  // namespace norbeck::sim
