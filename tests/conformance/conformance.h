// The conformance suite's fixture: the library connected to the simulated
// MCU, which starts each test fresh (default state, no faults, empty log).
// Shared by the suite and by the platform-only tests beside it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "Norbeck.h"
#include "sim_control.h"

namespace norbeck::conformance {

// Polls done() every millisecond until it holds or limit passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class Conformance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim().alive()) << "the simulator has gone";
    sim().reset();
    set_port_variable(simulator_port());
    ASSERT_EQ(Connect(), NORBECK_SUCCESS);
    sim().clear_log();
  }
  void TearDown() override {
    Disconnect();
    RegisterCallBackFunction(nullptr, nullptr);
    if (sim().alive()) sim().clear_faults();
  }
};

}  // namespace norbeck::conformance
