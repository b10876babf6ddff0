// norbeck-mcu-sim: serves a simulated power-management MCU on a new
// pseudo-terminal and takes commands on standard input (the language of
// mcu_sim/command_interpreter.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "mcu_sim/command_interpreter.h"
#include "mcu_sim/simulator.h"

namespace {

// The names strsignal() gives the two signals that stop the simulator
// (strsignal itself is not thread-safe).
const char* stop_signal_name(int signo) {
  switch (signo) {
    case SIGINT: return "Interrupt";
    case SIGTERM: return "Terminated";
    default: return "Stop signal";
  }
}

using norbeck::sim::CommandInterpreter;
using norbeck::sim::Request;
using norbeck::sim::Simulator;

const char* const kOptions =
    "Usage: norbeck-mcu-sim [options]\n"
    "\n"
    "Simulates the power-management MCU on a new pseudo-terminal. The first line\n"
    "on standard output is the path of the pseudo-terminal's slave side, which\n"
    "the device library opens as its serial port. Commands are read from\n"
    "standard input.\n"
    "\n"
    "Options:\n"
    "  --link PATH     make PATH a symbolic link to the slave (an existing symbolic\n"
    "                  link is replaced, any other file is left alone and the\n"
    "                  program stops); the link is removed at exit\n"
    "  --lock          hold an exclusive lock (flock) on the slave until exit, so\n"
    "                  that programs which lock the port before they use it (the\n"
    "                  device library, norbeckd, norbeck-mqtt) cannot open it; for\n"
    "                  a client that takes no lock itself, such as a serial port\n"
    "                  under Wine\n"
    "  --exit-on-eof   exit at the end of standard input (default: keep serving\n"
    "                  until SIGINT or SIGTERM)\n"
    "  --quiet         print no \"ok\" lines for commands that succeed\n"
    "  --verbose       print each request received to standard error\n"
    "  --help          print this text and exit\n"
    "\n";

std::string usage() { return std::string(kOptions) + CommandInterpreter::command_help(); }

// Runs one command line and prints its answer; false when it asks to quit.
bool run_command(CommandInterpreter& commands, const std::string& line) {
  std::string answer;
  const bool go_on = commands.run(line, answer);
  std::fputs(answer.c_str(), stdout);
  std::fflush(stdout);
  return go_on;
}

// The --link symbolic link: made at start, removed at exit if it still
// points to this simulator's slave.
class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { remove(); }

  bool make(const std::string& path, const std::string& target) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "norbeck-mcu-sim: %s exists and is not a symbolic link\n",
                     path.c_str());
        return false;
      }
      if (::unlink(path.c_str()) != 0) {
        const int err = errno;
        std::fprintf(stderr, "norbeck-mcu-sim: cannot replace %s: %s\n", path.c_str(),
                     std::generic_category().message(err).c_str());
        return false;
      }
    }
    if (::symlink(target.c_str(), path.c_str()) != 0) {
      const int err = errno;
      std::fprintf(stderr, "norbeck-mcu-sim: cannot link %s: %s\n", path.c_str(),
                   std::generic_category().message(err).c_str());
      return false;
    }
    path_ = path;
    target_ = target;
    return true;
  }

  void remove() {
    if (path_.empty()) return;
    std::vector<char> buf(target_.size() + 2);
    const ssize_t n = ::readlink(path_.c_str(), buf.data(), buf.size());
    if (n >= 0 && std::string(buf.data(), static_cast<std::size_t>(n)) == target_) {
      ::unlink(path_.c_str());
    }
    path_.clear();
  }

 private:
  std::string path_;
  std::string target_;
};

// --lock: a second descriptor of the slave that holds an exclusive flock
// until exit.  A pseudo-terminal's number is given again as soon as it is
// free, so a program still reopening the path of an earlier simulator (a
// service retrying its line) may open this one; the library and norbeckd
// lock the port first and then find it busy, instead of flushing and
// reading what this simulator's client is waiting for.
class SlaveLock {
 public:
  SlaveLock() = default;
  SlaveLock(const SlaveLock&) = delete;
  SlaveLock& operator=(const SlaveLock&) = delete;
  ~SlaveLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool take(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      std::fprintf(stderr, "norbeck-mcu-sim: cannot lock %s: %s\n", path.c_str(),
                   std::generic_category().message(err).c_str());
      return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
};

struct Options {
  std::string link;
  bool lock = false;
  bool quiet = false;
  bool verbose = false;
  bool exit_on_eof = false;
};

int serve(const Options& opt, int signal_fd) {
  Simulator sim;
  // In place before the path goes out: a client may send at once.
  if (opt.verbose) {
    sim.set_request_observer([](const Request& r) {
      std::fprintf(stderr, "request: %s\n", CommandInterpreter::describe(r).c_str());
    });
  }
  // Locked before the path goes out, and held until after the link is gone.
  SlaveLock lock;
  if (opt.lock && !lock.take(sim.slave_path())) return 1;
  Link link;
  if (!opt.link.empty() && !link.make(opt.link, sim.slave_path())) return 1;
  std::printf("%s\n", sim.slave_path().c_str());
  std::fflush(stdout);

  CommandInterpreter commands(sim, opt.quiet, usage());
  std::string pending;
  bool input_open = true;
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("norbeck-mcu-sim: poll");
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) == sizeof info && !opt.quiet) {
        std::fprintf(stderr, "norbeck-mcu-sim: %s, stopping\n",
                     stop_signal_name(static_cast<int>(info.ssi_signo)));
      }
      return 0;
    }
    if (fds[1].revents == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!run_command(commands, line)) return 0;
      }
      continue;
    }
    // End of input (or a broken one): the last line may lack its newline.
    if (!pending.empty() && !run_command(commands, pending)) return 0;
    pending.clear();
    if (opt.exit_on_eof) return 0;
    input_open = false;  // serve on until a signal
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    } else if (a == "--link" && i + 1 < argc) {
      opt.link = argv[++i];
    } else if (a.rfind("--link=", 0) == 0 && a.size() > 7) {
      opt.link = a.substr(7);
    } else if (a == "--lock") {
      opt.lock = true;
    } else if (a == "--quiet" || a == "-q") {
      opt.quiet = true;
    } else if (a == "--verbose" || a == "-v") {
      opt.verbose = true;
    } else if (a == "--exit-on-eof") {
      opt.exit_on_eof = true;
    } else {
      std::fprintf(stderr, "norbeck-mcu-sim: unknown option '%s' (try --help)\n", a.c_str());
      return 2;
    }
  }

  // SIGINT and SIGTERM are taken through a descriptor; blocked before the
  // simulator's thread starts so that it inherits the mask and only the
  // main loop sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) return 1;
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("norbeck-mcu-sim: signalfd");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);

  int rc = 1;
  try {
    rc = serve(opt, signal_fd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "norbeck-mcu-sim: %s\n", e.what());
    rc = 1;
  }
  ::close(signal_fd);
  return rc;
}
