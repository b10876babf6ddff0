// Connecting again as a normal user.  The library marks the port for
// exclusive use while it holds it; a pseudo-terminal keeps that mark while
// its other end stays open, and only root ignores it.  So the reconnect runs
// as an unprivileged user: as root, a child drops to uid/gid 65534 (no
// supplementary groups) before it runs the probe program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "mcu_sim/simulator.h"

#ifndef NORBECK_RECONNECT_PROBE
#  error "NORBECK_RECONNECT_PROBE must name the reconnect probe program"
#endif

extern char** environ;

namespace norbeck {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t kUnprivilegedId = 65534;
// Exit codes of the child before the probe runs.
constexpr int kCannotDrop = 120;
constexpr int kCannotExec = 121;

struct ProbeRun {
  int status = -1;     // wait status; -1 when it did not end in time
  std::string output;  // standard output and error of the child
};

// Runs the probe against port, as uid/gid 65534 when this process is root.
ProbeRun run_probe(const std::string& port, bool drop) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  // Everything the child needs is prepared before fork: between fork and
  // exec it makes only system calls.
  const std::string port_env = "NORBECK_PORT=" + port;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NORBECK_PORT=", 13) != 0) envp.push_back(*e);
  }
  envp.push_back(const_cast<char*>(port_env.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(NORBECK_RECONNECT_PROBE), nullptr};

  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 ||
                 ::setuid(kUnprivilegedId) != 0 || ::geteuid() == 0)) {
      ::_exit(kCannotDrop);
    }
    ::execve(argv[0], argv, envp.data());
    ::_exit(kCannotExec);
  }
  ::close(out[1]);
  ProbeRun run;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  char buf[512];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of output: the probe ended
  }
  ::close(out[0]);
  // Its output ends as it exits; reap it (it may take a moment to become a
  // zombie), or kill it once the bound has passed: leave nothing behind.
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      run.status = status;
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    ::usleep(1000);
  }
  return run;
}

TEST(UnprivilegedReconnectTest, ConnectAfterDisconnectAndWhileConnected) {
  sim::Simulator sim;
  const bool root = ::geteuid() == 0;
  if (root && ::chmod(sim.slave_path().c_str(), 0666) != 0) {
    GTEST_SKIP() << "cannot make " << sim.slave_path() << " usable by uid " << kUnprivilegedId
                 << ": " << std::strerror(errno);
  }
  const ProbeRun run = run_probe(sim.slave_path(), root);
  ASSERT_NE(run.status, -1) << "the probe did not end within 60 s; output: " << run.output;
  ASSERT_TRUE(WIFEXITED(run.status)) << "the probe ended by signal " << WTERMSIG(run.status);
  const int code = WEXITSTATUS(run.status);
  if (code == kCannotDrop) {
    GTEST_SKIP() << "cannot drop privileges to uid/gid " << kUnprivilegedId
                 << " here (setgroups/setgid/setuid refused; a container without CAP_SETUID?)";
  }
  if (code == kCannotExec) {
    GTEST_SKIP() << "uid " << kUnprivilegedId << " cannot run " << NORBECK_RECONNECT_PROBE
                 << " (make the build directory readable and searchable by other users)";
  }
  EXPECT_EQ(code, 0) << "probe exit code; as uid " << (root ? kUnprivilegedId : ::geteuid()) << ": "
                     << run.output;
}

}  // namespace
}  // namespace norbeck
