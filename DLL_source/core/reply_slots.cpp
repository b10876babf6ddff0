/*
 * A request arms its slot, the receiver stores the reply under the data mutex and then sets the
 * event, and the request copies the slot once its wait sees the event.
 */
#include "reply_slots.h"

namespace norbeck {

void ReplySlot::arm() {
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    status_ = 0;
  }
  event_.reset();
}

bool ReplySlot::wait(std::chrono::milliseconds timeout, SlotSnapshot& snapshot) {
  // A timed-out wait leaves snapshot untouched.
  if (!event_.wait(static_cast<std::uint32_t>(timeout.count()))) return false;
  std::lock_guard<std::mutex> lock(data_mutex_);
  snapshot.status = status_;
  for (std::size_t i = 0; i < kMaxFields; ++i) snapshot.fields[i] = fields_[i];
  return true;
}

void ReplySlot::complete(const std::uint32_t* fields, std::int32_t status) {
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    if (fields != nullptr)
      for (std::size_t i = 0; i < kMaxFields; ++i) fields_[i] = fields[i];
    status_ = status;
  }
  event_.set();
}

void ReplySlot::signal_only() { event_.set(); }

ReplySlots::ReplySlots() = default;

ReplySlot* ReplySlots::find(std::uint8_t cls, std::uint8_t cmd) {
  const int row = find_row(cls, cmd);
  return row < 0 ? nullptr : &slots_[row];
}

void ReplySlots::dispatch(std::uint8_t cls, std::uint8_t cmd, const std::uint8_t* data,
                          int data_len) {
  const int i = find_row(cls, cmd);
  if (i < 0) return;
  const CommandRow& row = kCommands[i];
  ReplySlot& slot = slots_[i];
  // A wrong-length reply wakes the request without changing status or fields.
  if (data_len != reply_data_len(row)) {
    slot.signal_only();
  } else if (row.cls == kClassQuery) {
    std::uint32_t fields[kMaxFields] = {};
    decode_fields(row, data, fields);
    slot.complete(fields, 1);
  } else {
    // A control's result byte: for boolean rows 0x01 gives 1 and any other byte gives 0, e.g. 0x02
    // gives 0; otherwise the byte passes through, so 0x02 gives 2.
    slot.complete(nullptr, row.result_is_bool ? (data[0] == 0x01 ? 1 : 0)
                                              : static_cast<std::int32_t>(data[0]));
  }
}

}  // namespace norbeck
