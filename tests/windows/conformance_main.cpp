// The Windows conformance program: the shared suite
// (tests/conformance/conformance_suite.cpp) and the Windows-only cases
// (conformance_test.cpp) through Norbeck.dll against the simulated MCU.
//
//   norbeck_windows_conformance.exe [--control PORT] [gtest options]
//
// The MCU's line is the library's default port, COM5; the simulator's text
// commands go through a second port (--control, default COM6).
// norbeck-wine-bridge sets both up under Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "Norbeck.h"
#include "com_port_channel.h"
#include "text_sim_control.h"
#include "win_checks.h"

namespace norbeck::wintest {
void register_port_loss_test();  // conformance_test.cpp
}  // namespace norbeck::wintest

namespace norbeck::conformance {
namespace {
std::unique_ptr<TextSimControl> g_sim;
}  // namespace

SimControl& sim() {
  if (!g_sim) throw std::runtime_error("no simulator");
  return *g_sim;
}

void set_port_variable(const char* value) { ::SetEnvironmentVariableA("NORBECK_PORT", value); }

const char* simulator_port() { return nullptr; }  // the default, COM5

const char* missing_port() { return "COM9"; }

void wait_line_read() {}  // the library opens the port itself

int thread_count() { return static_cast<int>(wintest::thread_ids().size()); }
int raised_priority_threads() { return wintest::time_critical_threads(); }

}  // namespace norbeck::conformance

int main(int argc, char** argv) {
  using namespace norbeck;
  std::string control = "COM6";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--connect-probe") {  // the second process of the busy-port test
      const int32_t r = Connect();
      Disconnect();
      return 100 + r;
    }
    if (a == "--control" && i + 1 < argc) control = argv[++i];
  }
  conformance::set_port_variable(nullptr);
  ::testing::InitGoogleTest(&argc, argv);

  auto channel = std::make_unique<wintest::ComPortChannel>();
  std::string error, announced;
  if (!channel->open(control, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  // The simulator's first line, the path of its pseudo-terminal, tells that
  // it serves.
  if (!channel->read_line(announced) || announced.empty()) {
    std::fprintf(stderr, "the simulator did not announce its pseudo-terminal on %s\n",
                 control.c_str());
    return 2;
  }
  std::printf("simulator on %s, commands on %s%s\n", announced.c_str(), control.c_str(),
              wintest::under_wine() ? " (under Wine)" : "");
  conformance::g_sim = std::make_unique<conformance::TextSimControl>(std::move(channel));

  wintest::register_port_loss_test();  // last: the simulator ends in it
  const int rc = RUN_ALL_TESTS();
  try {
    conformance::g_sim->hang_up();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  return rc;
}
