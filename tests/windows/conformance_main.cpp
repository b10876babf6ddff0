// The Windows conformance program: the shared suite
// (tests/conformance/conformance_suite.cpp) and the Windows-only cases
// (conformance_test.cpp) through Norbeck.dll against the simulated MCU.
//
//   norbeck_windows_conformance.exe [--control PORT] [--pipe NAME [--relay]]
//                                   [gtest options]
//
// The MCU's line is the library's default port, COM5; the simulator's text
// commands go through a second port (--control, default COM6).
// norbeck-wine-bridge sets both up under Wine.  With --pipe the library
// reaches the MCU through the service's pipe NAME (NORBECK_PORT names it):
// a service that runs already on COM5, or with --relay the stand-in relay
// (pipe_relay_win32.cpp), which this program starts and ends.  Run only the
// shared suite that way (--gtest_filter=Conformance*): the Windows-only cases
// open COM5 themselves.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "Norbeck.h"
#include "com_port_channel.h"
#include "pipe_relay_process.h"
#include "text_sim_control.h"
#include "win_checks.h"

namespace norbeck::wintest {
void register_port_loss_test();  // conformance_test.cpp
}  // namespace norbeck::wintest

namespace norbeck::conformance {
namespace {
std::unique_ptr<TextSimControl> g_sim;
std::string g_pipe;  // --pipe: the library goes through it
}  // namespace

SimControl& sim() {
  if (!g_sim) throw std::runtime_error("no simulator");
  return *g_sim;
}

void set_port_variable(const char* value) { ::SetEnvironmentVariableA("NORBECK_PORT", value); }

// The default, COM5; or the service's pipe.
const char* simulator_port() { return g_pipe.empty() ? nullptr : g_pipe.c_str(); }

const char* missing_port() { return "COM9"; }

// Where the library opens the port itself there is nothing to wait for.
void wait_line_read() {
  if (!g_pipe.empty() && !wintest::pipe_round_trip(g_pipe))
    throw std::runtime_error("no reply through " + g_pipe);
}

int thread_count() { return static_cast<int>(wintest::thread_ids().size()); }
int raised_priority_threads() { return wintest::time_critical_threads(); }

}  // namespace norbeck::conformance

int main(int argc, char** argv) {
  using namespace norbeck;
  std::string control = "COM6";
  bool relay = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--connect-probe") {  // the second process of the busy-port test
      const int32_t r = Connect();
      Disconnect();
      return 100 + r;
    }
    if (a == "--control" && i + 1 < argc) control = argv[++i];
    if (a == "--pipe" && i + 1 < argc) conformance::g_pipe = argv[++i];
    if (a == "--relay") relay = true;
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

  wintest::RelayProcess relay_process;
  if (relay && !conformance::g_pipe.empty() &&
      !relay_process.start(conformance::g_pipe, "", error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  if (!conformance::g_pipe.empty()) {
    std::printf("through the pipe %s%s\n", conformance::g_pipe.c_str(),
                relay ? " (the test relay)" : "");
  }

  wintest::register_port_loss_test();  // last: the simulator ends in it
  const int rc = RUN_ALL_TESTS();
  try {
    conformance::g_sim->hang_up();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  return rc;
}
