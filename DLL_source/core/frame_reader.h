// Frame reader: the byte-stream state machine of the receiver.
//
// Hunt: every byte but 0xF1 is discarded.  Collect: 0xF1 restarts the frame,
// 0xF2 completes it (decoded by the codec), any other byte is appended; a
// byte that would make more than 1024 collected bytes drops the frame (-9)
// and the reader hunts again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame_codec.h"

namespace norbeck {

class FrameReader {
 public:
  // Feeds one byte.  Returns 0 while no frame has ended; otherwise the frame
  // result: kFrameOk (frame() holds the fields until the next feed),
  // kFrameMalformed, kFrameBadCrc or kFrameOverlong.
  int feed(std::uint8_t byte);

  const DecodedFrame& frame() const { return frame_; }

 private:
  enum class State { kHunt, kCollect };
  State state_ = State::kHunt;
  std::size_t count_ = 0;
  std::uint8_t collected_[kMaxFrameBytes] = {};
  std::uint8_t payload_[kMaxFrameBytes] = {};
  DecodedFrame frame_;
};

}  // namespace norbeck
