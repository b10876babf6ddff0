// What the conformance suite needs from the simulated MCU, with two
// backends: in process (InProcessSimControl, wrapping sim::Simulator) and
// through the simulator's text commands (TextSimControl), which the Windows
// run uses over a serial port.  Both speak the simulator's own vocabulary
// (McuState, Fault, Request).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "mcu_sim/simulator.h"

namespace norbeck::conformance {

using sim::Fault;
using sim::FaultKind;
using sim::McuState;
using sim::Request;

// Every member throws std::runtime_error when the simulator cannot be
// reached (a test then fails with that message).
class SimControl {
 public:
  virtual ~SimControl() = default;

  virtual McuState state() = 0;
  virtual void set_state(const McuState& state) = 0;
  // Reads the state, changes it, writes it back.
  virtual void update(const std::function<void(McuState&)>& change);

  virtual void inject(const Fault& fault) = 0;
  virtual void clear_faults() = 0;

  virtual void send_event(std::uint8_t cmd, std::uint8_t code) = 0;  // 0x02 shutdown, 0x03 alarm
  virtual void send_raw(const std::vector<std::uint8_t>& bytes) = 0;
  // A frame with any lead byte (CRC and escaping added).
  void send_frame(std::uint8_t lead, std::uint8_t cls, std::uint8_t cmd,
                  const std::vector<std::uint8_t>& data);

  // Every request frame, and every byte, read from the line since the start
  // or clear_log().
  virtual std::vector<Request> requests() = 0;
  virtual std::vector<std::uint8_t> received_bytes() = 0;
  virtual void clear_log() = 0;

  // The device vanishes: its line goes away and nothing is served any more.
  virtual void hang_up() = 0;
  virtual bool alive() const = 0;

  // A fresh MCU: the default state, no faults, an empty log.
  void reset();
};

// Provided by each platform's main file.
SimControl& sim();
// NORBECK_PORT as the library reads it; nullptr unsets it.
void set_port_variable(const char* value);
// The NORBECK_PORT value that names the simulator's line; nullptr when the
// library's default port is the simulator's.
const char* simulator_port();
// A port name that does not exist.
const char* missing_port();
// Returns once whoever holds the simulator's line has read what the
// simulator wrote to it so far.  Where the library opens the line itself,
// Connect() purges what waits there and there is nothing to wait for;
// norbeckd reads the line on its own, and a byte it reads after a client
// got in is that client's.  Through the service this sends a request of its
// own (the supply voltage) on a connection of its own and waits for the
// reply, which comes after those bytes.
void wait_line_read();
// Threads of this process.
int thread_count();
// Threads running at the receiver's raised priority (time-critical on
// Windows); -1 where the platform has no such priority to check.
int raised_priority_threads();

}  // namespace norbeck::conformance
