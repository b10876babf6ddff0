// norbeck-wine-bridge: runs a Windows test program under Wine against the
// MCU simulator.
//
//   norbeck-wine-bridge --sim SIM --mcu-link LINK --control-link LINK -- COMMAND...
//
// Starts SIM (norbeck-mcu-sim) with --link LINK for the MCU's line (e.g.
// $WINEPREFIX/dosdevices/com5) and its standard input and output on a new raw
// pseudo-terminal whose slave --control-link names (e.g. .../com6), so that
// the Windows program sends the simulator's commands through a serial port.
// Then runs COMMAND, waits for it, stops the simulator and removes the
// control link.  Exits with COMMAND's exit status (125 when set-up fails).
//
// Both pseudo-terminals are locked (flock) for the whole run: the simulator's
// with --lock, the command channel's here.  Wine takes no lock on a serial
// port, and a pseudo-terminal's number is given again as soon as it is free,
// so a program elsewhere on the machine that still reopens the path of an
// earlier, ended simulator (norbeckd retrying its line, a test's Connect)
// may open one of these.  The library and norbeckd lock a port before they
// use it: they then find these busy and leave them alone.  Unlocked, such a
// program flushed and read what the Windows program was waiting for, and
// the test saw no answer from the simulator.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kSetupFailed = 125;

int fail(const char* what) {
  std::fprintf(stderr, "norbeck-wine-bridge: %s: %s\n", what, std::strerror(errno));
  return kSetupFailed;
}

// Replaces a symbolic link (never another file) at path.
bool make_link(const std::string& target, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode) || ::unlink(path.c_str()) != 0) return false;
  }
  return ::symlink(target.c_str(), path.c_str()) == 0;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kSetupFailed;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kSetupFailed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sim, mcu_link, control_link;
  std::vector<char*> command;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) command.push_back(argv[i]);
      break;
    }
    if (i + 1 >= argc) break;
    if (a == "--sim")
      sim = argv[++i];
    else if (a == "--mcu-link")
      mcu_link = argv[++i];
    else if (a == "--control-link")
      control_link = argv[++i];
  }
  if (sim.empty() || mcu_link.empty() || control_link.empty() || command.empty()) {
    std::fprintf(
        stderr,
        "usage: norbeck-wine-bridge --sim SIM --mcu-link LINK --control-link LINK -- COMMAND...\n");
    return 2;
  }
  command.push_back(nullptr);

  // The command channel: the simulator on the master, the Windows program on
  // the slave.  Raw, so that neither echo nor line editing touches the text.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return fail("posix_openpt");
  const char* slave_name = ::ptsname(master);
  if (slave_name == nullptr) return fail("ptsname");
  const std::string slave_path = slave_name;
  // Held open and locked for the whole run: the channel never hangs up in
  // between, and no program that locks its port first can take it.
  const int slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail("open the control slave");
  if (::flock(slave, LOCK_EX | LOCK_NB) != 0) return fail("lock the control slave");
  termios t{};
  if (::tcgetattr(slave, &t) != 0) return fail("tcgetattr");
  ::cfmakeraw(&t);
  if (::tcsetattr(slave, TCSANOW, &t) != 0) return fail("tcsetattr");
  if (!make_link(slave_path, control_link)) return fail("link the control port");

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, master, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, master, STDOUT_FILENO);
  std::vector<char*> sim_argv = {const_cast<char*>(sim.c_str()), const_cast<char*>("--lock"),
                                 const_cast<char*>("--link"), const_cast<char*>(mcu_link.c_str()),
                                 nullptr};
  pid_t sim_pid = 0;
  errno = ::posix_spawn(&sim_pid, sim.c_str(), &actions, nullptr, sim_argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (errno != 0) {
    ::unlink(control_link.c_str());
    return fail("start the simulator");
  }
  ::close(master);

  // The Windows program waits for the simulator's first line on the channel,
  // written after the MCU link exists.
  pid_t test_pid = 0;
  const int spawn_error =
      ::posix_spawnp(&test_pid, command[0], nullptr, nullptr, command.data(), environ);
  int rc = kSetupFailed;
  if (spawn_error == 0) {
    rc = wait_for(test_pid);
  } else {
    errno = spawn_error;
    (void)fail("start the test program");
  }

  // The simulator may have been told to quit already; otherwise stop it.
  if (::waitpid(sim_pid, nullptr, WNOHANG) == 0) {
    ::kill(sim_pid, SIGTERM);
    (void)wait_for(sim_pid);
  }
  ::close(slave);
  ::unlink(control_link.c_str());
  return rc;
}
