// norbeckd on Linux: owns the MCU's serial line and shares it with every program over
// a Unix stream socket that speaks the MCU's own frames.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "event_loop.h"
#include "log.h"
#include "path_checks.h"
#include "platform_defaults.h"
#include "norbeckd_body.h"
#include "server.h"
#include "start_up.h"

namespace {

const char* const kUsage =
    "Usage: norbeckd [options]\n"
    "\n"
    "Owns the serial line of the power-management MCU and shares it with every\n"
    "program over a Unix stream socket that speaks the MCU's own frames.\n"
    "\n"
    "Options:\n"
    "  --config PATH          configuration file (default /etc/norbeck/norbeckd.conf;\n"
    "                         drop-ins PATH.d/*.conf are read after it)\n"
    "  --check-config         check the configuration, print it and exit\n"
    "  --foreground           stay in the foreground (as under systemd); without it\n"
    "                         norbeckd detaches once its socket listens\n"
    "  --socket PATH          listen on PATH instead of [Socket] Path\n"
    "  --dry-run              never run the shutdown command: log \"would run: ...\"\n"
    "                         instead (hooks still run, with NORBECK_DRY_RUN=1); for\n"
    "                         trying the service, e.g. against norbeck-mcu-sim\n"
    "  --log-target=TARGET    auto (the journal under systemd, else standard error),\n"
    "                         journal or stderr (default auto)\n"
    "  --version              print the version and exit\n"
    "  --help                 print this text and exit\n"
    "\n"
    "SIGHUP re-reads the configuration without closing the line; SIGTERM stops.\n";

// Detaches: the parent exits once the child is ready (0) or has failed (1).
// Returns the descriptor the child writes its readiness to, or -1 (said on
// standard error) when it cannot detach.
int detach() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    std::perror("norbeckd: pipe");
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("norbeckd: fork");
    ::close(ready[0]);
    ::close(ready[1]);
    return -1;
  }
  if (pid > 0) {
    ::close(ready[1]);
    char c = 0;
    ssize_t n;
    do {
      n = ::read(ready[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    std::_Exit(n == 1 ? 0 : 1);
  }
  ::close(ready[0]);
  ::setsid();
  if (::chdir("/") != 0) {
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  return ready[1];
}

}  // namespace

int main(int argc, char** argv) {
  norbeck::daemon::CommandLine command_line("norbeckd", kUsage,
                                            norbeckd::platform_defaults().config_path);
  bool foreground = false;
  bool dry_run = false;
  std::string socket_path;
  command_line.add_flag("--foreground", foreground);
  command_line.add_flag("--dry-run", dry_run);
  command_line.add_value(
      "--socket",
      [&socket_path](const std::string& v) {
        if (v.empty() || v[0] != '/') return false;
        socket_path = v;
        return true;
      },
      "--socket needs an absolute path");
  if (const auto status = command_line.parse(argc, argv)) return *status;
  const std::string& config_path = command_line.config_path();
  const bool config_given = command_line.config_given();
  const norbeckd::LogTarget target = command_line.log_target();

  norbeckd::Config config = norbeckd::default_config();
  std::vector<std::string> errors;
  if (!norbeckd::load_config(config_path, config_given, config, errors)) {
    // Every error at once, the last through fail() (its exit status).
    const auto log_it = [target](const std::string& text) {
      norbeckd::Log(target).write(LOG_ERR, text);
    };
    for (std::size_t i = 0; i + 1 < errors.size(); ++i) {
      if (command_line.check()) {
        std::fprintf(stderr, "norbeckd: %s\n", errors[i].c_str());
      } else {
        log_it("configuration error: " + errors[i]);
      }
    }
    return command_line.fail(errors.back(), "configuration error: " + errors.back(), log_it);
  }
  if (!socket_path.empty()) config.socket_path = socket_path;
  if (command_line.check()) {
    for (const std::string& w : norbeckd::config_warnings(config))
      std::fprintf(stderr, "norbeckd: warning: %s\n", w.c_str());
    std::fputs(norbeckd::describe(config).c_str(), stdout);
    return 0;
  }

  // By hand, outside systemd, the runtime directory may be missing.
  {
    std::vector<std::string> paths = {config.socket_path};
    if (!config.control_path.empty()) paths.push_back(config.control_path);
    for (const std::string& path : paths) {
      std::string done, problem;
      switch (norbeckd::ensure_socket_directory(path, config.group, done, problem)) {
        case norbeckd::SocketDirectory::kExists: break;
        case norbeckd::SocketDirectory::kCreated:
          norbeckd::Log(target).write(LOG_NOTICE, done);
          break;
        case norbeckd::SocketDirectory::kFailed:
          norbeckd::Log(target).write(LOG_ERR, problem);
          return 1;
      }
    }
  }

  norbeckd::ServerOptions options;
  options.config_path = config_path;
  options.config_must_exist = config_given;
  options.socket_override = socket_path;
  options.config = config;
  options.dry_run = dry_run;
  if (!foreground) {
    options.ready_fd = detach();
    if (options.ready_fd < 0) return 1;
  }
  // SIGTERM, SIGINT and SIGHUP wait for the server's signalfd: blocked in the
  // detached process (the waiting parent still ends on them) before any thread
  // starts (the history's writer), so that none takes them.
  if (!norbeck::daemon::block_signals({SIGTERM, SIGINT, SIGHUP})) {
    norbeckd::Log(target).write(
        LOG_ERR, "cannot set up signal handling: " + norbeck::daemon::errno_text(errno));
    return 1;
  }
  const norbeckd::Log log(target);
  // Declared first: every module unwatches and cancels in it when it goes.
  norbeck::daemon::EventLoop loop;
  return norbeckd::run_norbeckd(loop, log, options);
}
