// norbeck-mqtt: publishes the MCU's state and events to an MQTT broker, with
// Home Assistant discovery, and takes commands when allowed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bridge.h"
#include "config.h"
#include "log.h"
#include "norbeck_version.h"

namespace {

const char* const kUsage =
    "Usage: norbeck-mqtt [options]\n"
    "\n"
    "Publishes the power-management MCU's state and its shutdown and alarm events\n"
    "to an MQTT broker (with Home Assistant discovery) and, when the configuration\n"
    "allows it, switches Wi-Fi, WWAN, LAN wake-up and the digital outputs on command.\n"
    "\n"
    "Options:\n"
    "  --config PATH          configuration file (default /etc/norbeck/norbeck-mqtt.conf;\n"
    "                         drop-ins PATH.d/*.conf are read after it)\n"
    "  --check-config         check the configuration and the password file, print the\n"
    "                         configuration and exit\n"
    "  --log-target=TARGET    auto (the journal under systemd, else standard error),\n"
    "                         journal or stderr (default auto)\n"
    "  --version              print the version and exit\n"
    "  --help                 print this text and exit\n"
    "\n"
    "SIGTERM or SIGINT stops it (the broker is told \"offline\" first).\n";

int usage_error(const std::string& text) {
  std::fprintf(stderr, "norbeck-mqtt: %s\nTry 'norbeck-mqtt --help'.\n", text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path = norbeck_mqtt::kDefaultConfigPath;
  bool config_given = false, check = false;
  std::string target = "auto";

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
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
      std::printf("norbeck-mqtt %d.%d.%d\n", NORBECK_VERSION_MAJOR, NORBECK_VERSION_MINOR,
                  NORBECK_VERSION_PATCH);
      return 0;
    } else if (arg == "--check-config") {
      check = true;
    } else if (arg.rfind("--config", 0) == 0) {
      if (!value("--config", v) || v.empty()) return usage_error("--config needs a file name");
      config_path = v;
      config_given = true;
    } else if (arg.rfind("--log-target", 0) == 0) {
      if (!value("--log-target", v) || (v != "auto" && v != "journal" && v != "stderr")) {
        return usage_error("--log-target takes auto, journal or stderr");
      }
      target = v;
    } else {
      return usage_error("unknown argument '" + arg + "'");
    }
  }

  const norbeck_mqtt::Log log(target == "journal" ||
                              (target == "auto" && norbeck_mqtt::Log::stderr_is_journal()));
  norbeck_mqtt::Config config = norbeck_mqtt::default_config();
  std::string error;
  if (!norbeck_mqtt::load_config(config_path, config_given, config, error)) {
    if (check) {
      std::fprintf(stderr, "norbeck-mqtt: %s\n", error.c_str());
    } else {
      log.error("configuration error: " + error);
    }
    return 1;
  }
  std::string password;
  if (!config.password_file.empty() &&
      !norbeck_mqtt::read_password_file(config.password_file, password, error)) {
    if (check) {
      std::fprintf(stderr, "norbeck-mqtt: %s\n", error.c_str());
    } else {
      log.error(error);
    }
    return 1;
  }
  if (check) {
    std::fputs(norbeck_mqtt::describe(config).c_str(), stdout);
    return 0;
  }

  // SIGTERM and SIGINT are taken by the bridge's signalfd: blocked here,
  // before any thread starts, so that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A broker that closes the connection while we write must not end us.
  ::signal(SIGPIPE, SIG_IGN);
  // The library finds the MCU's port there.  Set while no other thread runs:
  // setenv races with any getenv.
  if (!config.device_port.empty()) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no thread has started yet
    ::setenv("NORBECK_PORT", config.device_port.c_str(), 1);
  }

  norbeck_mqtt::Bridge bridge(config, password, log);
  if (!bridge.prepare(error)) {
    log.error(error);
    return 1;
  }
  const int status = bridge.run();
  if (bridge.left_connect_behind()) {
    // A connection attempt is still blocked on its thread and uses the
    // client: ending without the destructors and the exit handlers leaves
    // it alone (the log is written unbuffered).
    std::fflush(nullptr);
    ::_exit(status);
  }
  return status;
}
