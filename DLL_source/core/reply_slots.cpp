#include "reply_slots.h"

namespace norbeck {

const QuerySpec kQuerySpecs[kQuerySlotCount] = {
    {0x01, 1, 1, FieldLayout::kByte, 1},        // GetMCUVersion
    {0x07, 1, 1, FieldLayout::kByte, 1},        // GetOSControl
    {0x0A, 1, 1, FieldLayout::kByte, 1},        // GetIgnitionStatus
    {0x0B, 2, 1, FieldLayout::kU16Le, 10},      // GetSupplyVoltage: 10 mV units
    {0x10, 1, 1, FieldLayout::kByte, 1},        // GetPowerType
    {0x11, 1, 4, FieldLayout::kDelayBits, 1},   // GetDelayTimeOption
    {0x12, 1, 1, FieldLayout::kByte, 1},        // GetStartupShutdownOption
    {0x13, 3, 3, FieldLayout::kThreeBytes, 1},  // GetAlarmTimer
    {0x15, 1, 2, FieldLayout::kWwanBits, 1},    // GetWWANStatus
    {0x16, 1, 1, FieldLayout::kByte, 1},        // GetWiFiStatus
    {0x1A, 1, 1, FieldLayout::kByte, 1},        // GetLANStatus
    {0x1B, 1, 1, FieldLayout::kBit0, 1},        // GetRTCStatus
    {0x21, 1, 3, FieldLayout::kThreeBits, 1},   // GetMDOStatus
    {0x22, 1, 3, FieldLayout::kThreeBits, 1},   // GetMDIStatus
    {0x2D, 1, 1, FieldLayout::kByte, 1},        // GetSIMCardStatus
};

const ControlSpec kControlSpecs[kControlSlotCount] = {
    {0x02, false},  // SetBootMode
    {0x07, false},  // SetOSControl
    {0x09, true},   // SetRTCTimer
    {0x11, false},  // SetDelayTimeOption
    {0x12, false},  // SetStartupShutdownOption
    {0x13, false},  // SetAlarmTimer
    {0x15, false},  // SetWWANControl
    {0x16, false},  // SetWiFiControl
    {0x1A, false},  // SetLANControl
    {0x1B, false},  // SetRTCControl
    {0x20, false},  // SetFlashUpdate
    {0x21, false},  // SetMDOControl
    {0x2D, false},  // SetSIMCardSelect
};

namespace {

int query_index(std::uint8_t cmd) {
  for (std::size_t i = 0; i < kQuerySlotCount; ++i)
    if (kQuerySpecs[i].cmd == cmd) return static_cast<int>(i);
  return -1;
}

int control_index(std::uint8_t cmd) {
  for (std::size_t i = 0; i < kControlSlotCount; ++i)
    if (kControlSpecs[i].cmd == cmd) return static_cast<int>(i);
  return -1;
}

std::uint32_t bit(std::uint8_t b, int n) { return (b >> n) & 1u; }

void decode_fields(FieldLayout layout, const std::uint8_t* d, std::uint32_t (&f)[kMaxReplyFields]) {
  switch (layout) {
    case FieldLayout::kByte: f[0] = d[0]; break;
    case FieldLayout::kU16Le: f[0] = d[0] + 256u * d[1]; break;
    case FieldLayout::kThreeBytes: f[0] = d[0]; f[1] = d[1]; f[2] = d[2]; break;
    case FieldLayout::kDelayBits:
      f[0] = d[0] & 0x07u;
      f[1] = (d[0] >> 3) & 0x07u;
      f[2] = bit(d[0], 6);
      f[3] = bit(d[0], 7);
      break;
    case FieldLayout::kWwanBits: f[0] = bit(d[0], 1); f[1] = bit(d[0], 0); break;
    case FieldLayout::kBit0: f[0] = bit(d[0], 0); break;
    case FieldLayout::kThreeBits: f[0] = bit(d[0], 0); f[1] = bit(d[0], 1); f[2] = bit(d[0], 2); break;
  }
}

}  // namespace

void ReplySlot::arm() {
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    status_ = 0;
  }
  event_.reset();
}

bool ReplySlot::wait(std::chrono::milliseconds timeout, SlotSnapshot& snapshot) {
  if (!event_.wait(static_cast<std::uint32_t>(timeout.count()))) return false;
  std::lock_guard<std::mutex> lock(data_mutex_);
  snapshot.status = status_;
  for (std::size_t i = 0; i < kMaxReplyFields; ++i) snapshot.fields[i] = fields_[i];
  return true;
}

void ReplySlot::complete(const std::uint32_t* fields, std::int32_t status) {
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    if (fields != nullptr)
      for (std::size_t i = 0; i < kMaxReplyFields; ++i) fields_[i] = fields[i];
    status_ = status;
  }
  event_.set();
}

void ReplySlot::signal_only() { event_.set(); }

ReplySlots::ReplySlots() = default;

ReplySlot* ReplySlots::query_slot(std::uint8_t cmd) {
  const int i = query_index(cmd);
  return i < 0 ? nullptr : &query_[i];
}

ReplySlot* ReplySlots::control_slot(std::uint8_t cmd) {
  const int i = control_index(cmd);
  return i < 0 ? nullptr : &control_[i];
}

const QuerySpec* ReplySlots::query_spec(std::uint8_t cmd) {
  const int i = query_index(cmd);
  return i < 0 ? nullptr : &kQuerySpecs[i];
}

void ReplySlots::dispatch_query(std::uint8_t cmd, const std::uint8_t* data, int data_len) {
  const int i = query_index(cmd);
  if (i < 0) return;
  const QuerySpec& spec = kQuerySpecs[i];
  if (data_len != spec.data_len) {
    query_[i].signal_only();
    return;
  }
  std::uint32_t fields[kMaxReplyFields] = {};
  decode_fields(spec.layout, data, fields);
  query_[i].complete(fields, 1);
}

void ReplySlots::dispatch_control(std::uint8_t cmd, const std::uint8_t* data, int data_len) {
  const int i = control_index(cmd);
  if (i < 0) return;
  if (data_len != 1) {
    control_[i].signal_only();
    return;
  }
  const std::int32_t status =
      kControlSpecs[i].fold_to_bool ? (data[0] == 0x01 ? 1 : 0) : static_cast<std::int32_t>(data[0]);
  control_[i].complete(nullptr, status);
}

}  // namespace norbeck
