/*
 * Feeds bytes to the frame reader and routes each decoded frame by class to the reply slots or the
 * event notifier.
 */
#include "receiver.h"

namespace norbeck {

void Receiver::consume(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (reader_.feed(bytes[i]) == kFrameOk) dispatch(reader_.frame());
  }
}

void Receiver::dispatch(const DecodedFrame& frame) {
  // A nonzero lead byte drops the frame.
  if (frame.lead != 0x00) return;
  switch (frame.cls) {
    case kClassQuery:
    case kClassControl: slots_.dispatch(frame.cls, frame.cmd, frame.data, frame.data_len); break;
    case kClassEvent: events_.dispatch(frame.cmd, frame.data, frame.data_len); break;
    default: break;
  }
}

}  // namespace norbeck
