// Linux-only cases of the library against the simulated MCU: they need the
// pseudo-terminal or another process.  Everything both platforms share is in
// the conformance suite (tests/conformance/conformance_suite.cpp).
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "e2e_fixture.h"
#include "process_stats.h"
#include "timing.h"

extern char** environ;

namespace norbeck::e2e {
namespace {

using namespace std::chrono_literals;
using testing::kLoadMargin;
using testing::ms;
using testing::process_cpu_seconds;
using Clock = std::chrono::steady_clock;

TEST_F(LibraryTest, AnotherProcessCannotConnectWhileThePortIsHeld) {
  pid_t pid;
  char* argv[] = {const_cast<char*>(NORBECK_CONNECT_PROBE), nullptr};
  ASSERT_EQ(posix_spawn(&pid, NORBECK_CONNECT_PROBE, nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 100 + NORBECK_ERR_NOT_CONNECTED);

  // Released: the other process connects.
  Disconnect();
  ASSERT_EQ(posix_spawn(&pid, NORBECK_CONNECT_PROBE, nullptr, nullptr, argv, environ), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 100 + NORBECK_SUCCESS);
}

TEST_F(LibraryTest, PortLossFailsCallsWithoutSpinningAndReconnectRecovers) {
  int32_t v = -1;
  ASSERT_EQ(GetMCUVersion(&v), 1);
  sim->hang_up();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const int32_t r = GetMCUVersion(&v);
    EXPECT_TRUE(r == NORBECK_ERR_WRITE || r == NORBECK_ERR_TIMEOUT) << r;
    EXPECT_LT(ms(Clock::now() - start), ms(1000ms + kLoadMargin)) << "ms for a call on a lost port";
  }
  // The receiver sleeps on a dead port: almost no CPU while idle.
  const double cpu0 = process_cpu_seconds();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(process_cpu_seconds() - cpu0, 0.1);

  const auto start = Clock::now();
  Disconnect();
  EXPECT_LT(ms(Clock::now() - start), ms(kLoadMargin)) << "ms for Disconnect on a lost port";

  sim = std::make_unique<sim::Simulator>();
  point_at(*sim);
  ASSERT_EQ(Connect(), 1);
  EXPECT_EQ(GetMCUVersion(&v), 1);
  EXPECT_EQ(v, 5);
}

TEST(LibraryNoPort, AFileThatIsNotATerminalDoesNotConnect) {
  // Opening works, configuring does not.
  ::setenv("NORBECK_PORT", "/dev/null", 1);
  EXPECT_EQ(Connect(), NORBECK_ERR_NOT_CONNECTED);
  int32_t v = 3;
  EXPECT_EQ(GetMCUVersion(&v), NORBECK_ERR_NOT_CONNECTED);
  EXPECT_EQ(v, 3);
  Disconnect();
}

}  // namespace
}  // namespace norbeck::e2e
