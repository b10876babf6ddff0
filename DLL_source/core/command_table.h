// The command table: one row per device command the library sends, 15
// queries and 13 controls.  A row's number is the number of its reply slot;
// the request side names a command by its row (Cmd), and only the receiver
// looks a row up by class and command byte.
//
// Each row says how the command's data is laid out.  For a query that is the
// reply data, and the layout's fields are the query's out-parameters in
// order; for a control it is the request data, and the fields are the
// control's arguments in order.  The templates at the end check at compile
// time that a call passes exactly one value per field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "frame_codec.h"

namespace norbeck {

constexpr std::size_t kMaxFields = 4;
// The longest request data a control sends.
constexpr std::size_t kMaxRequestData = 4;

// One field of a command's data: `bits` bits from bit `shift` of the
// little-endian number that starts at data byte `byte`.
struct Field {
  std::uint8_t byte;
  std::uint8_t shift;
  std::uint8_t bits;
};

// The fields of a command's data, in parameter order.
struct Layout {
  std::uint8_t count;
  Field fields[kMaxFields];
};

namespace layout {
constexpr Layout kNone{0, {}};
constexpr Layout kByte{1, {{0, 0, 8}}};
constexpr Layout kU16Le{1, {{0, 0, 16}}};
constexpr Layout kThreeBytes{3, {{0, 0, 8}, {1, 0, 8}, {2, 0, 8}}};
constexpr Layout kBit0{1, {{0, 0, 1}}};
constexpr Layout kThreeBits{3, {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}}};
// WWAN switch in bit 1, wake-up switch in bit 0.
constexpr Layout kWwanBits{2, {{0, 1, 1}, {0, 0, 1}}};
// Power-off code bits 0-2, power-on code bits 3-5, delay-off switch bit 6,
// delay-on switch bit 7; the query hands them out in that order, the control
// takes power-off code, delay-off switch, power-on code, delay-on switch.
constexpr Layout kDelayQuery{4, {{0, 0, 3}, {0, 3, 3}, {0, 6, 1}, {0, 7, 1}}};
constexpr Layout kDelayControl{4, {{0, 0, 3}, {0, 6, 1}, {0, 3, 3}, {0, 7, 1}}};
}  // namespace layout

// The rows, in slot order.
enum class Cmd : std::uint8_t {
  kGetMCUVersion,
  kGetOSControl,
  kGetIgnitionStatus,
  kGetSupplyVoltage,
  kGetPowerType,
  kGetDelayTimeOption,
  kGetStartupShutdownOption,
  kGetAlarmTimer,
  kGetWWANStatus,
  kGetWiFiStatus,
  kGetLANStatus,
  kGetRTCStatus,
  kGetMDOStatus,
  kGetMDIStatus,
  kGetSIMCardStatus,
  kSetBootMode,
  kSetOSControl,
  kSetRTCTimer,
  kSetDelayTimeOption,
  kSetStartupShutdownOption,
  kSetAlarmTimer,
  kSetWWANControl,
  kSetWiFiControl,
  kSetLANControl,
  kSetRTCControl,
  kSetFlashUpdate,
  kSetMDOControl,
  kSetSIMCardSelect,
};
constexpr std::size_t kCommandCount = 28;
static_assert(static_cast<std::size_t>(Cmd::kSetSIMCardSelect) + 1 == kCommandCount,
              "one row per Cmd");

constexpr std::size_t row_of(Cmd c) { return static_cast<std::size_t>(c); }

struct CommandRow {
  Cmd id;                 // the row's own number, checked below
  std::uint8_t cls;       // kClassQuery or kClassControl
  std::uint8_t cmd;       // command byte
  std::uint8_t data_len;  // query: the reply's data length; control: the request's
  Layout layout;
  // Query: multiplier applied to each field when it is handed out.
  std::uint32_t scale;
  // Control: each argument's maximum (0..max, compared as unsigned).
  std::uint8_t max[kMaxFields];
  // Control: data byte 0 before the arguments are packed in.
  std::uint8_t preset;
  // Control: the status is 1 for the result byte 0x01 and 0 for any other.
  bool result_is_bool;
};

namespace detail {
constexpr CommandRow query(Cmd id, std::uint8_t cmd, std::uint8_t len, Layout l,
                           std::uint32_t scale = 1) {
  return {id, kClassQuery, cmd, len, l, scale, {}, 0, false};
}
constexpr CommandRow control(Cmd id, std::uint8_t cmd, std::uint8_t len, Layout l,
                             std::array<std::uint8_t, kMaxFields> max, std::uint8_t preset = 0,
                             bool result_is_bool = false) {
  return {id,     kClassControl, cmd, len, l, 1, {max[0], max[1], max[2], max[3]},
          preset, result_is_bool};
}
}  // namespace detail

inline constexpr CommandRow kCommands[kCommandCount] = {
    detail::query(Cmd::kGetMCUVersion, 0x01, 1, layout::kByte),
    detail::query(Cmd::kGetOSControl, 0x07, 1, layout::kByte),
    detail::query(Cmd::kGetIgnitionStatus, 0x0A, 1, layout::kByte),
    // 10 mV units, handed out in millivolts.
    detail::query(Cmd::kGetSupplyVoltage, 0x0B, 2, layout::kU16Le, 10),
    detail::query(Cmd::kGetPowerType, 0x10, 1, layout::kByte),
    detail::query(Cmd::kGetDelayTimeOption, 0x11, 1, layout::kDelayQuery),
    detail::query(Cmd::kGetStartupShutdownOption, 0x12, 1, layout::kByte),
    detail::query(Cmd::kGetAlarmTimer, 0x13, 3, layout::kThreeBytes),
    detail::query(Cmd::kGetWWANStatus, 0x15, 1, layout::kWwanBits),
    detail::query(Cmd::kGetWiFiStatus, 0x16, 1, layout::kByte),
    detail::query(Cmd::kGetLANStatus, 0x1A, 1, layout::kByte),
    detail::query(Cmd::kGetRTCStatus, 0x1B, 1, layout::kBit0),
    detail::query(Cmd::kGetMDOStatus, 0x21, 1, layout::kThreeBits),
    detail::query(Cmd::kGetMDIStatus, 0x22, 1, layout::kThreeBits),
    detail::query(Cmd::kGetSIMCardStatus, 0x2D, 1, layout::kByte),
    detail::control(Cmd::kSetBootMode, 0x02, 1, layout::kByte, {2}),
    detail::control(Cmd::kSetOSControl, 0x07, 1, layout::kByte, {1}),
    detail::control(Cmd::kSetRTCTimer, 0x09, 3, layout::kThreeBytes, {23, 59, 59}, 0, true),
    detail::control(Cmd::kSetDelayTimeOption, 0x11, 1, layout::kDelayControl, {7, 1, 7, 1}),
    detail::control(Cmd::kSetStartupShutdownOption, 0x12, 1, layout::kByte, {3}),
    detail::control(Cmd::kSetAlarmTimer, 0x13, 3, layout::kThreeBytes, {23, 59, 59}),
    detail::control(Cmd::kSetWWANControl, 0x15, 1, layout::kWwanBits, {1, 1}),
    detail::control(Cmd::kSetWiFiControl, 0x16, 1, layout::kByte, {1}),
    detail::control(Cmd::kSetLANControl, 0x1A, 1, layout::kByte, {1}),
    detail::control(Cmd::kSetRTCControl, 0x1B, 1, layout::kByte, {1}),
    // No arguments: always the data byte 0x01.
    detail::control(Cmd::kSetFlashUpdate, 0x20, 1, layout::kNone, {}, 0x01),
    detail::control(Cmd::kSetMDOControl, 0x21, 1, layout::kThreeBits, {1, 1, 1}),
    detail::control(Cmd::kSetSIMCardSelect, 0x2D, 1, layout::kByte, {1}),
};

// The data length a reply must have: a query's as its row says, a control's
// the one result byte.
constexpr int reply_data_len(const CommandRow& row) {
  return row.cls == kClassQuery ? row.data_len : 1;
}

// ---- What the table must satisfy, checked when the library is compiled ----

namespace detail {
constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < kCommandCount; ++i)
    if (row_of(kCommands[i].id) != i) return false;
  return true;
}
constexpr bool class_and_byte_unique() {
  for (std::size_t i = 0; i < kCommandCount; ++i)
    for (std::size_t j = i + 1; j < kCommandCount; ++j)
      if (kCommands[i].cls == kCommands[j].cls && kCommands[i].cmd == kCommands[j].cmd)
        return false;
  return true;
}
constexpr bool fields_fit() {
  for (const CommandRow& r : kCommands) {
    if (r.cls == kClassControl && (r.data_len == 0 || r.data_len > kMaxRequestData)) return false;
    for (std::size_t f = 0; f < r.layout.count; ++f) {
      const Field& x = r.layout.fields[f];
      if (x.bits == 0 || x.shift + x.bits > 16 || x.byte * 8 + x.shift + x.bits > r.data_len * 8)
        return false;
      // A control argument fits one byte and its maximum fits its field.
      if (r.cls == kClassControl && (x.shift + x.bits > 8 || r.max[f] >= (1u << x.bits)))
        return false;
    }
  }
  return true;
}
}  // namespace detail
static_assert(detail::rows_in_order(), "each row of kCommands must sit at the number of its Cmd");
static_assert(detail::class_and_byte_unique(), "two rows with one class and command byte");
static_assert(detail::fields_fit(), "a field or an argument limit does not fit its command's data");

// ---- Calls checked against the table at compile time ----

// The row of command C, for a call of class Cls that passes values of the
// types V: a query passes one pointer per reply field, a control one value
// per request field.
template <Cmd C, std::uint8_t Cls, typename T, typename... V>
constexpr std::size_t checked_row() {
  constexpr const CommandRow& row = kCommands[row_of(C)];
  static_assert(row.cls == Cls, "the command is of the other class (query or control)");
  static_assert(
      sizeof...(V) == row.layout.count,
      "the call passes a number of values other than its command's fields (out-parameters of a "
      "query, arguments of a control)");
  static_assert((std::is_same<V, T>::value && ...), "a value passed is not of the command's type");
  return row_of(C);
}

// ---- Data, by row ----

// The receive side: the row of a reply's class and command byte, or -1.
int find_row(std::uint8_t cls, std::uint8_t cmd);

// A query reply's data (row.data_len bytes) into its fields.
void decode_fields(const CommandRow& row, const std::uint8_t* data,
                   std::uint32_t (&fields)[kMaxFields]);

// Whether every argument of a control lies in 0..its maximum.
bool args_in_range(const CommandRow& row, const std::int32_t* args);

// A control's request data (row.data_len bytes) from its arguments.
void pack_request(const CommandRow& row, const std::int32_t* args, std::uint8_t* data);

}  // namespace norbeck
