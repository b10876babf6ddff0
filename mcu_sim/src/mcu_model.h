// The MCU's answer to one request, computed from its state; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mcu_sim/simulator.h"

namespace norbeck::sim::detail {

struct Answer {
  bool has_reply = false;          // false: the MCU stays silent
  bool is_control = false;         // control replies carry one result byte
  std::vector<std::uint8_t> data;  // reply data
  bool changes_state = false;      // next holds the state after the control
  McuState next;
};

// Answer to a request frame with lead byte 0x00.  Queries (class 0x02,
// no data) read the state; controls (class 0x03) accept values the library
// can send and answer 0x01, or answer 0x00 and change nothing.
Answer answer_request(const McuState& state, std::uint8_t cls, std::uint8_t cmd,
                      const std::uint8_t* data, std::size_t len);

// Frame bytes with the given payload fields: start byte, escaped payload and
// CRC (XORed with crc_xor, 0 for a correct frame), end byte.
std::vector<std::uint8_t> encode_wire(std::uint8_t lead, std::uint8_t cls, std::uint8_t cmd,
                                      const std::vector<std::uint8_t>& data,
                                      std::uint8_t crc_xor = 0);

}  // namespace norbeck::sim::detail
