// norbeckd started by hand, outside systemd: a missing runtime directory,
// a serial line its user may not open.  The messages give the fix.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"
#include "service_process.h"

namespace {

using norbeck::testing::kUnprivilegedId;
using norbeck::testing::Result;
using norbeck::testing::run_program;
using norbeck::testing::RunOptions;
using norbeck::testing::ServiceProcess;
using norbeck::testing::TempDir;

// Each test gets its own temporary directory, which holds the config file and the service's own
// directory; every test is skipped unless it runs as root.
class ByHandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (and to run a child as uid 65534)";
    config_ = dir_ / "norbeckd.conf";
    // Everything the service writes, in a directory uid 65534 may write.
    own_ = dir_ / "own";
    // Root makes it and hands it to kUnprivilegedId as owner and group, so that a service run
    // under that id can create its history file, control socket and hooks directory here.
    ASSERT_EQ(::mkdir(own_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(own_.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  }
  // Every path the service writes points into own_, and only the port differs between tests. The
  // shutdown command is /bin/true, which does nothing, so any shutdown the service orders leaves
  // the machine running.
  void write_config(const std::string& port) {
    TempDir::write_file(config_, "[Device]\nPort=" + port +
                                     "\n[Shutdown]\nCommand=/bin/true\n[History]\nPath=" + own_ +
                                     "/history.jsonl\n[Control]\nPath=" + own_ +
                                     "/control.sock\n[Hooks]\nDirectory=" + own_ + "/hooks.d\n");
  }
  // norbeckd as uid 65534, ended after `seconds` (when it does not end by
  // itself).
  Result run_unprivileged(const std::string& socket, int seconds) {
    RunOptions opt;
    opt.drop = true;
    // --log-target=stderr puts the service's messages into Result::err, which is where the tests
    // look for them.
    return run_program({"/usr/bin/timeout", std::to_string(seconds), NORBECKD_PATH, "--foreground",
                        "--config", config_, "--socket", socket, "--log-target=stderr"},
                       opt);
  }
  TempDir dir_;
  std::string config_, own_;
};

TEST_F(ByHandTest, AsRootAMissingRuntimeDirectoryIsMadeLikeTheUnitMakesIt) {
  const std::string run = dir_ / "run";
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  const std::string made = run + "/norbeck";
  write_config(dir_ / "no-such-port");
  // The socket's directory run/norbeck does not exist, but its parent does. The port does not
  // exist either, yet the service is still expected to become ready.
  ServiceProcess service(NORBECKD_PATH, dir_.path(), config_, made + "/norbeckd.sock");
  ASSERT_TRUE(service.wait_ready()) << service.log();
  struct stat st {};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  const passwd* user = ::getpwnam("norbeck");
  // The directory belongs to the norbeck account's uid when the machine has that account;
  // otherwise it stays with root (uid 0).
  EXPECT_EQ(st.st_uid, user != nullptr ? user->pw_uid : 0u);
  EXPECT_TRUE(service.wait_log("made the directory " + made + " of the socket")) << service.log();
  struct stat sock {};
  EXPECT_EQ(::lstat((made + "/norbeckd.sock").c_str(), &sock), 0);
  EXPECT_EQ(service.stop(), 0);
}

TEST_F(ByHandTest, NotRootAMissingRuntimeDirectoryIsRefusedWithTheCommandThatMakesIt) {
  write_config(dir_ / "no-such-port");
  const std::string missing = own_ + "/run";
  // own_/run is missing even though the unprivileged user may write its parent. The service must
  // still refuse and exit with 1 within the 20 seconds; a run that timeout ends gets timeout's own
  // status and fails.
  const Result r = run_unprivileged(missing + "/norbeckd.sock", 20);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("the directory " + missing + " of the socket " + missing +
                       "/norbeckd.sock does not exist, and only root may make it. Make it as the "
                       "unit's RuntimeDirectory= does: sudo install -d -o norbeck -g norbeck -m "
                       "0750 " +
                       missing),
            std::string::npos)
      << r.err;
  struct stat st {};
  EXPECT_NE(::lstat(missing.c_str(), &st), 0);
}

TEST_F(ByHandTest, ALineItsUserMayNotOpenIsExplainedWithItsOwnerGroupModeAndTheFix) {
  // A line only root and its group (root) may use.
  const std::string port = dir_ / "ttyRoot";
  // Root makes this empty file and sets it to mode 0660, so the unprivileged user, who is not its
  // owner and not in its group, gets EACCES when it opens it.
  TempDir::write_file(port, "");
  ASSERT_EQ(::chmod(port.c_str(), 0660), 0);
  write_config(port);
  const passwd* nobody = ::getpwuid(kUnprivilegedId);
  const std::string me = nobody != nullptr ? nobody->pw_name : std::to_string(kUnprivilegedId);
  // Three seconds is enough for the message. The exit status is not checked, so a service that
  // keeps running until timeout ends it still passes.
  const Result r = run_unprivileged(own_ + "/norbeckd.sock", 3);
  EXPECT_NE(
      r.err.find("cannot open the MCU line " + port +
                 ": Permission denied (owner root, group root, mode 0660; norbeckd runs as " + me +
                 "): add the user " + me + " to the group root (sudo usermod -aG root " + me),
      std::string::npos)
      << r.err;
}

}  // namespace
