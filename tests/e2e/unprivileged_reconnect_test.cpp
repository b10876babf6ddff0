// Connecting again as a normal user.  The library marks the port for
// exclusive use while it holds it; a pseudo-terminal keeps that mark while
// its other end stays open, and only root ignores it.  So the reconnect runs
// as an unprivileged user: as root, a child drops to uid/gid 65534 (no
// supplementary groups) before it runs the probe program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "mcu_sim/simulator.h"
#include "run_program.h"

#ifndef NORBECK_RECONNECT_PROBE
#  error "NORBECK_RECONNECT_PROBE must name the reconnect probe program"
#endif

namespace norbeck {
namespace {

using testing::kCannotDrop;
using testing::kCannotExec;
using testing::kUnprivilegedId;
using testing::Result;
using testing::RunOptions;

TEST(UnprivilegedReconnectTest, ConnectAfterDisconnectAndWhileConnected) {
  sim::Simulator sim;
  const bool root = ::geteuid() == 0;
  if (root && ::chmod(sim.slave_path().c_str(), 0666) != 0) {
    GTEST_SKIP() << "cannot make " << sim.slave_path() << " usable by uid " << kUnprivilegedId
                 << ": " << std::strerror(errno);
  }
  // The probe on the simulator's port, as uid/gid 65534 when this process
  // is root.
  RunOptions opt;
  opt.env = {"NORBECK_PORT=" + sim.slave_path()};
  opt.drop = root;
  const Result run = testing::run_program({NORBECK_RECONNECT_PROBE}, opt);
  const std::string output = run.out + run.err;
  ASSERT_FALSE(run.timed_out) << "the probe did not end within " << testing::kRunLimit.count()
                              << " s; output: " << output;
  ASSERT_EQ(run.signal, 0) << "the probe ended by signal " << run.signal << "; output: " << output;
  ASSERT_NE(run.exit_code, -1) << "the probe could not be started (pipe or fork failed)";
  const int code = run.exit_code;
  if (code == kCannotDrop) {
    GTEST_SKIP() << "cannot drop privileges to uid/gid " << kUnprivilegedId
                 << " here (setgroups/setgid/setuid refused; a container without CAP_SETUID?)";
  }
  if (code == kCannotExec) {
    GTEST_SKIP() << "uid " << kUnprivilegedId << " cannot run " << NORBECK_RECONNECT_PROBE
                 << " (make the build directory readable and searchable by other users)";
  }
  EXPECT_EQ(code, 0) << "probe exit code; as uid " << (root ? kUnprivilegedId : ::geteuid()) << ": "
                     << output;
}

}  // namespace
}  // namespace norbeck
