// Frames as they pass through the service: read byte by byte from the line
// or from a client, kept as their wire bytes so that they pass unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "frame_reader.h"

namespace norbeckd {

// What the service sends a client once it has taken its connection: an end
// byte outside any frame, which a frame reader discards as noise.  The
// library's client waits for it (norbeck::kServiceGreeting on POSIX; the
// POSIX endpoints check that the two agree).
constexpr std::uint8_t kServiceGreeting = 0xF2;

// A frame reader that also keeps each frame's wire bytes, start and end
// byte included, so that frames pass through unchanged.
class WireFrames {
 public:
  // Feeds one byte; as FrameReader::feed.
  int feed(std::uint8_t byte);
  const norbeck::DecodedFrame& frame() const { return reader_.frame(); }
  const std::vector<std::uint8_t>& wire() const { return wire_; }

 private:
  norbeck::FrameReader reader_;
  std::vector<std::uint8_t> wire_;
  bool collecting_ = false;
};

// A request frame the MCU knows: lead byte 0, query or control class, a
// command of that class, and the data length of its request.
bool known_request(const norbeck::DecodedFrame& f);

}  // namespace norbeckd
