#include "config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/un.h>

#include "ini_file.h"
#include "serial_line_posix.h"

namespace norbeckd {
namespace {

bool valid_group(const std::string& g) {
  if (g.empty() || g.size() > 32 || g[0] == '-') return false;
  for (const char c : g) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return false;
  }
  return true;
}

// Seconds with up to three decimals ("10", "0.5"); `suffixes` also allows
// "ms" and "s" after the number.
bool parse_duration(const std::string& text, bool suffixes, std::chrono::milliseconds& out) {
  std::string number = text;
  std::int64_t scale = 1000;
  if (suffixes && number.size() > 2 && number.compare(number.size() - 2, 2, "ms") == 0) {
    number.resize(number.size() - 2);
    scale = 1;
  } else if (suffixes && number.size() > 1 && number.back() == 's') {
    number.pop_back();
  }
  if (number.empty() || number.size() > 12) return false;
  std::int64_t whole = 0, frac = 0, frac_scale = 1;
  bool dot = false;
  int decimals = 0;
  for (const char c : number) {
    if (c == '.' && !dot) {
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    if (dot) {
      if (++decimals > 3) return false;
      frac = frac * 10 + (c - '0');
      frac_scale *= 10;
    } else {
      whole = whole * 10 + (c - '0');
    }
  }
  if (dot && decimals == 0) return false;
  out = std::chrono::milliseconds(whole * scale + frac * scale / frac_scale);
  return true;
}

std::string duration_error(const std::string& value, const char* range) {
  return "'" + value + "' is not a number of seconds " + range;
}

bool parse_action(const std::string& v, Action& a) {
  for (Action x : {Action::kPoweroff, Action::kPoweroffNow, Action::kNotify, Action::kIgnore}) {
    if (v == action_name(x)) {
      a = x;
      return true;
    }
  }
  return false;
}

const char* const kCancellableReasons[] = {"power-button-off", "input-voltage-low",
                                           "input-voltage-high", "direct-power-off",
                                           "ignition-off"};

bool absolute_path(const std::string& v) { return !v.empty() && v[0] == '/'; }

std::string set_metrics_value(Config& c, const std::string& key, const std::string& value) {
  if (key == "TextfilePath") {
    if (!value.empty() && (value[0] != '/' || value.back() == '/')) {
      return "'" + value + "' is not an absolute file name (empty: no metrics file)";
    }
    c.metrics_path = value;
    return "";
  }
  if (key == "IntervalSec") {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])) || *end != '\0' ||
        errno != 0 || n < 1 || n > 86400) {
      return "'" + value + "' is not a number of seconds from 1 to 86400";
    }
    c.metrics_interval = static_cast<unsigned>(n);
    return "";
  }
  return "unknown key (known: TextfilePath, IntervalSec)";
}

std::string set_clock_value(Config& c, const std::string& key, const std::string& value) {
  if (key == "SyncMCU") {
    if (!norbeck::daemon::parse_yes_no(value, c.clock_sync_mcu))
      return "'" + value + "' is neither yes nor no";
    return "";
  }
  return "unknown key (known: SyncMCU)";
}

// The check of one key: an empty string when the value is good.
std::string set_value(Config& c, const std::string& section, const std::string& key,
                      const std::string& value) {
  using std::chrono::milliseconds;
  if (section == "Device") {
    if (key == "Port") {
      if (value.empty() || value[0] != '/') return "'" + value + "' is not an absolute path";
      c.port = value;
      return "";
    }
    if (key == "PollInterval") {
      milliseconds d{};
      if (!parse_duration(value, true, d) ||
          (d == milliseconds(0) ? value.find_first_of("123456789") != std::string::npos
                                : d < milliseconds(100) || d > milliseconds(60000)))
        return "'" + value +
               "' is neither 0 (no requests of the service's own) nor a time from "
               "100ms to 60s (e.g. 1, 0.5, 500ms)";
      c.poll_interval = d;
      return "";
    }
    return "unknown key (known: Port, PollInterval)";
  }
  if (section == "Socket") {
    if (key == "Path") {
      if (value.empty() || value[0] != '/') return "'" + value + "' is not an absolute path";
      if (value.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return "'" + value + "' is longer than " +
               std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
               " characters, the limit of a socket path";
      }
      c.socket_path = value;
      return "";
    }
    if (key == "Group") {
      if (!valid_group(value)) return "'" + value + "' is not a group name";
      c.group = value;
      return "";
    }
    return "unknown key (known: Path, Group)";
  }
  if (section == "Metrics") return set_metrics_value(c, key, value);
  if (section == "Clock") return set_clock_value(c, key, value);
  if (section == "Shutdown") {
    static const char* const kActionKeys[kReasonActions] = {
        "PowerButtonOff", "InputVoltageLow", "InputVoltageHigh", "DirectPowerOff", "UnknownCode"};
    for (int i = 0; i < kReasonActions; ++i) {
      if (key == kActionKeys[i]) {
        if (!parse_action(value, c.actions[i]))
          return "'" + value + "' is not an action (poweroff, poweroff-now, notify, ignore)";
        return "";
      }
    }
    if (key == "GraceSec" || key == "HookTimeoutSec" || key == "ShutdownBudgetSec") {
      milliseconds d{};
      const bool grace = key == "GraceSec";
      const milliseconds most = grace ? milliseconds(64800000) : milliseconds(3600000);
      if (!parse_duration(value, false, d) || d > most || (!grace && d < milliseconds(100)))
        return duration_error(value, grace ? "from 0 to 64800" : "from 0.1 to 3600");
      (key == "GraceSec"         ? c.grace
       : key == "HookTimeoutSec" ? c.hook_timeout
                                 : c.shutdown_budget) = d;
      return "";
    }
    if (key == "Command") {
      std::vector<std::string> words;
      std::string why;
      if (!split_command(value, words, why)) return why;
      c.command = value;
      return "";
    }
    if (key == "Cancellable") {
      std::vector<std::string> reasons;
      std::istringstream in(value);
      std::string word;
      while (in >> word) {
        bool known = false;
        for (const char* r : kCancellableReasons) known = known || word == r;
        if (!known)
          return "'" + word +
                 "' is not a reason (power-button-off, input-voltage-low, input-voltage-high, "
                 "direct-power-off, ignition-off)";
        reasons.push_back(word);
      }
      c.cancellable = reasons;
      return "";
    }
    return "unknown key (known: PowerButtonOff, InputVoltageLow, InputVoltageHigh, "
           "DirectPowerOff, UnknownCode, GraceSec, HookTimeoutSec, ShutdownBudgetSec, Command, "
           "Cancellable)";
  }
  if (section == "Ignition") {
    if (key == "Off") {
      if (!parse_action(value, c.ignition_off))
        return "'" + value + "' is not an action (poweroff, poweroff-now, notify, ignore)";
      return "";
    }
    if (key == "GraceSec" || key == "DebounceSec") {
      milliseconds d{};
      const bool grace = key == "GraceSec";
      if (!parse_duration(value, false, d) ||
          d > (grace ? milliseconds(64800000) : milliseconds(60000)))
        return duration_error(value, grace ? "from 0 to 64800" : "from 0 to 60");
      (grace ? c.ignition_grace : c.ignition_debounce) = d;
      return "";
    }
    return "unknown key (known: Off, GraceSec, DebounceSec)";
  }
  if (section == "Hooks") {
    if (key == "Directory") {
      if (!absolute_path(value)) return "'" + value + "' is not an absolute path";
      c.hook_directory = value;
      return "";
    }
    return "unknown key (known: Directory)";
  }
  if (section == "History") {
    if (key == "Path") {
      if (!absolute_path(value)) return "'" + value + "' is not an absolute path";
      c.history_path = value;
      return "";
    }
    return "unknown key (known: Path)";
  }
  if (section == "Control") {
    if (key == "Path") {
      if (!absolute_path(value)) return "'" + value + "' is not an absolute path";
      if (value.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return "'" + value + "' is longer than " +
               std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
               " characters, the limit of a socket path";
      }
      c.control_path = value;
      return "";
    }
    if (key == "AdminGroup") {
      if (!valid_group(value)) return "'" + value + "' is not a group name";
      c.admin_group = value;
      return "";
    }
    return "unknown key (known: Path, AdminGroup)";
  }
  return "unknown section (known: [Device], [Socket], [Shutdown], [Ignition], [Hooks], [History], "
         "[Control], [Metrics], [Clock])";
}

}  // namespace

const char* action_name(Action a) {
  switch (a) {
    case Action::kPoweroff: return "poweroff";
    case Action::kPoweroffNow: return "poweroff-now";
    case Action::kNotify: return "notify";
    case Action::kIgnore: return "ignore";
  }
  return "ignore";
}

bool split_command(const std::string& text, std::vector<std::string>& words, std::string& error) {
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
    in_word = true;
    if (c == '\'') {
      const std::size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) {
        error = "unclosed ' in the command";
        return false;
      }
      word.append(text, i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size() && (text[j + 1] == '"' || text[j + 1] == '\\'))
          ++j;
        word.push_back(text[j]);
      }
      if (j >= text.size()) {
        error = "unclosed \" in the command";
        return false;
      }
      i = j;
    } else if (c == '\\') {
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
  if (words.empty()) {
    error = "the command is empty";
    return false;
  }
  return true;
}

Config default_config() {
  Config c;
  // norbeckd never changes its environment (no setenv), so reading it here,
  // at start-up and on a reload, races with nothing.
  const char* env = std::getenv("NORBECK_PORT");  // NOLINT(concurrency-mt-unsafe)
  c.port = (env != nullptr && env[0] != '\0') ? env : norbeck::kDefaultSerialPort;
  c.socket_path = norbeck::kDefaultServiceSocket;
  c.group = kDefaultGroup;
  return c;
}

bool load_config(const std::string& path, bool must_exist, Config& config,
                 std::vector<std::string>& errors) {
  Config next = config;
  errors.clear();
  const auto take = [&next, &errors](const norbeck::daemon::IniEntry& e) {
    std::string why = set_value(next, e.section, e.key, e.value);
    if (why.empty()) {
      const std::string key = "[" + e.section + "] " + e.key;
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
  for (const std::string& f : norbeck::daemon::drop_in_files(path)) files.push_back(f);
  const auto add = [&errors](const std::string& error) {
    if (std::find(errors.begin(), errors.end(), error) == errors.end()) errors.push_back(error);
  };
  const norbeck::daemon::IniHandler accept_all = [](const norbeck::daemon::IniEntry&) {
    return std::string();
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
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
  error = errors.front();
  return false;
}

std::vector<std::string> config_warnings(const Config& c) {
  std::vector<std::string> warnings;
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

std::string format_seconds(std::chrono::milliseconds d) {
  std::string s = std::to_string(d.count() / 1000);
  if (d.count() % 1000 != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(d.count() % 1000));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  return s;
}

std::string describe(const Config& c) {
  std::ostringstream out;
  out << "[Device]\nPort=" << c.port << "\nPollInterval=" << format_seconds(c.poll_interval)
      << "\n\n[Socket]\nPath=" << c.socket_path << "\nGroup=" << c.group << "\n";
  static const char* const kActionKeys[kReasonActions] = {
      "PowerButtonOff", "InputVoltageLow", "InputVoltageHigh", "DirectPowerOff", "UnknownCode"};
  out << "\n[Shutdown]\n";
  for (int i = 0; i < kReasonActions; ++i)
    out << kActionKeys[i] << "=" << action_name(c.actions[i]) << "\n";
  out << "GraceSec=" << format_seconds(c.grace)
      << "\nHookTimeoutSec=" << format_seconds(c.hook_timeout)
      << "\nShutdownBudgetSec=" << format_seconds(c.shutdown_budget) << "\nCommand=" << c.command
      << "\nCancellable=";
  for (std::size_t i = 0; i < c.cancellable.size(); ++i) out << (i ? " " : "") << c.cancellable[i];
  out << "\n\n[Ignition]\nOff=" << action_name(c.ignition_off)
      << "\nGraceSec=" << format_seconds(c.ignition_grace)
      << "\nDebounceSec=" << format_seconds(c.ignition_debounce) << "\n";
  out << "\n[Hooks]\nDirectory=" << c.hook_directory << "\n\n[History]\nPath=" << c.history_path
      << "\n\n[Control]\nPath=" << c.control_path << "\nAdminGroup=" << c.admin_group << "\n";
  out << "\n[Metrics]\nTextfilePath=" << c.metrics_path << "\nIntervalSec=" << c.metrics_interval
      << "\n\n[Clock]\nSyncMCU=" << (c.clock_sync_mcu ? "yes" : "no") << "\n";
  return out.str();
}

}  // namespace norbeckd
