// norbeck-mqtt: publishes the MCU's state and events to an MQTT broker, with
// Home Assistant discovery, and takes commands when allowed.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge.h"
#include "config.h"
#include "log.h"
#include "start_up.h"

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

}  // namespace

int main(int argc, char** argv) {
  norbeck::daemon::CommandLine command_line("norbeck-mqtt", kUsage,
                                            norbeck_mqtt::kDefaultConfigPath);
  if (const auto status = command_line.parse(argc, argv)) return *status;

  const norbeck_mqtt::Log log(norbeck::daemon::logs_to_journal(command_line.log_target()));
  const auto log_error = [&log](const std::string& text) { log.error(text); };
  norbeck_mqtt::Config config = norbeck_mqtt::default_config();
  std::string error;
  if (!norbeck_mqtt::load_config(command_line.config_path(), command_line.config_given(), config,
                                 error)) {
    return command_line.fail(error, "configuration error: " + error, log_error);
  }
  std::string password;
  if (!config.password_file.empty() &&
      !norbeck_mqtt::read_password_file(config.password_file, password, error)) {
    return command_line.fail(error, error, log_error);
  }
  if (command_line.check()) {
    std::fputs(norbeck_mqtt::describe(config).c_str(), stdout);
    return 0;
  }

  // SIGTERM and SIGINT are taken by the bridge's signalfd: blocked here,
  // before any thread starts, so that every thread inherits the mask.  A
  // broker that closes the connection while we write must not end us
  // (SIGPIPE ignored).
  if (!norbeck::daemon::block_signals({SIGTERM, SIGINT})) {
    log.error("cannot block SIGTERM and SIGINT: " + norbeck_mqtt::errno_text(errno));
    return 1;
  }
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
