/*
 * Feeds bytes one at a time: hunts for a start byte, then collects until an end byte passes the
 * collected bytes to decode_frame.
 */
#include "frame_reader.h"

namespace norbeck {

int FrameReader::feed(std::uint8_t byte) {
  if (state_ == State::kHunt) {
    if (byte == kFrameStart) {
      state_ = State::kCollect;
      count_ = 0;
    }
    return 0;
  }
  if (byte == kFrameStart) {  // a new frame starts: drop what was collected
    count_ = 0;
    return 0;
  }
  if (byte == kFrameEnd) {
    state_ = State::kHunt;
    const std::size_t len = count_;
    count_ = 0;
    return decode_frame(collected_, len, payload_, frame_);
  }
  // A full buffer drops the frame and hunts again.
  if (count_ == kMaxFrameBytes) {
    state_ = State::kHunt;
    count_ = 0;
    return kFrameOverlong;
  }
  collected_[count_++] = byte;
  return 0;
}

}  // namespace norbeck
