// End-to-end fixture: the exported library against the MCU simulator on a
// real pseudo-terminal.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "Norbeck.h"
#include "mcu_sim/simulator.h"

namespace norbeck::e2e {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<sim::Simulator>();
    point_at(*sim);
    ASSERT_EQ(Connect(), NORBECK_SUCCESS);
  }
  void TearDown() override {
    Disconnect();
    RegisterCallBackFunction(nullptr, nullptr);
    sim.reset();
  }
  static void point_at(const sim::Simulator& s) {
    ::setenv("NORBECK_PORT", s.slave_path().c_str(), 1);
  }

  std::unique_ptr<sim::Simulator> sim;
};

}  // namespace norbeck::e2e
