// norbeckctl's verbs as rows of a table.  Each group of verbs (values,
// events, config, service) has a file with its rows; main() builds the
// command line from the rows, in table order, and runs the row whose
// subcommand was given.
//
// A row: the verb's name ("status"; a verb of a group: "rtc sync"), its
// help line, and `options`, which declares the verb's operands and options
// on its subcommand and returns the call that runs the verb with what was
// parsed into them.  A row without `options` is a group ("rtc"): one of
// its verbs must follow it.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "port_check.h"
#include "printer.h"
#include "settings.h"
#include "values.h"

namespace norbeck::cli {

// The settings rows are the verbs' vocabulary.
// NOLINTNEXTLINE(google-build-using-namespace)
using namespace norbeck::mcu_settings;

// What the options before the verb said, and the ways out every verb uses.
struct Context {
  bool json = false;   // --json
  bool quiet = false;  // -q, --quiet

  // The printer of a verb's output, in the form --json chose.
  Printer::Form form() const { return json ? Printer::Form::kJson : Printer::Form::kText; }
  // The same for a verb whose text is only a confirmation: none with -q.
  Printer::Form confirmation_form() const {
    return json ? Printer::Form::kJson : quiet ? Printer::Form::kNone : Printer::Form::kText;
  }
  // A note on standard error (none with -q).
  void note(const std::string& text) const;
  // Reports the failure ({"ok": false, "error": ...} with --json, else a
  // line on standard error) and returns its exit code.
  int fail(const Failure& failure) const;
};

using Run = std::function<int(const Context&)>;

struct Verb {
  const char* name;
  const char* help;
  Run (*options)(CLI::App& verb);
};

// A verb without operands or options.
template <int (*kRun)(const Context&)>
Run no_options(CLI::App& /*verb*/) {
  return kRun;
}

// The rows of each group, in the order --help lists them.
const std::vector<Verb>& value_verbs();    // status, get, set, rtc, save, version
const std::vector<Verb>& event_verbs();    // events
const std::vector<Verb>& config_verbs();   // config dump, config apply
const std::vector<Verb>& service_verbs();  // check, shutdown, reload

// ---- What the verbs share ---------------------------------------------------

// How long a request to norbeckd's control socket may take.
constexpr int kControlTimeoutMs = 5000;

// "1.4.0"
std::string tool_version();

// A library return code other than 1 as a failure of `what`.
Failure result_failure(const std::string& what, std::int32_t rc);

// Connects, reads the MCU's version into *version and disconnects; the
// failure (of `what` when the MCU refuses) leaves *version as it was.
std::optional<Failure> read_mcu_version(const std::string& what, nlohmann::json* version);

// The library connected for the lifetime of the object.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Connects on the route choose_route() gives.
  std::optional<Failure> open() { return open(choose_route()); }
  // Connects on the route chosen before (Connect() chooses it again, the
  // same way).
  std::optional<Failure> open(const Route& route);

  const Route& route() const { return route_; }
  // The route shown when the verb ends before connecting.
  void set_route(const Route& route) { route_ = route; }
  // The route as the line "port" of text and the keys port, via and rule.
  void print_route(Printer& p) const;
  // "/dev/ttyS1 (serial, default)"
  std::string route_text() const;

 private:
  Route route_;
  bool connected_ = false;
};

}  // namespace norbeck::cli
