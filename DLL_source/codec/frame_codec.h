// Frame codec of the MCU line: CRC-8, escaping, encode and decode.
//
// A frame on the wire is 0xF1, the escaped payload, 0xF2.  The payload is
// lead byte (0x00), class byte, command byte, data, CRC-8 over all of these.
// Payload bytes 0xF0..0xF3 go out as 0xF0 followed by 0x00..0x03.
// Pure functions: no state, no I/O, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norbeck {

constexpr std::uint8_t kFrameStart = 0xF1;
constexpr std::uint8_t kFrameEnd = 0xF2;
constexpr std::uint8_t kEscape = 0xF0;

constexpr std::uint8_t kClassQuery = 0x02;
constexpr std::uint8_t kClassControl = 0x03;
constexpr std::uint8_t kClassEvent = 0x04;

// Send side: a request payload and its frame each fit in 128 bytes.
constexpr std::size_t kSendBufferSize = 128;
// Receive side: at most this many bytes between start and end byte.
constexpr std::size_t kMaxFrameBytes = 1024;

// Frame results.  None of them reaches a caller of the library.
enum FrameResult : int {
  kFrameOk = 1,
  kFrameMalformed = -7,  // bad escape pair, trailing escape, or < 3 payload bytes
  kFrameBadCrc = -8,
  kFrameOverlong = -9,  // more than kMaxFrameBytes between the delimiters
};

// CRC-8, polynomial 0x5A, initial 0, MSB first, no reflection, no final XOR;
// computed a nibble at a time from a 16-entry table.
std::uint8_t frame_crc(const std::uint8_t* data, std::size_t len);

// Encodes lead byte 0, cls, cmd and data_len data bytes into out (start byte,
// escaped payload with CRC, end byte).  Returns the number of wire bytes, or
// 0 when data_len is too large for the send buffers.
std::size_t encode_frame(std::uint8_t cls, std::uint8_t cmd, const std::uint8_t* data,
                         std::size_t data_len, std::uint8_t (&out)[kSendBufferSize]);

// A decoded frame.  data points into the caller's payload buffer.
struct DecodedFrame {
  std::uint8_t lead = 0;
  std::uint8_t cls = 0;
  std::uint8_t cmd = 0;
  const std::uint8_t* data = nullptr;
  int data_len = 0;
};

// Decodes the bytes received between a start and an end byte (neither
// included).  payload must hold at least len bytes.  Returns kFrameOk with
// frame filled, kFrameMalformed or kFrameBadCrc.  An escape byte with no
// partner before the end byte makes the frame malformed.
int decode_frame(const std::uint8_t* wire, std::size_t len, std::uint8_t* payload,
                 DecodedFrame& frame);

}  // namespace norbeck
