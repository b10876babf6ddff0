// Byte helpers shared by the tests: hex text both ways and frames built
// for the wire, including ones the codec would never send.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame_codec.h"

namespace norbeck::testing {

// "F1 00 02" -> {0xF1, 0x00, 0x02}
inline std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) out.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    s += buf;
  }
  return s;
}

using Bytes = std::vector<std::uint8_t>;

// The wire bytes of a frame with lead byte 0.
inline Bytes frame(std::uint8_t cls, std::uint8_t cmd, const Bytes& data = {}) {
  std::uint8_t out[kSendBufferSize];
  const std::size_t n = encode_frame(cls, cmd, data.data(), data.size(), out);
  if (n == 0) throw std::invalid_argument("frame too long");
  return Bytes(out, out + n);
}

// A frame with any lead byte (and the CRC XORed with crc_xor), escaped like
// encode_frame.  Built here byte by byte, so a test can make frames the
// codec would never send.
inline Bytes frame_with_lead(std::uint8_t lead, std::uint8_t cls, std::uint8_t cmd,
                             const Bytes& data = {}, std::uint8_t crc_xor = 0) {
  Bytes payload = {lead, cls, cmd};
  payload.insert(payload.end(), data.begin(), data.end());
  payload.push_back(static_cast<std::uint8_t>(frame_crc(payload.data(), payload.size()) ^ crc_xor));
  Bytes wire = {kFrameStart};
  for (std::uint8_t b : payload) {
    if (b >= 0xF0 && b <= 0xF3) {
      wire.push_back(kEscape);
      wire.push_back(static_cast<std::uint8_t>(b - kEscape));
    } else {
      wire.push_back(b);
    }
  }
  wire.push_back(kFrameEnd);
  return wire;
}

}  // namespace norbeck::testing
