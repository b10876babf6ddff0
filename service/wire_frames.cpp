/*
 * Splits bytes into frames while keeping each frame's exact wire bytes, checks whether a decoded
 * frame is a request the MCU accepts, and turns a reply's data into scaled field values through
 * the command table.
 */
#include "wire_frames.h"

#include "mcu_requests.h"

#include "command_table.h"
#include "frame_codec.h"

namespace norbeckd {

int WireFrames::feed(std::uint8_t byte) {
  // A start byte throws away any partial frame and starts a new copy, even in the middle of a
  // frame.
  if (byte == norbeck::kFrameStart) {
    wire_.clear();
    collecting_ = true;
  }
  if (collecting_) wire_.push_back(byte);
  const int r = reader_.feed(byte);
  // Any nonzero result ends the copy, so bytes up to the next start byte are not kept.
  if (r != 0) collecting_ = false;
  return r;
}

bool known_request(const norbeck::DecodedFrame& f) {
  if (f.lead != 0x00) return false;
  if (f.cls != norbeck::kClassQuery && f.cls != norbeck::kClassControl) return false;
  const int row = norbeck::find_row(f.cls, f.cmd);
  if (row < 0) return false;
  const norbeck::CommandRow& r = norbeck::kCommands[row];
  // Query requests carry no data; control requests carry the row's full data length.
  const int request_len = r.cls == norbeck::kClassQuery ? 0 : r.data_len;
  return f.data_len == request_len;
}

std::optional<ReplyFields> reply_fields(norbeck::Cmd c, int status,
                                        const std::vector<std::uint8_t>& data) {
  const norbeck::CommandRow& row = norbeck::kCommands[norbeck::row_of(c)];
  // Only status 1 with exactly the reply's data length is decoded; anything else gives no fields.
  if (status != 1 || data.size() != static_cast<std::size_t>(norbeck::reply_data_len(row)))
    return std::nullopt;
  // Zero-filled, so fields the row does not decode stay zero after scaling.
  std::uint32_t fields[norbeck::kMaxFields] = {};
  norbeck::decode_fields(row, data.data(), fields);
  ReplyFields out{};
  for (std::size_t i = 0; i < norbeck::kMaxFields; ++i) out[i] = fields[i] * row.scale;
  return out;
}

}  // namespace norbeckd
