// The Linux defaults and value checks of norbeckd's configuration.
#include "platform_defaults.h"

#include "config_values.h"
#include "serial_line_posix.h"

namespace norbeckd {

// Built once, on the first call, as a function-local static, so every caller gets a reference to
// the same object.
const PlatformDefaults& platform_defaults() {
  static const PlatformDefaults defaults{
      "/etc/norbeck/norbeckd.conf",
      norbeck::kDefaultSerialPort,
      norbeck::kDefaultServiceSocket,
      "norbeck",
      "/etc/norbeck/hooks.d",
      "/var/lib/norbeck/history.jsonl",
      "/run/norbeck/control.sock",
      "norbeck-admin",
      "systemctl poweroff --check-inhibitors=no --message=\"norbeckd: <reason> (MCU code <code>)\"",
      "/var/lib/prometheus/node-exporter"};
  return defaults;
}

// device_path_value and absolute_path_value build the same checker, absolute_path(false).
StringType device_path_value() { return norbeck::daemon::absolute_path(false); }
StringType absolute_path_value() { return norbeck::daemon::absolute_path(false); }
StringType endpoint_value() { return norbeck::daemon::socket_path(); }
StringType group_value() { return norbeck::daemon::group_name(); }

StringType metrics_file_value() {
  // An empty value is accepted and stored as is; any other value must start with '/' and must not
  // end with '/'. For example "metrics.prom" and "/var/lib/x/" are refused, and
  // "/var/lib/x/m.prom" is stored.
  return StringType{[](const std::string& v, std::string& out) -> std::string {
                      if (!v.empty() && (v[0] != '/' || v.back() == '/'))
                        return "'" + v + "' is not an absolute file name (empty: no metrics file)";
                      out = v;
                      return "";
                    },
                    [](const std::string& v) { return v; }};
}

// Always false on Linux: the shutdown goes through the configured command, not through a power-off
// of the service's own.
bool builtin_poweroff() { return false; }

}  // namespace norbeckd
