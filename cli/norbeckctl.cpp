// norbeckctl: every value and setting of the power-management MCU from the
// shell, through the device library (directly on the port, or through
// norbeckd when it runs), with JSON output and exit codes scripts can use.
//
// The verbs are rows of the tables in verbs_*.cpp; this builds the command
// line from them and runs the verb given.
#include <Norbeck.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "interruption.h"
#include "process_env.h"
#include "verbs.h"

namespace norbeck::cli {
namespace {

// The options before the verb.
struct GlobalOptions {
  Context context;
  std::string port;
};

// The parser's complaint, or the unknown verb when the first word is not one.
std::string usage_problem(const CLI::App& app, int argc, char** argv, const std::string& what) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port") {
      ++i;
      continue;
    }
    if (arg.empty() || arg[0] == '-') continue;
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == arg;
    if (!known) return "unknown verb '" + arg + "' (norbeckctl --help lists the verbs)";
    break;
  }
  return what + " (norbeckctl --help lists the verbs)";
}

// A verb's subcommand with what runs it (nothing for a group).
struct Declared {
  CLI::App* command;
  Run run;
};

// Each row as a subcommand, in table order: "rtc sync" under "rtc".
std::vector<Declared> declare_verbs(CLI::App& app) {
  std::vector<Declared> declared;
  for (const auto* table : {&value_verbs(), &event_verbs(), &config_verbs(), &service_verbs()}) {
    for (const Verb& verb : *table) {
      const std::string name = verb.name;
      const auto space = name.find(' ');
      CLI::App* parent = &app;
      if (space != std::string::npos) parent = app.get_subcommand(name.substr(0, space));
      CLI::App* command = parent->add_subcommand(
          space == std::string::npos ? name : name.substr(space + 1), verb.help);
      if (verb.options == nullptr) {
        command->require_subcommand(1);
        declared.push_back({command, nullptr});
      } else {
        declared.push_back({command, verb.options(*command)});
      }
    }
  }
  return declared;
}

int run(GlobalOptions& global, int argc, char** argv) {
  CLI::App app{"norbeckctl " + tool_version() +
               ": read and set the power-management MCU's values, through the device library "
               "(directly on the port, or through norbeckd when it runs)."};
  app.name("norbeckctl");
  app.footer(std::string("\n") + exit_code_table());
  app.set_version_flag("--version", "norbeckctl " + tool_version(), "print the version and exit");
  app.fallthrough(true);
  app.require_subcommand(1);
  app.add_option("--port", global.port,
                 "the MCU's port (a serial device or norbeckd's socket); sets NORBECK_PORT");
  app.add_flag("--json", global.context.json, "print one JSON document (events: one per line)");
  app.add_flag("-q,--quiet", global.context.quiet, "print no notes or confirmations");
  const std::vector<Declared> verbs = declare_verbs(app);

  // Options are known before the verb runs: --json is taken in a first
  // pass so that errors of the parse itself follow --json too.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--json") == 0) global.context.json = true;
  }
  install_interruption_handlers(global.context.json);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion&) {
    print_line("norbeckctl " + tool_version());
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    return global.context.fail({kExitUsage, usage_problem(app, argc, argv, e.what())});
  }
  // Before any thread runs: the library reads the variable at Connect().
  if (!global.port.empty()) set_environment("NORBECK_PORT", global.port);
  for (const Declared& verb : verbs) {
    if (verb.run && *verb.command) return verb.run(global.context);
  }
  return global.context.fail({kExitInternal, "no verb ran"});
}

}  // namespace
}  // namespace norbeck::cli

int main(int argc, char** argv) {
  norbeck::cli::GlobalOptions global;
  try {
    return norbeck::cli::run(global, argc, argv);
  } catch (const std::exception& e) {
    return global.context.fail({norbeck::cli::kExitInternal, e.what()});
  }
}
