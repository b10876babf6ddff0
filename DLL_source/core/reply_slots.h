// Reply slots: one per row of the command table, 15 query slots and 13
// control slots.  The receiver stores a reply in its slot and signals the
// slot's completion; the request waiting on that slot then reads it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "command_table.h"
#include "sync.h"

namespace norbeck {

// What a request reads from its slot once the slot has been signalled.
struct SlotSnapshot {
  std::int32_t status = 0;
  std::uint32_t fields[kMaxFields] = {};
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
  std::uint32_t fields_[kMaxFields] = {};
};

class ReplySlots {
 public:
  ReplySlots();
  ReplySlots(const ReplySlots&) = delete;
  ReplySlots& operator=(const ReplySlots&) = delete;

  // Request side: the slot of a command table row.
  ReplySlot& slot(std::size_t row) { return slots_[row]; }
  // Receive side: the slot of a reply's class and command byte, or nullptr.
  ReplySlot* find(std::uint8_t cls, std::uint8_t cmd);

  // Receiver dispatch of a query or control reply.  A class and command
  // without a slot is ignored; a reply of the wrong length signals the slot
  // without storing anything, so its request returns 0 at once.
  void dispatch(std::uint8_t cls, std::uint8_t cmd, const std::uint8_t* data, int data_len);

 private:
  ReplySlot slots_[kCommandCount];
};

}  // namespace norbeck
