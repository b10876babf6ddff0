// Norbeck.dll and the service's named pipe: which way Connect() goes, a pipe
// that refuses the caller or is busy, and the service ending in the middle
// of a session.  The service is the stand-in relay (pipe_relay_win32.cpp)
// on a pipe of this process's own.  The shared suite through the pipe is
// the conformance program's --pipe run.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "Norbeck.h"
#include "conformance.h"
#include "pipe_relay_process.h"
#include "timing.h"
#include "win_checks.h"

namespace norbeck::wintest {
namespace {

using conformance::sim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using norbeck::testing::kLoadMargin;
using norbeck::testing::ms;

void set_variable(const char* name, const std::string* value) {
  ::SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
}

// The library disconnected, NORBECK_PORT and NORBECK_SOCKET unset, a fresh
// simulator.
class DllThroughPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim().alive()) << "the simulator has gone";
    sim().reset();
    set_variable("NORBECK_PORT", nullptr);
    set_variable("NORBECK_SOCKET", nullptr);
  }
  void TearDown() override {
    Disconnect();
    set_variable("NORBECK_PORT", nullptr);
    set_variable("NORBECK_SOCKET", nullptr);
    if (sim().alive()) sim().clear_faults();
  }
  void start(RelayProcess& relay, const std::string& pipe, const std::string& arguments) {
    std::string error;
    ASSERT_TRUE(relay.start(pipe, arguments, error)) << error;
  }
};

// A relay without a line answers nothing: a version read through it times
// out, one on COM5 succeeds, and the relay counts who came.
TEST_F(DllThroughPipe, ConnectGoesThroughThePipeWhenItExistsElseCom5) {
  const std::string pipe = test_pipe_name("choice");
  const std::string upper = "\\\\.\\PIPE\\" + pipe.substr(9);
  const std::string missing = test_pipe_name("missing");
  const std::string com5 = "COM5";
  const std::string device_com5 = "\\\\.\\COM5";
  RelayProcess relay;
  start(relay, pipe, "--no-line");
  struct Case {
    const char* name;
    const std::string* port;    // NORBECK_PORT
    const std::string* socket;  // NORBECK_SOCKET
    int32_t connect;
    bool through_pipe;  // else COM5 (when connected)
  };
  const Case cases[] = {
      {"no pipe: COM5", nullptr, &missing, NORBECK_SUCCESS, false},
      {"NORBECK_SOCKET names the pipe", nullptr, &pipe, NORBECK_SUCCESS, true},
      {"NORBECK_PORT names the pipe", &pipe, &missing, NORBECK_SUCCESS, true},
      {"NORBECK_PORT names it in capitals", &upper, nullptr, NORBECK_SUCCESS, true},
      {"NORBECK_PORT=COM5 beside a pipe", &com5, &pipe, NORBECK_SUCCESS, false},
      {"NORBECK_PORT=\\\\.\\COM5 beside a pipe", &device_com5, &pipe, NORBECK_SUCCESS, false},
      {"NORBECK_PORT names a missing pipe: no COM5", &missing, nullptr, NORBECK_ERR_NOT_CONNECTED,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_variable("NORBECK_PORT", c.port);
    set_variable("NORBECK_SOCKET", c.socket);
    const int clients = relay.clients();
    ASSERT_EQ(Connect(), c.connect);
    if (c.connect == NORBECK_SUCCESS) {
      int32_t v = -1;
      EXPECT_EQ(GetMCUVersion(&v), c.through_pipe ? NORBECK_ERR_TIMEOUT : NORBECK_SUCCESS);
    }
    Disconnect();
    EXPECT_EQ(relay.clients() - clients, c.through_pipe ? 1 : 0);
  }
}

// A pipe that exists but refuses the caller belongs to a service that runs
// and holds COM5: Connect() fails rather than open COM5 beside it (here the
// relay has no line, so COM5 is free and a fall-back would succeed).
TEST_F(DllThroughPipe, APipeThatRefusesTheCallerIsNoWayToCom5) {
  struct Case {
    const char* name;
    const char* relay_arguments;
  };
  const Case cases[] = {
      {"an empty DACL", "--deny"},
      {"a pipe clients may only write to", "--inbound"},
  };
  int shown = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pipe = test_pipe_name(c.relay_arguments + 2);
    RelayProcess relay;
    start(relay, pipe, std::string("--no-line --instances 1 ") + c.relay_arguments);
    const HANDLE probe = ::CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    const DWORD error = ::GetLastError();
    if (probe != INVALID_HANDLE_VALUE) {
      // Wine does not check a pipe's DACL.
      ::CloseHandle(probe);
      std::printf("  (%s admits this process here: not a refusal)\n", c.name);
      continue;
    }
    ASSERT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ++shown;
    set_variable("NORBECK_SOCKET", &pipe);
    EXPECT_EQ(Connect(), NORBECK_ERR_NOT_CONNECTED);
    set_variable("NORBECK_PORT", &pipe);
    EXPECT_EQ(Connect(), NORBECK_ERR_NOT_CONNECTED);
    set_variable("NORBECK_PORT", nullptr);
    set_variable("NORBECK_SOCKET", nullptr);
    EXPECT_EQ(relay.clients(), 0);
  }
  if (shown == 0) GTEST_SKIP() << "no pipe here refuses this process";
}

TEST_F(DllThroughPipe, ABusyPipeIsWaitedForAtMostOneSecond) {
  const std::string pipe = test_pipe_name("busy");
  RelayProcess relay;
  start(relay, pipe, "--no-line --instances 1");
  // This test holds the only instance.
  HANDLE holder = ::CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE) << ::GetLastError();
  // Busy to the end: no COM5 either way, after the bound and not long after.
  for (const char* variable : {"NORBECK_PORT", "NORBECK_SOCKET"}) {
    SCOPED_TRACE(variable);
    set_variable(variable, &pipe);
    const auto start_time = Clock::now();
    EXPECT_EQ(Connect(), NORBECK_ERR_NOT_CONNECTED);
    const auto took = Clock::now() - start_time;
    EXPECT_GE(ms(took), 900) << "ms waited for a busy pipe";
    EXPECT_LT(ms(took), ms(1000ms + kLoadMargin)) << "ms waited for a busy pipe";
    set_variable(variable, nullptr);
  }
  // An instance that comes free within the bound is taken.
  set_variable("NORBECK_PORT", &pipe);
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    ::CloseHandle(holder);
  });
  const int clients = relay.clients();
  const int32_t connected = Connect();
  release.join();
  EXPECT_EQ(connected, NORBECK_SUCCESS);
  EXPECT_EQ(relay.clients() - clients, 1);
}

TEST_F(DllThroughPipe, TheServiceEndingIsALostLineAndDisconnectIsPrompt) {
  const std::string pipe = test_pipe_name("loss");
  RelayProcess relay;
  start(relay, pipe, "");
  set_variable("NORBECK_PORT", &pipe);
  ASSERT_EQ(Connect(), NORBECK_SUCCESS);
  int32_t v = -1;
  ASSERT_EQ(GetMCUVersion(&v), NORBECK_SUCCESS);
  EXPECT_EQ(relay.requests(), 1);
  // Connected and idle, Disconnect is prompt.
  std::this_thread::sleep_for(200ms);
  auto start_time = Clock::now();
  Disconnect();
  EXPECT_LT(ms(Clock::now() - start_time), ms(kLoadMargin)) << "ms for Disconnect";

  ASSERT_EQ(Connect(), NORBECK_SUCCESS);
  ASSERT_EQ(GetMCUVersion(&v), NORBECK_SUCCESS);
  relay.kill();  // the service crashes: its end of the pipe closes
  for (int i = 0; i < 3; ++i) {
    start_time = Clock::now();
    const int32_t r = GetMCUVersion(&v);
    EXPECT_TRUE(r == NORBECK_ERR_WRITE || r == NORBECK_ERR_TIMEOUT) << r;
    EXPECT_LT(ms(Clock::now() - start_time), ms(1000ms + kLoadMargin)) << "ms for a call";
  }
  // The receiver sleeps until Disconnect: little CPU while the pipe is dead.
  const double cpu0 = process_cpu_seconds();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(process_cpu_seconds() - cpu0, 0.1);
  start_time = Clock::now();
  Disconnect();
  EXPECT_LT(ms(Clock::now() - start_time), ms(kLoadMargin)) << "ms for Disconnect on a lost pipe";
  // NORBECK_PORT names the pipe, which has gone with its service.
  EXPECT_EQ(Connect(), NORBECK_ERR_NOT_CONNECTED);
}

}  // namespace
}  // namespace norbeck::wintest
