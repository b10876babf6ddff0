/*
 * Turns command-table rows into bytes and back: find_row maps a received class and command byte to
 * a row number by linear search, decode_fields extracts a reply's fields, and args_in_range with
 * pack_request check and build a control's request data.
 */
#include "command_table.h"

namespace norbeck {
namespace {

std::uint32_t mask(const Field& f) { return (1u << f.bits) - 1u; }

// The little-endian number of the bytes that hold the field.
std::uint32_t raw(const Field& f, const std::uint8_t* data) {
  // Reads only the bytes the field reaches: a 16-bit field at shift 0 spans (0+16+7)/8 = 2 bytes,
  // so 0xD2 0x04 gives 1234.
  const int bytes = (f.shift + f.bits + 7) / 8;
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint32_t>(data[f.byte + i]) << (8 * i);
  return value;
}

}  // namespace

int find_row(std::uint8_t cls, std::uint8_t cmd) {
  for (std::size_t i = 0; i < kCommandCount; ++i)
    if (kCommands[i].cls == cls && kCommands[i].cmd == cmd) return static_cast<int>(i);
  return -1;
}

void decode_fields(const CommandRow& row, const std::uint8_t* data,
                   std::uint32_t (&fields)[kMaxFields]) {
  for (std::size_t i = 0; i < row.layout.count; ++i) {
    const Field& f = row.layout.fields[i];
    fields[i] = (raw(f, data) >> f.shift) & mask(f);
  }
}

bool args_in_range(const CommandRow& row, const std::int32_t* args) {
  for (std::size_t i = 0; i < row.layout.count; ++i)
    if (static_cast<std::uint32_t>(args[i]) > row.max[i]) return false;
  return true;
}

// Each argument is ORed into its one byte after the preset lands in byte 0, so a field in byte 0
// combines with the preset.
void pack_request(const CommandRow& row, const std::int32_t* args, std::uint8_t* data) {
  for (std::size_t i = 0; i < row.data_len; ++i) data[i] = 0;
  data[0] = row.preset;
  for (std::size_t i = 0; i < row.layout.count; ++i) {
    const Field& f = row.layout.fields[i];
    data[f.byte] = static_cast<std::uint8_t>(
        data[f.byte] | ((static_cast<std::uint32_t>(args[i]) & mask(f)) << f.shift));
  }
}

}  // namespace norbeck
