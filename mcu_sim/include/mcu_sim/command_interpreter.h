// The simulator's text commands: one language for norbeck-mcu-sim's standard
// input and for tests that drive a simulator through a text channel.
//
// Each command line gets its answer as text: "ok ..." or "error: ...", and
// for "log" and "help" the lines that follow.  The commands are listed in
// command_help().
#pragma once

#include <string>
#include <vector>

#include "mcu_sim/simulator.h"

namespace norbeck::sim {

class CommandInterpreter {
 public:
  // `quiet`: no "ok" answer for commands that succeed (show, log, received
  // and errors still answer).  `help_text`: what "help" prints; empty for
  // command_help().
  explicit CommandInterpreter(Simulator& sim, bool quiet = false, std::string help_text = {});

  // Runs one command line and appends its answer lines, each ending in a
  // newline, to `out`.  False when the line asks to quit (its answer "ok bye"
  // is appended all the same).
  bool run(const std::string& line, std::string& out);

  // The list of commands with their arguments.
  static const char* command_help();
  // The state as "show" prints it: space-separated NAME=VALUE fields.
  static std::string show(const Simulator& sim);
  // One request as "log" and --verbose print it.
  static std::string describe(const Request& request);

 private:
  using Tokens = std::vector<std::string>;
  void ok(const std::string& what, std::string& out) const;
  static void error(const std::string& what, std::string& out);
  void event(const Tokens& t, std::string& out);
  void events(const Tokens& t, std::string& out);
  void set(const Tokens& t, std::string& out);
  void fault(const Tokens& t, std::string& out);
  void raw(const Tokens& t, std::string& out);
  void log(std::string& out) const;
  void received(std::string& out) const;

  Simulator& sim_;
  bool quiet_;
  std::string help_text_;
};

}  // namespace norbeck::sim
