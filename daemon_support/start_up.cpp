/*
 * Parses a daemon's command line against the flags and valued options the program registered, plus
 * the shared --help, --version, --check-config, --config and --log-target. parse returns an exit
 * code when the process should stop at once (0 after help or version, 2 after a usage error), or
 * nothing when it should go on. fail reports a start-up error and returns 1: to stderr under
 * --check-config, otherwise through the caller's log. add_flag keeps a pointer to the caller's
 * bool, so that bool must outlive parse.
 */
#include "start_up.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "norbeck_version.h"

namespace norbeck::daemon {

CommandLine::CommandLine(std::string program, std::string usage, std::string default_config)
    : program_(std::move(program)),
      usage_(std::move(usage)),
      config_path_(std::move(default_config)) {}

void CommandLine::add_flag(std::string name, bool& seen) {
  flags_.push_back({std::move(name), &seen});
}

void CommandLine::add_value(std::string name, std::function<bool(const std::string&)> take,
                            std::string error) {
  values_.push_back({std::move(name), std::move(take), std::move(error)});
}

int CommandLine::usage_error(const std::string& text) const {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program_.c_str(), text.c_str(),
               program_.c_str());
  return 2;
}

// The shared options go into a copy, so values_ does not grow with each parse. Options are tried
// in order and the first whose name prefixes the argument wins, so --config, put in front, is
// tried before the program's own.
std::optional<int> CommandLine::parse(int argc, char** argv) {
  // --config and --log-target are checked after the program's own options
  // with a value, as each program always did.
  std::vector<Value> values = values_;
  values.insert(values.begin(), {"--config",
                                 [this](const std::string& v) {
                                   if (v.empty()) return false;
                                   config_path_ = v;
                                   config_given_ = true;
                                   return true;
                                 },
                                 "--config needs a file name"});
  values.push_back({"--log-target",
                    [this](const std::string& v) { return parse_log_target(v, target_); },
                    "--log-target takes auto, journal or stderr"});

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // "--name=value" or "--name value"; false when there is no value.
    auto value = [&](const std::string& name, std::string& out) {
      const std::string eq = name + "=";
      if (arg.compare(0, eq.size(), eq) == 0) {
        out = arg.substr(eq.size());
        return true;
      }
      if (arg == name) {
        // A trailing "--config" with nothing after it has no value and gives the usage error.
        if (i + 1 >= argc) return false;
        out = argv[++i];
        return true;
      }
      return false;
    };
    // Help and version end parsing at once, so any arguments after them are never checked.
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_.c_str(), stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s %d.%d.%d\n", program_.c_str(), NORBECK_VERSION_MAJOR, NORBECK_VERSION_MINOR,
                  NORBECK_VERSION_PATCH);
      return 0;
    }
    if (arg == "--check-config") {
      check_ = true;
      continue;
    }
    bool known = false;
    for (const Flag& f : flags_) {
      if (arg == f.name) {
        *f.seen = true;
        known = true;
        break;
      }
    }
    if (known) continue;
    // An option with a value: any argument that starts with its name.
    for (const Value& o : values) {
      // This is a prefix test: "--configx" matches --config, but value() finds neither "--config="
      // nor an exact match, so the usage error given is --config's.
      if (arg.rfind(o.name, 0) != 0) continue;
      std::string v;
      if (!value(o.name, v) || !o.take(v)) return usage_error(o.error);
      known = true;
      break;
    }
    if (!known) return usage_error("unknown argument '" + arg + "'");
  }
  return std::nullopt;
}

int CommandLine::fail(const std::string& error, const std::string& log_text,
                      const std::function<void(const std::string&)>& log_it) const {
  // In check mode the error goes to stderr and log_it is never called.
  if (check_) {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), error.c_str());
  } else {
    log_it(log_text);
  }
  return 1;
}

}  // namespace norbeck::daemon
