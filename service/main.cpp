// norbeckd: owns the MCU's serial line and shares it with every program over
// a Unix stream socket that speaks the MCU's own frames.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "clock_sync.h"
#include "config.h"
#include "control.h"
#include "history.h"
#include "log.h"
#include "metrics_exporter.h"
#include "norbeck_version.h"
#include "server.h"
#include "supervisor.h"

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
    "  --log-target=TARGET    auto (the journal under systemd, else standard error),\n"
    "                         journal or stderr (default auto)\n"
    "  --version              print the version and exit\n"
    "  --help                 print this text and exit\n"
    "\n"
    "SIGHUP re-reads the configuration without closing the line; SIGTERM stops.\n";

// Prints the problem and a pointer to --help on standard error and returns 2, the exit status of a
// bad command line, apart from 1 for a configuration or start-up failure.
int usage_error(const std::string& text) {
  std::fprintf(stderr, "norbeckd: %s\nTry 'norbeckd --help'.\n", text.c_str());
  return 2;
}

// Detaches: the parent exits once the child is ready (0) or has failed (1).
// Returns the descriptor the child writes its readiness to.
int detach() {
  int ready[2];
  // The pipe's ends are close-on-exec so that programs started later do not inherit them and hold
  // the parent's read open.
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    std::perror("norbeckd: pipe");
    std::exit(1);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("norbeckd: fork");
    std::exit(1);
  }
  if (pid > 0) {
    ::close(ready[1]);
    // The parent closed its own write end first, so read sees end of file once the child exits or
    // closes its end without writing a byte.
    char c = 0;
    ssize_t n;
    do {
      n = ::read(ready[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    // One byte read means ready, exit 0; end of file or an error means the child failed, exit 1;
    // _Exit leaves the parent's stdio buffers and exit handlers alone.
    std::_Exit(n == 1 ? 0 : 1);
  }
  ::close(ready[0]);
  ::setsid();
  if (::chdir("/") != 0) {
  }
  // Standard input and output go to /dev/null while standard error stays as it was; when /dev/null
  // cannot be opened, both are left as they are.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  // The write end goes to the server as options.ready_fd.
  return ready[1];
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path = norbeckd::kDefaultConfigPath;
  bool config_given = false, check = false, foreground = false;
  std::string socket_path;
  norbeckd::LogTarget target = norbeckd::LogTarget::kAuto;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Accepts "--name=VALUE" or "--name VALUE", the second taking the next argument by advancing
    // i; "--config" as the last argument, or "--configx", returns false and becomes a usage error.
    auto value = [&](const char* name, std::string& out) {
      const std::string eq = std::string(name) + "=";
      if (arg.compare(0, eq.size(), eq) == 0) {
        out = arg.substr(eq.size());
        return true;
      }
      if (arg == name) {
        if (i + 1 >= argc) return false;
        out = argv[++i];
        return true;
      }
      return false;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("norbeckd %d.%d.%d\n", NORBECK_VERSION_MAJOR, NORBECK_VERSION_MINOR,
                  NORBECK_VERSION_PATCH);
      return 0;
    } else if (arg == "--check-config") {
      check = true;
    } else if (arg == "--foreground") {
      foreground = true;
    } else if (arg.rfind("--config", 0) == 0) {
      // An empty value, as in "--config=", is rejected too.
      if (!value("--config", v) || v.empty()) return usage_error("--config needs a file name");
      config_path = v;
      config_given = true;
    } else if (arg.rfind("--socket", 0) == 0) {
      if (!value("--socket", v) || v.empty() || v[0] != '/')
        return usage_error("--socket needs an absolute path");
      socket_path = v;
    } else if (arg.rfind("--log-target", 0) == 0) {
      if (!value("--log-target", v) || !norbeckd::parse_log_target(v, target)) {
        return usage_error("--log-target takes auto, journal or stderr");
      }
    } else {
      return usage_error("unknown argument '" + arg + "'");
    }
  }

  norbeckd::Config config = norbeckd::default_config();
  std::string error;
  // config_given tells load_config whether the path was named on the command line; under
  // --check-config the error goes plainly to standard error, otherwise through the chosen log
  // target.
  if (!norbeckd::load_config(config_path, config_given, config, error)) {
    if (check) {
      std::fprintf(stderr, "norbeckd: %s\n", error.c_str());
      return 1;
    }
    norbeckd::Log(target).write(LOG_ERR, "configuration error: " + error);
    return 1;
  }
  // The command-line socket is applied after loading, so it wins over the file, and the server
  // also gets it as socket_override.
  if (!socket_path.empty()) config.socket_path = socket_path;
  if (check) {
    // Warnings do not fail the check: it prints them, the description, and exits 0.
    for (const std::string& w : norbeckd::config_warnings(config))
      std::fprintf(stderr, "norbeckd: warning: %s\n", w.c_str());
    std::fputs(norbeckd::describe(config).c_str(), stdout);
    return 0;
  }

  norbeckd::ServerOptions options;
  options.config_path = config_path;
  options.config_must_exist = config_given;
  options.socket_override = socket_path;
  options.config = config;
  // Detaching comes before the log, the server and the other objects are made, so all of them
  // exist only in the child; in the foreground ready_fd keeps its default.
  if (!foreground) options.ready_fd = detach();
  const norbeckd::Log log(target);
  norbeckd::Server server(log, options);
  // The history first, so that its numbering goes on from the last run.
  norbeckd::History history(log, config.history_path);
  history.load();
  norbeckd::Supervisor supervisor(server, history);
  norbeckd::Control control(server, supervisor, history);
  (void)control.start();  // without it the service still acts on events
  // The service's own work on the line, in the loop's thread.
  norbeckd::MetricsExporter metrics(server, supervisor);
  norbeckd::McuClockSync clock_sync(server);
  // The lambda holds supervisor by reference, which is valid because supervisor lives until main
  // returns after server.run.
  metrics.set_shutdown_source([&supervisor] {
    // Pending, or committed and under way.
    const norbeckd::ShutdownPolicy& policy = supervisor.policy();
    norbeckd::ShutdownMetrics m;
    m.pending = policy.state() != norbeckd::PolicyState::kIdle;
    if (m.pending && policy.deadline()) {
      // The deadline becomes wall time, whole milliseconds, then seconds as a double: 1234567 ms
      // gives 1234.567.
      const auto wall = norbeckd::wall_time(*policy.deadline()).time_since_epoch();
      m.deadline_unix =
          static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()) /
          1000.0;
    }
    return m;
  });
  // The loop's return value is the process's exit status.
  return server.run();
}
