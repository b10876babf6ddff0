// SimControl on a simulator in this process.
#pragma once

#include <memory>
#include <string>

#include "sim_control.h"

namespace norbeck::conformance {

// Forwards every SimControl call to a sim::Simulator it owns and creates on construction.
class InProcessSimControl : public SimControl {
 public:
  InProcessSimControl() : sim_(std::make_unique<sim::Simulator>()) {}

  // The simulator's terminal path, which the POSIX main uses as the port name for the library or
  // norbeckd.
  const std::string& slave_path() const { return sim_->slave_path(); }

  McuState state() override { return sim_->state(); }
  void set_state(const McuState& state) override { sim_->set_state(state); }
  // Hands the change to the simulator's own update() instead of the base class's
  // state()/set_state() round trip.
  void update(const std::function<void(McuState&)>& change) override { sim_->update(change); }
  void inject(const Fault& fault) override { sim_->inject(fault); }
  void clear_faults() override { sim_->clear_faults(); }
  void send_event(std::uint8_t cmd, std::uint8_t code) override { sim_->send_event(cmd, code); }
  void send_raw(const std::vector<std::uint8_t>& bytes) override { sim_->send_raw(bytes); }
  std::vector<Request> requests() override { return sim_->requests(); }
  std::vector<std::uint8_t> received_bytes() override { return sim_->received_bytes(); }
  void clear_log() override { sim_->clear_log(); }
  void hang_up() override {
    sim_->hang_up();
    // alive_ is never set back to true, so alive() stays false after the first hang_up().
    alive_ = false;
  }
  bool alive() const override { return alive_; }

 private:
  std::unique_ptr<sim::Simulator> sim_;
  bool alive_ = true;
};

}  // namespace norbeck::conformance
