// Receiver: turns the bytes read from the port into dispatched frames.
// No threads and no I/O here; the connection's receiver thread feeds it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "events.h"
#include "frame_reader.h"
#include "reply_slots.h"

namespace norbeck {

class Receiver {
 public:
  Receiver(ReplySlots& slots, EventNotifier& events) : slots_(slots), events_(events) {}

  // Feeds bytes in arrival order.  A frame that fails any check (framing,
  // CRC, length, lead byte, class, command) is dropped without a trace.
  void consume(const std::uint8_t* bytes, std::size_t count);

 private:
  void dispatch(const DecodedFrame& frame);

  ReplySlots& slots_;
  EventNotifier& events_;
  FrameReader reader_;
};

}  // namespace norbeck
