/*
 * Runs one request-reply exchange at a time: transaction takes the request lock, arms the row's
 * reply slot, checks out-pointers or packs range-checked arguments, and send_and_wait frames the
 * data, writes it and waits for the receiver to fill the slot. TransactionTimer records each
 * exchange's duration into longest_transaction_us_, keeping the largest.
 */
#include "device.h"

#include <mutex>

#include "frame_codec.h"

namespace norbeck {

// Measures a transaction from the moment it holds the request lock.
class TransactionTimer {
 public:
  explicit TransactionTimer(Device& device)
      : device_(device), start_(std::chrono::steady_clock::now()) {}
  ~TransactionTimer() {
    const std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start_)
                                .count();
    std::int64_t longest = device_.longest_transaction_us_.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads longest on failure, so the loop ends once the stored value is
    // at least us or this thread has stored it.
    while (us > longest && !device_.longest_transaction_us_.compare_exchange_weak(longest, us)) {
    }
  }

 private:
  Device& device_;
  const std::chrono::steady_clock::time_point start_;
};

Device::Device(PortProvider& provider) : connection_(provider, slots_, events_) {}

std::int32_t Device::send_and_wait(const CommandRow& row, const std::uint8_t* data,
                                   std::size_t data_len, ReplySlot& slot, SlotSnapshot& reply) {
  std::uint8_t wire[kSendBufferSize];
  const std::size_t n = encode_frame(row.cls, row.cmd, data, data_len, wire);
  switch (connection_.write(wire, n)) {
    case WriteOutcome::kNotOpen: return -1;
    case WriteOutcome::kFailed: return -2;
    case WriteOutcome::kWritten: break;
  }
  // Returns -4 when no reply arrives within kReplyTimeout; otherwise returns the status the reply
  // carries.
  if (!slot.wait(kReplyTimeout, reply)) return -4;
  return reply.status;
}

std::int32_t Device::transaction(std::size_t row_number, std::int32_t* const* outs,
                                 const std::int32_t* args) {
  const CommandRow& row = kCommands[row_number];
  const bool is_query = row.cls == kClassQuery;
  ReplySlot& slot = slots_.slot(row_number);

  std::lock_guard<RequestLock> lock(request_lock_);
  TransactionTimer timer(*this);
  slot.arm();
  // These early returns leave before anything is written: -1 no open port, -13 a null out-pointer,
  // -6 an argument out of range.
  if (!connection_.is_open()) return -1;
  std::uint8_t data[kMaxRequestData] = {};
  std::size_t data_len = 0;
  if (is_query) {
    for (std::size_t i = 0; i < row.layout.count; ++i)
      if (outs[i] == nullptr) return -13;
  } else {
    if (!args_in_range(row, args)) return -6;
    pack_request(row, args, data);
    data_len = row.data_len;
  }

  SlotSnapshot reply;
  const std::int32_t status = send_and_wait(row, data, data_len, slot, reply);
  // Outputs are written only on status 1, each as its field times the row's scale.
  if (is_query && status == 1) {
    for (std::size_t i = 0; i < row.layout.count; ++i)
      *outs[i] = static_cast<std::int32_t>(reply.fields[i] * row.scale);
  }
  return status;
}

}  // namespace norbeck
