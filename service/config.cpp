/*
 * Defines the configuration's rows, each key with its section, value type, default and
 * description, and loads a main file and its drop-ins into a Config. rows() builds the table once;
 * default_config() applies its defaults and the NORBECK_PORT override, and load_config() applies
 * each file's entries over a copy, committing only when no file gave an error. split_command()
 * checks [Shutdown] Command here and is also callable on its own. config_warnings() finds settings
 * that load but cannot act, naming the file and line that load_config() recorded for them.
 */
#include "config.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "config_rows.h"
#include "config_values.h"
#include "event_names.h"
#include "ini_file.h"
#include "platform_defaults.h"

namespace norbeckd {
namespace {

using norbeck::daemon::ConfigKey;
using norbeck::daemon::typed_key;
using norbeck::daemon::ValueType;
using std::chrono::milliseconds;

ValueType<Action> action() {
  // The spellings come from action_name(), so the names accepted are the ones action_name()
  // prints.
  return norbeck::daemon::one_of<Action>({{action_name(Action::kPoweroff), Action::kPoweroff},
                                          {action_name(Action::kPoweroffNow), Action::kPoweroffNow},
                                          {action_name(Action::kNotify), Action::kNotify},
                                          {action_name(Action::kIgnore), Action::kIgnore}},
                                         "an action");
}

// [Device] PollInterval: 0 (spelt without any other digit: "0", "0.0",
// "0ms") or a time from 100 ms to 60 s, with or without a unit.
ValueType<milliseconds> poll_interval() {
  return ValueType<milliseconds>{
      [](const std::string& v, milliseconds& out) -> std::string {
        milliseconds d{};
        // Zero is told apart by its spelling: a parsed 0 passes only when the text has no digit 1
        // to 9, so "0.0" and "0ms" give 0, while "0.01" fails either as 0 with a nonzero digit or
        // as 10 ms, below 100 ms. Nonzero times must lie from 100 ms to 60 s inclusive.
        if (!norbeck::daemon::parse_duration(v, true, d) ||
            (d == milliseconds(0) ? v.find_first_of("123456789") != std::string::npos
                                  : d < milliseconds(100) || d > milliseconds(60000)))
          return "'" + v +
                 "' is neither 0 (no requests of the service's own) nor a time from "
                 "100ms to 60s (e.g. 1, 0.5, 500ms)";
        out = d;
        return "";
      },
      [](const milliseconds& d) { return format_seconds(d); }};
}

// [Shutdown] Command: a command line split_command() takes, kept as written;
// empty where the platform powers off on its own (builtin_poweroff()).
ValueType<std::string> command() {
  return ValueType<std::string>{[](const std::string& v, std::string& out) {
                                  // Empty passes only where the platform powers off by itself;
                                  // otherwise the text must split into at least one word. The text
                                  // is stored unsplit, so it prints as written.
                                  if (v.empty() && builtin_poweroff()) {
                                    out = v;
                                    return std::string();
                                  }
                                  std::vector<std::string> words;
                                  std::string why;
                                  if (!split_command(v, words, why)) return why;
                                  out = v;
                                  return std::string();
                                },
                                [](const std::string& v) { return v; }};
}

// The reasons a pending shutdown may be cancelled for: the MCU's named
// shutdown reasons, in the order of their codes, and the ignition's.
std::vector<std::string> cancellable_reasons() {
  std::vector<std::string> names;
  // All 256 codes are asked; codes without a name are left out, and the ignition's reason goes
  // last.
  for (int code = 0; code <= 0xff; ++code) {
    if (const char* r = norbeck::shutdown_reason(code)) names.emplace_back(r);
  }
  names.emplace_back(kIgnitionOffReason);
  return names;
}

const norbeck::daemon::ConfigTable<Config>& rows() {
  using norbeck::daemon::seconds;
  const PlatformDefaults& d = platform_defaults();
  using namespace std::chrono_literals;
  // A function-local static, built once on the first call with the platform defaults of that
  // moment; every later call returns the same table. The five Shutdown action keys all write into
  // Config::actions, each at its own index.
  static const norbeck::daemon::ConfigTable<Config> table(std::vector<ConfigKey<Config>>{
      typed_key("Device", "Port", &Config::port, device_path_value(), d.port.c_str(),
                "the MCU's serial device (NORBECK_PORT, when set, before any file)"),
      typed_key("Device", "PollInterval", &Config::poll_interval, poll_interval(), "1",
                "how often the service reads the MCU; 0: never on its own"),
      typed_key("Socket", "Path", &Config::socket_path, endpoint_value(), d.socket_path.c_str(),
                "the socket the library's clients connect to"),
      typed_key("Socket", "Group", &Config::group, group_value(), d.group.c_str(),
                "the group that may use the socket"),
      typed_key("Shutdown", "PowerButtonOff", &Config::actions, kPowerButtonOff, action(),
                "poweroff", "the action on shutdown code 1"),
      typed_key("Shutdown", "InputVoltageLow", &Config::actions, kInputVoltageLow, action(),
                "poweroff", "the action on shutdown code 2"),
      typed_key("Shutdown", "InputVoltageHigh", &Config::actions, kInputVoltageHigh, action(),
                "poweroff", "the action on shutdown code 3"),
      typed_key("Shutdown", "DirectPowerOff", &Config::actions, kDirectPowerOff, action(),
                "poweroff-now", "the action on shutdown code 6"),
      typed_key("Shutdown", "UnknownCode", &Config::actions, kUnknownCode, action(), "notify",
                "the action on any other shutdown code"),
      // The defaults fit the MCU's factory power-off delay of 20 s: 4 + 4 +
      // 10 s, with 2 s to spare for the event's way to the service.
      typed_key("Shutdown", "GraceSec", &Config::grace, seconds(0s, 64800s), "4",
                "the time from a shutdown reason to the hooks"),
      typed_key("Shutdown", "HookTimeoutSec", &Config::hook_timeout, seconds(100ms, 3600s), "4",
                "how long the hooks may take"),
      typed_key("Shutdown", "ShutdownBudgetSec", &Config::shutdown_budget, seconds(100ms, 3600s),
                "10", "how long the shutdown command may take"),
      typed_key("Shutdown", "Command", &Config::command, command(), d.command.c_str(),
                "the command that powers the computer off"),
      typed_key("Shutdown", "Cancellable", &Config::cancellable,
                norbeck::daemon::word_list(cancellable_reasons(), "a reason"),
                "input-voltage-low ignition-off",
                "the reasons whose pending shutdown the ignition coming back on cancels"),
      typed_key("Ignition", "Off", &Config::ignition_off, action(), "ignore",
                "the action when the ignition goes off"),
      typed_key("Ignition", "GraceSec", &Config::ignition_grace, seconds(0s, 64800s), "60",
                "the time from the ignition going off to the hooks"),
      typed_key("Ignition", "DebounceSec", &Config::ignition_debounce, seconds(0s, 60s), "2",
                "how long the ignition must read the same before it counts"),
      typed_key("Hooks", "Directory", &Config::hook_directory, absolute_path_value(),
                d.hook_directory.c_str(), "the directory of the hook programs"),
      typed_key("History", "Path", &Config::history_path, absolute_path_value(),
                d.history_path.c_str(), "the event history file"),
      typed_key("Control", "Path", &Config::control_path, endpoint_value(), d.control_path.c_str(),
                "the control socket"),
      typed_key("Control", "AdminGroup", &Config::admin_group, group_value(), d.admin_group.c_str(),
                "the group that may change what the service does"),
      typed_key("Metrics", "TextfilePath", &Config::metrics_path, metrics_file_value(), "",
                "the Prometheus text file; empty: none"),
      typed_key("Metrics", "IntervalSec", &Config::metrics_interval,
                norbeck::daemon::integer<unsigned>(1, 86400, 0,
                                                   "is not a number of seconds from 1 to 86400"),
                "15", "how often the metrics file is rewritten"),
      typed_key("Clock", "SyncMCU", &Config::clock_sync_mcu,
                norbeck::daemon::yes_no("is neither yes nor no"), "yes",
                "set the MCU's clock from local time"),
  });
  return table;
}

}  // namespace

const norbeck::daemon::ConfigTable<Config>& config_rows() { return rows(); }

const char* action_name(Action a) {
  switch (a) {
    case Action::kPoweroff: return "poweroff";
    case Action::kPoweroffNow: return "poweroff-now";
    case Action::kNotify: return "notify";
    case Action::kIgnore: return "ignore";
  }
  // Reached only for a value outside the four enumerators, which prints as ignore.
  return "ignore";
}

bool split_command(const std::string& text, std::vector<std::string>& words, std::string& error) {
  // Splits like a small shell: spaces and tabs end a word, and quoted parts join the word they
  // touch. E.g. /sbin/poweroff -f 'a b'c gives three words: /sbin/poweroff, -f and "a bc". words
  // is cleared first; on failure it keeps the words split before the error.
  words.clear();
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    // Any character but a blank starts a word, so '' alone makes an empty word.
    in_word = true;
    if (c == '\'') {
      // Single quotes are literal up to the next single quote, backslashes included.
      const std::size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) {
        error = "unclosed ' in the command";
        return false;
      }
      word.append(text, i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      // Inside double quotes a backslash is dropped only before a double quote or another
      // backslash; before any other character both are kept.
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size() && (text[j + 1] == '"' || text[j + 1] == '\\'))
          ++j;
        word.push_back(text[j]);
      }
      // The loop stops at the closing quote; reaching the end of the text means it was never
      // closed.
      if (j >= text.size()) {
        error = "unclosed \" in the command";
        return false;
      }
      i = j;
    } else if (c == '\\') {
      // Outside quotes a backslash takes the next character literally, a blank or quote included;
      // a backslash as the last character is an error.
      if (i + 1 >= text.size()) {
        error = "the command ends in a backslash";
        return false;
      }
      word.push_back(text[++i]);
    } else {
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(word);
  // An empty text or one of blanks only gives no words and is refused here.
  if (words.empty()) {
    error = "the command is empty";
    return false;
  }
  return true;
}

Config default_config() {
  Config c;
  // The rows' own defaults pass their own checks (config tests).
  config_rows().set_defaults(c);
  // norbeckd never changes its environment (no setenv), so reading it here,
  // at start-up and on a reload, races with nothing.
  const char* env = std::getenv("NORBECK_PORT");  // NOLINT(concurrency-mt-unsafe)
  // An empty NORBECK_PORT counts as unset, and the row's default stays.
  if (env != nullptr && env[0] != '\0') c.port = env;
  return c;
}

bool load_config(const std::string& path, bool must_exist, Config& config,
                 std::vector<std::string>& errors) {
  // Entries go into a copy; config is replaced only when every file read without an error, so a
  // bad reload leaves the running values as they were.
  Config next = config;
  errors.clear();
  const auto take = [&next, &errors](const norbeck::daemon::IniEntry& e) {
    std::string why = config_rows().set(next, e.section, e.key, e.value);
    if (why.empty()) {
      const std::string key = "[" + e.section + "] " + e.key;
      // Only these two keys record where they were set, as file:line, for config_warnings(); a
      // later file overwrites the place along with the value.
      if (key == "[Device] PollInterval" || key == "[Ignition] Off")
        next.set_in[key] = e.file + ":" + std::to_string(e.line);
    } else {
      // Every refused value, not only the first of its file.
      errors.push_back(e.file + ":" + std::to_string(e.line) + ": [" + e.section + "] " + e.key +
                       ": " + why);
    }
    return why;
  };
  // The main file, then each drop-in, each read whole: every refused value
  // of every file.  The reader's own error adds what the handler did not
  // see: the first line of a file that does not parse, a file it cannot
  // read.
  std::vector<std::string> files = {path};
  // Drop-ins apply after the main file over the same copy, so a key set in both takes the
  // drop-in's value.
  for (const std::string& f : norbeck::daemon::drop_in_files(path)) files.push_back(f);
  const auto add = [&errors](const std::string& error) {
    // The reader's error may repeat a text already pushed by take, so identical texts appear once.
    if (std::find(errors.begin(), errors.end(), error) == errors.end()) errors.push_back(error);
  };
  const norbeck::daemon::IniHandler accept_all = [](const norbeck::daemon::IniEntry&) {
    return std::string();
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Only the main file may be missing, and only when must_exist is false; every listed drop-in
    // must be readable.
    const bool must = i == 0 ? must_exist : true;
    std::string error;
    if (norbeck::daemon::read_ini_file(files[i], must, take, error)) continue;
    add(error);
    // Read again taking every value: the first line that does not parse, in
    // case a refused value came before it.
    if (!norbeck::daemon::read_ini_file(files[i], must, accept_all, error)) add(error);
  }
  if (!errors.empty()) return false;
  config = next;
  return true;
}

bool load_config(const std::string& path, bool must_exist, Config& config, std::string& error) {
  std::vector<std::string> errors;
  if (load_config(path, must_exist, config, errors)) return true;
  // errors is never empty on a false return, so front() is the first refused value or reader
  // error.
  error = errors.front();
  return false;
}

std::vector<std::string> config_warnings(const Config& c) {
  std::vector<std::string> warnings;
  // Warns only when polling is off and the ignition action is not ignore; each key is prefixed
  // with the file:line load_config() recorded for it, or with nothing when the value is the
  // default.
  if (c.poll_interval.count() == 0 && c.ignition_off != Action::kIgnore) {
    auto where = [&c](const std::string& key) {
      const auto it = c.set_in.find(key);
      return it == c.set_in.end() ? "" : it->second + ": ";
    };
    warnings.push_back(where("[Ignition] Off") + "[Ignition] Off=" + action_name(c.ignition_off) +
                       " can never act: " + where("[Device] PollInterval") +
                       "[Device] PollInterval=0 turns polling off, and the service learns the "
                       "ignition only by polling. Set PollInterval to more than 0 (e.g. "
                       "PollInterval=1), or Off=ignore.");
  }
  return warnings;
}

std::string describe(const Config& c) { return config_rows().describe(c); }

}  // namespace norbeckd
