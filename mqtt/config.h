// norbeck-mqtt's configuration: /etc/norbeck/norbeck-mqtt.conf and the
// drop-ins /etc/norbeck/norbeck-mqtt.conf.d/*.conf (in name order, later
// values win).  The broker password never appears here: [Broker]
// PasswordFile names a file of its own that only the service may read.
#pragma once

#include <string>
#include <vector>

#include "config_rows.h"

namespace norbeck_mqtt {

constexpr const char* kDefaultConfigPath = "/etc/norbeck/norbeck-mqtt.conf";

// The keys of the file.  Their defaults, checks and documentation are the
// rows of config_rows() (config.cpp); default_config() sets the defaults.
struct Config {
  // [Device]
  std::string device_port;  // empty: the library's own choice (service, then serial port)
  // norbeckd's control socket; empty: $NORBECK_CONTROL_SOCKET, else
  // /run/norbeck/control.sock.  Not used when device_port names a serial
  // device.
  std::string control_socket;

  // [Broker]
  std::string host;
  int port = 0;
  std::string client_id;  // empty: norbeck-mqtt-<node id>
  std::string user;
  std::string password_file;
  bool tls = false;
  std::string ca_file;  // empty with TLS: the system's certificates (ca_path)
  std::string ca_path;
  std::string cert_file;
  std::string key_file;
  int keepalive_s = 0;
  int reconnect_min_s = 0;
  int reconnect_max_s = 0;

  // [Topics]
  std::string prefix;
  std::string node_id;  // default: the host name, made topic-safe
  std::string discovery_prefix;
  bool discovery = false;

  // [Publish]
  int interval_s = 0;  // the state at least this often
  int poll_s = 0;      // the MCU is read this often; a change is published at once
  int queue_size = 0;

  // [Control]
  bool allow_control = false;
};

// The keys of the file as rows, in the order of describe().
const norbeck::daemon::ConfigTable<Config>& config_rows();

// The values before any file is read (node id: the host name).
Config default_config();

// The host name as a node id: letters, digits, '_' and '-' kept, every other
// character (the dots of a domain name) becomes '_'; "norbeck" when empty.
std::string node_id_from_host(const std::string& host);

// Reads path (a missing file is an error only when must_exist) and its
// drop-ins over `config`, then checks the whole (TLS files, user and
// password file named together).  On an error returns false with `error`
// naming the file, the line and the section and key, e.g.
//   /etc/norbeck/norbeck-mqtt.conf:7: [Broker] Port: '0' is not a port (1..65535)
// and leaves `config` unchanged.
bool load_config(const std::string& path, bool must_exist, Config& config, std::string& error);

// The configuration as a file would state it (the password file's name, never
// its content).
std::string describe(const Config& config);

// Reads the broker password: the first line of `path` without its line end.
// Refuses a file that its group or others may access (any of the mode bits
// 077), one that is not a regular file, and an empty password; `error` then
// names the file and the fix.
bool read_password_file(const std::string& path, std::string& password, std::string& error);

}  // namespace norbeck_mqtt
