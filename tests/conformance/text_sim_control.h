// SimControl through the simulator's text commands (the language of
// mcu_sim/command_interpreter.h), sent over a line channel: norbeck-mcu-sim's
// standard input and output, or a serial port bridged to them.
#pragma once

#include <memory>
#include <string>

#include "sim_control.h"

namespace norbeck::conformance {

// Lines of text both ways.
class LineChannel {
 public:
  virtual ~LineChannel() = default;
  // Writes the line and a newline; false when the channel has failed.
  virtual bool write_line(const std::string& line) = 0;
  // Reads the next line without its line end; false when the channel has
  // failed or no whole line came within the channel's time limit.
  virtual bool read_line(std::string& line) = 0;
  // After "quit": waits at most 10 s until the far end has gone, dropping
  // whatever it still sent (its last answer may be lost with it).  False if
  // it is still there.
  virtual bool wait_for_end() = 0;
};

class TextSimControl : public SimControl {
 public:
  // The channel's first line (the simulator's pseudo-terminal) must have
  // been read already.
  explicit TextSimControl(std::unique_ptr<LineChannel> channel);

  // Sends one command and returns its answer line.
  std::string command(const std::string& line);
  // command() that must answer "ok ..."; returns the rest of the answer.
  std::string ok(const std::string& line);

  McuState state() override;
  void set_state(const McuState& state) override;
  void inject(const Fault& fault) override;
  void clear_faults() override;
  void send_event(std::uint8_t cmd, std::uint8_t code) override;
  void send_raw(const std::vector<std::uint8_t>& bytes) override;
  std::vector<Request> requests() override;
  std::vector<std::uint8_t> received_bytes() override;
  void clear_log() override;
  void hang_up() override;  // "quit", and waits until the simulator has ended
  bool alive() const override { return channel_ != nullptr; }

  // The text of one fault as the "fault" command takes it.
  static std::string fault_command(const Fault& fault);
  // The state out of the answer to "show" (fields looked up by name; others
  // are ignored).
  static McuState parse_state(const std::string& show);

 private:
  std::string next_line(const std::string& after);

  std::unique_ptr<LineChannel> channel_;
};

}  // namespace norbeck::conformance
