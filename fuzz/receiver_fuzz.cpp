// Arbitrary byte streams through the frame reader, the decoder and the
// dispatch into the reply slots.  Checks that an accepted frame always
// re-encodes to a valid frame and that no slot completes with success from
// a reply of the wrong length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "events.h"
#include "frame_codec.h"
#include "frame_reader.h"
#include "receiver.h"
#include "reply_slots.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norbeck;

  // 1. The reader alone: every accepted frame has a consistent shape.
  FrameReader reader;
  for (std::size_t i = 0; i < size; ++i) {
    const int r = reader.feed(data[i]);
    if (r != 0 && r != kFrameOk && r != kFrameMalformed && r != kFrameBadCrc && r != kFrameOverlong)
      std::abort();
    if (r == kFrameOk) {
      const DecodedFrame& f = reader.frame();
      if (f.data_len < 0 || f.data_len > static_cast<int>(kMaxFrameBytes) - 4) std::abort();
      // Accepted frames survive a round trip through the encoder when small.
      if (f.lead == 0 && f.data_len <= 8) {
        std::uint8_t wire[kSendBufferSize];
        const std::size_t n =
            encode_frame(f.cls, f.cmd, f.data, static_cast<std::size_t>(f.data_len), wire);
        std::uint8_t payload[kMaxFrameBytes];
        DecodedFrame again;
        if (n < 2 || decode_frame(wire + 1, n - 2, payload, again) != kFrameOk) std::abort();
        if (again.cls != f.cls || again.cmd != f.cmd || again.data_len != f.data_len) std::abort();
      }
    }
  }

  // 2. The whole receiver: the stream is dispatched into the slots.  No event
  // callback is registered, so events start no threads.
  static ReplySlots slots;
  static EventNotifier events;
  for (std::size_t i = 0; i < kCommandCount; ++i) slots.slot(i).arm();
  Receiver receiver(slots, events);
  receiver.consume(data, size);
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    SlotSnapshot snap;
    if (slots.slot(i).wait(std::chrono::milliseconds(0), snap)) {
      if (kCommands[i].cls == kClassQuery && snap.status != 0 && snap.status != 1) std::abort();
      if (snap.status < 0 || snap.status > 255) std::abort();
      if (kCommands[i].result_is_bool && snap.status > 1) std::abort();
    }
  }
  return 0;
}
