#include "frame_codec.h"

#include <cstring>

namespace norbeck {
namespace {

// Entry i: the register after nibble i, placed in the upper half of a zero
// register, has been shifted through four steps of the polynomial 0x5A.
constexpr std::uint8_t kCrcNibbleTable[16] = {0x00, 0x5A, 0xB4, 0xEE, 0x32, 0x68, 0x86, 0xDC,
                                              0x64, 0x3E, 0xD0, 0x8A, 0x56, 0x0C, 0xE2, 0xB8};

bool needs_escape(std::uint8_t b) { return b >= 0xF0 && b <= 0xF3; }

}  // namespace

std::uint8_t frame_crc(const std::uint8_t* data, std::size_t len) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint8_t b = data[i];
    crc = static_cast<std::uint8_t>((crc << 4) ^ kCrcNibbleTable[(crc >> 4) ^ (b >> 4)]);
    crc = static_cast<std::uint8_t>((crc << 4) ^ kCrcNibbleTable[(crc >> 4) ^ (b & 0x0F)]);
  }
  return crc;
}

std::size_t encode_frame(std::uint8_t cls, std::uint8_t cmd, const std::uint8_t* data,
                         std::size_t data_len, std::uint8_t (&out)[kSendBufferSize]) {
  std::uint8_t payload[kSendBufferSize] = {};
  // Payload is 4 + data_len bytes; escaped, each may double, plus 2 delimiters.
  if (data_len > (kSendBufferSize - 2) / 2 - 4) return 0;
  std::size_t n = 0;
  payload[n++] = 0x00;
  payload[n++] = cls;
  payload[n++] = cmd;
  if (data_len != 0) std::memcpy(payload + n, data, data_len);
  n += data_len;
  payload[n] = frame_crc(payload, n);
  ++n;

  std::memset(out, 0, sizeof out);
  std::size_t w = 0;
  out[w++] = kFrameStart;
  for (std::size_t i = 0; i < n; ++i) {
    if (needs_escape(payload[i])) {
      out[w++] = kEscape;
      out[w++] = static_cast<std::uint8_t>(payload[i] - kEscape);
    } else {
      out[w++] = payload[i];
    }
  }
  out[w++] = kFrameEnd;
  return w;
}

int decode_frame(const std::uint8_t* wire, std::size_t len, std::uint8_t* payload,
                 DecodedFrame& frame) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < len; ++i) {
    std::uint8_t b = wire[i];
    if (b == kEscape) {
      if (i + 1 >= len) return kFrameMalformed;  // escape without a partner
      const std::uint8_t second = wire[++i];
      if (second > 0x03) return kFrameMalformed;
      b = static_cast<std::uint8_t>(kEscape + second);
    }
    payload[n++] = b;
  }
  // The CRC test comes before the length test, so a 2-byte payload whose
  // second byte is not the CRC of its first gives -8.
  if (n >= 2 && frame_crc(payload, n - 1) != payload[n - 1]) return kFrameBadCrc;
  if (n < 3) return kFrameMalformed;
  frame.lead = payload[0];
  frame.cls = payload[1];
  frame.cmd = payload[2];
  frame.data = payload + 3;
  frame.data_len = n >= 4 ? static_cast<int>(n - 4) : 0;
  return kFrameOk;
}

}  // namespace norbeck
