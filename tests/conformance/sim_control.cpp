/*
 * Shared SimControl behaviour built only on the backends' virtual calls: a read-modify-write
 * update(), framed sending through send_raw(), and reset() restoring default state, no faults and
 * an empty log.
 */
#include "sim_control.h"

#include "bytes.h"

namespace norbeck::conformance {

void SimControl::update(const std::function<void(McuState&)>& change) {
  McuState s = state();
  change(s);
  set_state(s);
}

void SimControl::send_frame(std::uint8_t lead, std::uint8_t cls, std::uint8_t cmd,
                            const std::vector<std::uint8_t>& data) {
  send_raw(testing::frame_with_lead(lead, cls, cmd, data));
}

void SimControl::reset() {
  set_state(McuState{});
  clear_faults();
  clear_log();
}

}  // namespace norbeck::conformance
