// Reply slots: one per (class, command) the library sends, 15 query slots and
// 13 control slots.  The receiver stores a reply in its slot and signals the
// slot's completion; the request waiting on that slot then reads it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "sync.h"

namespace norbeck {

constexpr std::size_t kQuerySlotCount = 15;
constexpr std::size_t kControlSlotCount = 13;
constexpr std::size_t kMaxReplyFields = 4;

// How a query reply's data becomes the slot's value fields.
enum class FieldLayout : std::uint8_t {
  kByte,        // field 0 = data[0]
  kU16Le,       // field 0 = data[0] + 256 * data[1]
  kThreeBytes,  // fields 0..2 = data[0..2]
  kDelayBits,   // off code bits 0-2, on code bits 3-5, off switch bit 6, on switch bit 7
  kWwanBits,    // WWAN switch bit 1, wake-up switch bit 0
  kBit0,        // field 0 = data[0] & 1
  kThreeBits,   // fields 0..2 = bits 0..2
};

struct QuerySpec {
  std::uint8_t cmd;
  std::uint8_t data_len;     // the data length a reply must have
  std::uint8_t field_count;  // out-parameters of the query function
  FieldLayout layout;
  std::uint32_t scale;       // multiplier applied when the field is handed out
};

struct ControlSpec {
  std::uint8_t cmd;
  bool fold_to_bool;  // status is 1 for result byte 0x01, else 0
};

// The replies the library understands, in slot order.
extern const QuerySpec kQuerySpecs[kQuerySlotCount];
extern const ControlSpec kControlSpecs[kControlSlotCount];

// What a request reads from its slot once the slot has been signalled.
struct SlotSnapshot {
  std::int32_t status = 0;
  std::uint32_t fields[kMaxReplyFields] = {};
};

// One slot: completion status, value fields and a manual-reset completion
// event.  The receiver stores before it sets the event; the request reads
// only after its wait has seen the event.  The small data mutex keeps a late
// reply that lands while the request copies the slot from tearing it.
class ReplySlot {
 public:
  // Request side, before sending: status 0, event reset.
  void arm();
  // Waits up to timeout for the event; on true, snapshot holds the slot.
  bool wait(std::chrono::milliseconds timeout, SlotSnapshot& snapshot);

  // Receiver side: store (or, with nullptr, leave) the fields and status and
  // set the event.
  void complete(const std::uint32_t* fields, std::int32_t status);
  void signal_only();

 private:
  ManualResetEvent event_;  // created signalled; every request resets it first
  std::mutex data_mutex_;
  std::int32_t status_ = 0;
  std::uint32_t fields_[kMaxReplyFields] = {};
};

class ReplySlots {
 public:
  ReplySlots();
  ReplySlots(const ReplySlots&) = delete;
  ReplySlots& operator=(const ReplySlots&) = delete;

  // nullptr for a command that has no slot of that class.
  ReplySlot* query_slot(std::uint8_t cmd);
  ReplySlot* control_slot(std::uint8_t cmd);
  static const QuerySpec* query_spec(std::uint8_t cmd);

  // Receiver dispatch of a reply's command byte and data.  A command without
  // a slot is ignored; a reply of the wrong length signals the slot without
  // storing anything, so its request returns 0 at once.
  void dispatch_query(std::uint8_t cmd, const std::uint8_t* data, int data_len);
  void dispatch_control(std::uint8_t cmd, const std::uint8_t* data, int data_len);

 private:
  ReplySlot query_[kQuerySlotCount];
  ReplySlot control_[kControlSlotCount];
};

}  // namespace norbeck
