// norbeckd's configuration: /etc/norbeck/norbeckd.conf and the drop-ins
// /etc/norbeck/norbeckd.conf.d/*.conf (in name order, later values win).
#pragma once

#include <string>
#include <vector>

namespace norbeckd {

constexpr const char* kDefaultConfigPath = "/etc/norbeck/norbeckd.conf";
constexpr const char* kDefaultGroup = "norbeck";

struct Config {
  std::string port;         // [Device] Port
  std::string socket_path;  // [Socket] Path
  std::string group;        // [Socket] Group
  // [Metrics]: the Prometheus text file (empty: none) and how often it is
  // rewritten.
  std::string metrics_path;        // TextfilePath
  unsigned metrics_interval = 15;  // IntervalSec, 1..86400
  // [Clock] SyncMCU: set the MCU's clock from local time.
  bool clock_sync_mcu = true;
};

// The values before any file is read: Port from NORBECK_PORT when set and
// not empty (else /dev/ttyS4), Path /run/norbeck/norbeckd.sock, Group norbeck.
Config default_config();

// The drop-in files of a configuration file: <path>.d/*.conf, sorted.
std::vector<std::string> drop_in_files(const std::string& path);

// Reads path (a missing file is an error only when must_exist) and then its
// drop-ins over `config`.  On an error returns false with `error` naming the
// file, the line and, where there is one, the section and key, e.g.
//   /etc/norbeck/norbeckd.conf:4: [Device] Prot: unknown key (known: Port)
// and leaves `config` unchanged.
bool load_config(const std::string& path, bool must_exist, Config& config, std::string& error);

// The configuration as a file would state it.
std::string describe(const Config& config);

}  // namespace norbeckd
