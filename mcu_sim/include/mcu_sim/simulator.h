// MCU simulator: stands in for the power-management MCU at the far end of a
// pseudo-terminal.  Tests embed it; norbeck-mcu-sim serves it to programs.
//
// The simulator owns the master side of a new pseudo-terminal; the library
// opens slave_path().  It keeps a descriptor of the slave open itself (and
// sets the slave raw at once), so the line never hangs up while the library
// reconnects, and bytes are never echoed or line-edited.
//
// It answers every query and control the library sends from a state model (a
// control changes what the matching query reads back), sends events on
// request, records every request, and injects faults on request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace norbeck::sim {

// Capacity of the simulator's output queue, beyond the pseudo-terminal's own
// buffer (about 20 kB on Linux).
constexpr std::size_t kOutputQueueBytes = std::size_t{64} * 1024;
// At most this many event frames in one send_events() (an event frame is at
// most 12 bytes on the wire, so a burst fits the output queue).
constexpr std::size_t kMaxEventBurst = 4096;

// What the MCU holds.  Fields are stored as the wire carries them.
struct McuState {
  std::uint8_t mcu_version = 5;
  std::uint8_t boot_mode = 0;
  std::uint8_t os_control = 0;
  std::uint8_t ignition = 1;
  std::uint16_t voltage_10mv = 1200;  // 12.00 V; the library reports millivolts
  std::uint8_t power_type = 0;
  std::uint8_t delay_option = 0;  // packed byte of command 0x11
  std::uint8_t startup_shutdown = 0;
  std::uint8_t alarm[3] = {0, 0, 0};  // hours, minutes, seconds
  std::uint8_t clock[3] = {0, 0, 0};  // RTC clock, set by SetRTCTimer
  std::uint8_t wwan = 0;              // packed byte of command 0x15
  std::uint8_t wifi = 0;
  std::uint8_t lan = 0;
  std::uint8_t rtc = 0;
  std::uint8_t mdo = 0;  // bits 0..2
  std::uint8_t mdi = 0;  // bits 0..2
  std::uint8_t sim_card = 0;
  std::uint32_t flash_updates = 0;  // count of accepted SetFlashUpdate
};

bool operator==(const McuState& a, const McuState& b);
inline bool operator!=(const McuState& a, const McuState& b) { return !(a == b); }

enum class FaultKind {
  kDelay,          // send the reply after `delay` (may exceed 1000 ms)
  kDrop,           // send no reply
  kBadCrc,         // reply with its CRC byte changed
  kWrongLength,    // reply with `value` data bytes instead of the right count
  kWrongLead,      // reply with lead byte `value`
  kWrongCommand,   // reply carrying command byte `value`
  kWrongClass,     // reply carrying class byte `value`
  kResultByte,     // control reply with result byte `value` (state unchanged)
  kGarbageBefore,  // write `bytes` on the line before the reply
  kSplit,          // write the reply one byte per write(), `delay` apart
};

struct Fault {
  FaultKind kind = FaultKind::kDrop;
  int cls = -1;   // request class it applies to; -1 any
  int cmd = -1;   // request command it applies to; -1 any
  int count = 1;  // replies it applies to; -1 until clear_faults()
  std::chrono::milliseconds delay{0};
  std::uint8_t value = 0;
  std::vector<std::uint8_t> bytes;
};

// One request frame as the simulator read it from the line.
struct Request {
  std::uint8_t cls = 0;
  std::uint8_t cmd = 0;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> wire;  // exact bytes from 0xF1 to 0xF2 inclusive
};

class Simulator {
 public:
  // Opens a pseudo-terminal and starts serving it.  Throws std::runtime_error
  // when no pseudo-terminal can be had.
  Simulator();
  ~Simulator();  // stops serving and closes everything; no thread is left
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  const std::string& slave_path() const;

  McuState state() const;
  void set_state(const McuState& state);
  void update(const std::function<void(McuState&)>& change);

  // Faults apply in the order injected; the first one that matches a
  // request is used (and counted down).  Only requests the MCU answers are
  // matched; kResultByte matches control requests only.  A control whose
  // reply is dropped, delayed or mangled still takes effect (the reply is
  // what goes wrong); under kResultByte it does not.
  void inject(const Fault& fault);
  void clear_faults();

  void send_event(std::uint8_t cmd, std::uint8_t code);  // 0x02 shutdown, 0x03 alarm
  // Event frames (command, code) back to back in one write: the reader gets
  // them in one read as far as the line has room, as from an MCU that
  // reports several events at once.  At most kMaxEventBurst frames (whose
  // bytes fit the output queue); a longer burst is refused (false, nothing
  // sent).
  bool send_events(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& events);
  // Writes a frame with the given payload fields (CRC and escaping added).
  void send_frame(std::uint8_t lead, std::uint8_t cls, std::uint8_t cmd,
                  const std::vector<std::uint8_t>& data);
  void send_raw(const std::vector<std::uint8_t>& bytes);  // exactly these bytes

  // Nothing the simulator writes ever waits for the line.  Replies, events,
  // frames and raw bytes are on the line when the call returns as far as the
  // pseudo-terminal's buffer has room; the rest waits in an output queue of
  // kOutputQueueBytes and follows as the reader takes it.  A reader that
  // keeps up gets everything, in order.  When nobody reads the line (or after hang_up())
  // what does not fit is dropped: a frame whole, raw bytes beyond the room.
  // The bytes dropped so far:
  std::uint64_t dropped_bytes() const;
  // The bytes waiting in the output queue for room on the line; 0 once the
  // reader has taken all but what the pseudo-terminal's buffer holds.
  std::size_t queued_bytes() const;

  std::vector<Request> requests() const;
  std::size_t request_count() const;
  // Waits until at least n requests have been received; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Every byte read from the line since the start or clear_log().
  std::vector<std::uint8_t> received_bytes() const;
  void clear_log();  // also forgets the recorded requests

  // Called on the serving thread for each request frame decoded, after it
  // has been recorded and before it is answered.  Must not call hang_up()
  // or destroy the simulator; may call the other members.  An empty function
  // removes the observer.
  void set_request_observer(std::function<void(const Request&)> observer);

  // The device vanishes: closes the master and the simulator's own slave
  // descriptor, so the library's port hangs up.  The simulator serves
  // nothing afterwards; make a new one to "plug the device back in".
  void hang_up();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norbeck::sim
