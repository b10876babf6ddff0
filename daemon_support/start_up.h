// The start of norbeckd and norbeck-mqtt: the options both take (--config,
// --check-config, --log-target, --version, --help) and each program's own,
// the report of a configuration that cannot be used, and the signals the
// main loop takes through a signalfd.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "log_sink.h"

namespace norbeck::daemon {

class CommandLine {
 public:
  // program: the name in messages ("norbeckd"); usage: the --help text;
  // default_config: the configuration file without --config.
  CommandLine(std::string program, std::string usage, std::string default_config);

  // A flag of the program's own, e.g. "--foreground": sets `seen`.
  void add_flag(std::string name, bool& seen);
  // An option of the program's own with a value, as "--name=VALUE" or
  // "--name VALUE".  take() checks and keeps the value; when it refuses it,
  // or the value is missing, the usage error is `error`.
  void add_value(std::string name, std::function<bool(const std::string&)> take, std::string error);

  // Reads argv.  nullopt: go on and start.  Otherwise the exit status: 0
  // after --help or --version (printed on standard output), 2 after a usage
  // error ("<program>: <error>\nTry '<program> --help'." on standard error).
  std::optional<int> parse(int argc, char** argv);

  const std::string& config_path() const { return config_path_; }
  // Whether --config named the file (then it must exist).
  bool config_given() const { return config_given_; }
  // --check-config: check the configuration, print it and exit.
  bool check() const { return check_; }
  LogTarget log_target() const { return target_; }

  // A configuration (or a file it names) that cannot be used: under
  // --check-config "<program>: <error>" on standard error, else
  // log_it(log_text) (the program's log, which may be the journal).
  // Returns the exit status, 1.
  int fail(const std::string& error, const std::string& log_text,
           const std::function<void(const std::string&)>& log_it) const;

 private:
  int usage_error(const std::string& text) const;

  struct Flag {
    std::string name;
    bool* seen;
  };
  struct Value {
    std::string name;
    std::function<bool(const std::string&)> take;
    std::string error;
  };
  std::string program_;
  std::string usage_;
  std::string config_path_;
  bool config_given_ = false;
  bool check_ = false;
  LogTarget target_ = LogTarget::kAuto;
  std::vector<Flag> flags_;
  std::vector<Value> values_;
};

// POSIX only (platform/posix/signals_posix.cpp; Windows has no signals).
// Blocks `signals` in the calling thread, so that they wait for a signalfd;
// threads started after it inherit the mask, so call it before any thread
// starts.  Ignores SIGPIPE (a peer that goes away while written to must not
// end the program).  False with errno set when the mask cannot be set.
bool block_signals(std::initializer_list<int> signals);

// A non-blocking, close-on-exec signalfd for `signals` (blocked by
// block_signals()); -1 with errno set when it cannot be made.
int open_signal_fd(std::initializer_list<int> signals);

}  // namespace norbeck::daemon
