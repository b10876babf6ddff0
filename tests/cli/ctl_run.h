// Running norbeckctl in the tests (with run_program, shared with the other
// tests) and validating its JSON against cli/norbeckctl.schema.json.
#pragma once

#include <string>
#include <vector>

#include "run_program.h"

#ifndef NORBECKCTL_PATH
#  error "NORBECKCTL_PATH must name the norbeckctl program"
#endif
#ifndef NORBECKCTL_SCHEMA
#  error "NORBECKCTL_SCHEMA must name cli/norbeckctl.schema.json"
#endif
#ifndef NORBECKCTL_VALIDATOR
#  error "NORBECKCTL_VALIDATOR must name tests/cli/validate_json.py"
#endif

namespace norbeck::cli_test {

using testing::kCannotDrop;
using testing::kCannotExec;
using testing::kUnprivilegedId;
using testing::Result;
using testing::run_program;
using testing::RunOptions;

inline std::string describe(const Result& r) {
  return "exit " + std::to_string(r.exit_code) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

// Validates documents against one definition of the schema; "" when valid,
// the validator's complaint otherwise.
inline std::string schema_problems(const std::string& text, const std::string& definition,
                                   bool lines = false) {
  std::vector<std::string> args = {"/usr/bin/python3", NORBECKCTL_VALIDATOR, NORBECKCTL_SCHEMA,
                                   definition};
  if (lines) args.emplace_back("--lines");
  RunOptions opt;
  opt.input = text;
  const Result r = run_program(args, opt);
  if (r.exit_code == 0) return {};
  return "validator exit " + std::to_string(r.exit_code) + ": " + r.err + r.out;
}

}  // namespace norbeck::cli_test
