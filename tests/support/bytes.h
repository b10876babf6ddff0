// Small helpers for writing byte sequences in tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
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

// The wire bytes of a frame with lead byte 0.
inline std::vector<std::uint8_t> frame(std::uint8_t cls, std::uint8_t cmd,
                                       const std::vector<std::uint8_t>& data) {
  std::uint8_t out[kSendBufferSize];
  const std::size_t n = encode_frame(cls, cmd, data.data(), data.size(), out);
  return {out, out + n};
}

// A frame with any lead byte, CRC computed and escaped like encode_frame.
inline std::vector<std::uint8_t> frame_with_lead(std::uint8_t lead, std::uint8_t cls, std::uint8_t cmd,
                                                 const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> payload = {lead, cls, cmd};
  payload.insert(payload.end(), data.begin(), data.end());
  payload.push_back(frame_crc(payload.data(), payload.size()));
  std::vector<std::uint8_t> out = {kFrameStart};
  for (std::uint8_t b : payload) {
    if (b >= 0xF0 && b <= 0xF3) {
      out.push_back(kEscape);
      out.push_back(static_cast<std::uint8_t>(b - kEscape));
    } else {
      out.push_back(b);
    }
  }
  out.push_back(kFrameEnd);
  return out;
}

}  // namespace norbeck::testing
