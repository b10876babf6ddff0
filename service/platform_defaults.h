// What norbeckd's configuration takes from its platform: the defaults that
// differ (where the files, sockets or pipes are, which groups, how the
// computer is powered off) and the checks of the values whose spelling
// differs (paths, device names, group names).  The rows of config.cpp are
// the same on every platform; each platform folder has its own definitions
// (service/platform/posix, service/platform/win32).
#pragma once

#include <string>

#include "config_rows.h"

namespace norbeckd {

// The defaults as a file would spell them.  Computed once, on the first
// call (on Windows from the ProgramData folder); the strings live as long
// as the program.
struct PlatformDefaults {
  std::string config_path;     // the configuration file (--config)
  std::string port;            // [Device] Port
  std::string socket_path;     // [Socket] Path
  std::string group;           // [Socket] Group
  std::string hook_directory;  // [Hooks] Directory
  std::string history_path;    // [History] Path
  std::string control_path;    // [Control] Path
  std::string admin_group;     // [Control] AdminGroup
  std::string command;         // [Shutdown] Command; empty: the built-in power-off
  // Where [Metrics] TextfilePath is best put (the documentation's example;
  // the key's default stays empty: no file).
  std::string metrics_directory;
};
const PlatformDefaults& platform_defaults();

// The value checks that differ between platforms, for the rows.
using StringType = norbeck::daemon::ValueType<std::string>;
StringType device_path_value();    // [Device] Port
StringType absolute_path_value();  // [Hooks] Directory, [History] Path
StringType endpoint_value();       // [Socket] Path, [Control] Path
StringType group_value();          // [Socket] Group, [Control] AdminGroup
StringType metrics_file_value();   // [Metrics] TextfilePath: empty or a file
// Whether an empty [Shutdown] Command is the platform's own power-off.
bool builtin_poweroff();

}  // namespace norbeckd
