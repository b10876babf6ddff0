// norbeckd's configuration: /etc/norbeck/norbeckd.conf and the drop-ins
// /etc/norbeck/norbeckd.conf.d/*.conf (in name order, later values win).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace norbeckd {

constexpr const char* kDefaultConfigPath = "/etc/norbeck/norbeckd.conf";
constexpr const char* kDefaultGroup = "norbeck";

constexpr const char* kDefaultHookDirectory = "/etc/norbeck/hooks.d";
constexpr const char* kDefaultHistoryPath = "/var/lib/norbeck/history.jsonl";
constexpr const char* kDefaultControlPath = "/run/norbeck/control.sock";
constexpr const char* kDefaultAdminGroup = "norbeck-admin";
constexpr const char* kDefaultCommand =
    "systemctl poweroff --check-inhibitors=no --message=\"norbeckd: <reason> (MCU code <code>)\"";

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

struct Config {
  std::string port;  // [Device] Port
  // [Device] PollInterval; 0: the service sends no requests of its own
  // (no polling, no reads at connect), it only shares the line.
  std::chrono::milliseconds poll_interval{1000};
  std::string socket_path;  // [Socket] Path
  std::string group;        // [Socket] Group

  // [Shutdown]
  Action actions[kReasonActions] = {Action::kPoweroff, Action::kPoweroff, Action::kPoweroff,
                                    Action::kPoweroffNow, Action::kNotify};
  // The defaults fit the MCU's factory power-off delay of 20 s:
  // 4 + 4 + 10 s, with 2 s to spare for the event's way to the service.
  std::chrono::milliseconds grace{4000};             // GraceSec
  std::chrono::milliseconds hook_timeout{4000};      // HookTimeoutSec
  std::chrono::milliseconds shutdown_budget{10000};  // ShutdownBudgetSec
  std::string command = kDefaultCommand;             // Command
  // Cancellable: the reasons whose pending shutdown ignition coming back on
  // cancels (reason names as in the history).
  std::vector<std::string> cancellable = {"input-voltage-low", "ignition-off"};

  // [Ignition]
  Action ignition_off = Action::kIgnore;              // Off
  std::chrono::milliseconds ignition_grace{60000};    // GraceSec
  std::chrono::milliseconds ignition_debounce{2000};  // DebounceSec

  std::string hook_directory = kDefaultHookDirectory;  // [Hooks] Directory
  std::string history_path = kDefaultHistoryPath;      // [History] Path
  std::string control_path = kDefaultControlPath;      // [Control] Path
  std::string admin_group = kDefaultAdminGroup;        // [Control] AdminGroup

  // [Metrics]: the Prometheus text file (empty: none) and how often it is
  // rewritten.
  std::string metrics_path;        // TextfilePath
  unsigned metrics_interval = 15;  // IntervalSec, 1..86400
  // [Clock] SyncMCU: set the MCU's clock from local time.
  bool clock_sync_mcu = true;

  // Where "[Device] PollInterval" and "[Ignition] Off" were last set
  // ("file:line"), for the warnings; absent: the default.
  std::map<std::string, std::string> set_in;
};

// The values before any file is read: Port from NORBECK_PORT when set and
// not empty (else /dev/ttyS4), Path /run/norbeck/norbeckd.sock, Group
// norbeck, and the defaults above.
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
std::string format_seconds(std::chrono::milliseconds d);

// The configuration as a file would state it.
std::string describe(const Config& config);

}  // namespace norbeckd
