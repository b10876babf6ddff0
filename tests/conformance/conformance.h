// The conformance suite's fixture: the library connected to the simulated
// MCU, which starts each test fresh (default state, no faults, empty log).
// Shared by the suite and by the platform-only tests beside it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "Norbeck.h"
#include "sim_control.h"
#include "wait.h"

namespace norbeck::conformance {

using norbeck::testing::wait_until;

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
