// norbeckd's configuration: /etc/norbeck/norbeckd.conf and the drop-ins
// /etc/norbeck/norbeckd.conf.d/*.conf (in name order, later values win).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "config_rows.h"
#include "config_values.h"

namespace norbeckd {

// The defaults that differ between platforms: platform_defaults.h.

// What the service does on a shutdown reason: power off after the grace
// time, power off at once, only record and tell, or only record.
enum class Action { kPoweroff, kPoweroffNow, kNotify, kIgnore };
const char* action_name(Action a);

// The shutdown reasons that have their own action (the MCU's shutdown codes
// 1, 2, 3, 6 and any other code).
enum ReasonIndex {
  kPowerButtonOff,
  kInputVoltageLow,
  kInputVoltageHigh,
  kDirectPowerOff,
  kUnknownCode,
  kReasonActions
};

// The reason name of the ignition going off (the MCU's own shutdown reasons
// are named by norbeck::shutdown_reason).
constexpr const char* kIgnitionOffReason = "ignition-off";

// The keys of the file.  Their defaults, checks and documentation are the
// rows of config_rows() (config.cpp); default_config() sets the defaults.
struct Config {
  std::string port;  // [Device] Port
  // [Device] PollInterval; 0: the service sends no requests of its own
  // (no polling, no reads at connect), it only shares the line.
  std::chrono::milliseconds poll_interval{};
  std::string socket_path;  // [Socket] Path
  std::string group;        // [Socket] Group

  // [Shutdown]
  Action actions[kReasonActions] = {};
  std::chrono::milliseconds grace{};            // GraceSec
  std::chrono::milliseconds hook_timeout{};     // HookTimeoutSec
  std::chrono::milliseconds shutdown_budget{};  // ShutdownBudgetSec
  std::string command;                          // Command
  // Cancellable: the reasons whose pending shutdown ignition coming back on
  // cancels (reason names as in the history).
  std::vector<std::string> cancellable;

  // [Ignition]
  Action ignition_off = Action::kIgnore;          // Off
  std::chrono::milliseconds ignition_grace{};     // GraceSec
  std::chrono::milliseconds ignition_debounce{};  // DebounceSec

  std::string hook_directory;  // [Hooks] Directory
  std::string history_path;    // [History] Path
  std::string control_path;    // [Control] Path
  std::string admin_group;     // [Control] AdminGroup

  // [Metrics]: the Prometheus text file (empty: none) and how often it is
  // rewritten.
  std::string metrics_path;       // TextfilePath
  unsigned metrics_interval = 0;  // IntervalSec, 1..86400
  // [Clock] SyncMCU: set the MCU's clock from local time.
  bool clock_sync_mcu = false;

  // Where "[Device] PollInterval" and "[Ignition] Off" were last set
  // ("file:line"), for the warnings; absent: the default.
  std::map<std::string, std::string> set_in;
};

// The keys of the file as rows, in the order of describe().
const norbeck::daemon::ConfigTable<Config>& config_rows();

// The values before any file is read: the rows' defaults, and Port from
// NORBECK_PORT when set and not empty.
Config default_config();

// Splits a command line into its words, as a shell would split a simple
// command, but without a shell: words are separated by blanks; '...' keeps
// everything inside literally; "..." keeps everything inside except that
// \" and \\ stand for " and \; outside quotes a backslash keeps the next
// character literally.  Nothing is expanded ($, `, *, ~ and ; are ordinary
// characters).  Returns false with `error` on an unclosed quote, a trailing
// backslash or an empty command.
bool split_command(const std::string& text, std::vector<std::string>& words, std::string& error);

// Reads path (a missing file is an error only when must_exist) and then its
// drop-ins over `config`.  On an error returns false with `error` naming the
// file, the line and, where there is one, the section and key, e.g.
//   /etc/norbeck/norbeckd.conf:4: [Device] Prot: unknown key (known: Port)
// and leaves `config` unchanged.
bool load_config(const std::string& path, bool must_exist, Config& config, std::string& error);
// The same with every error of every file (each as above), in the order of
// the files: every refused value in the order of the lines, then the first
// line of the file that does not parse.
bool load_config(const std::string& path, bool must_exist, Config& config,
                 std::vector<std::string>& errors);

// What a valid configuration asks for but cannot do, each naming the file
// and line of the keys and the fix ([Ignition] Off with PollInterval=0).
std::vector<std::string> config_warnings(const Config& config);

// Seconds as the configuration writes them: "10", "0.5".
using norbeck::daemon::format_seconds;

// The configuration as a file would state it.
std::string describe(const Config& config);

}  // namespace norbeckd
