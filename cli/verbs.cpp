// What norbeckctl's verbs share: the ways out, the connection and its route.
#include "verbs.h"

#include <Norbeck.h>

#include <cstdio>

namespace norbeck::cli {

using nlohmann::json;

// Prints nothing with -q, and even without -q it writes only to standard error, so a verb's output
// on standard output stays unmixed.
void Context::note(const std::string& text) const {
  if (!quiet) std::fprintf(stderr, "norbeckctl: %s\n", text.c_str());
}

// With --json the failure is printed through print_json as an {"ok": false} object instead of
// going to standard error. The returned exit code is what the caller passes on out of the verb.
int Context::fail(const Failure& failure) const {
  if (json) {
    print_json(nlohmann::json{{"ok", false}, {"error", error_json(failure)}});
  } else {
    std::fprintf(stderr, "norbeckctl: %s\n", failure.message.c_str());
  }
  return failure.exit_code;
}

std::string tool_version() {
  return std::to_string(NORBECK_VERSION_MAJOR) + "." + std::to_string(NORBECK_VERSION_MINOR) + "." +
         std::to_string(NORBECK_VERSION_PATCH);
}

// The exit code comes from exit_code_of_result(rc). Only the timeout and write codes get the hint
// that points to the check verb.
Failure result_failure(const std::string& what, std::int32_t rc) {
  std::string message = what + ": " + values::result_message(rc) + " (" + std::to_string(rc) + ")";
  if (rc == NORBECK_ERR_TIMEOUT || rc == NORBECK_ERR_WRITE) {
    message += "; check that the MCU is powered and on this port (norbeckctl check)";
  }
  return {exit_code_of_result(rc), message};
}

// The Connection is local, so its destructor disconnects on every return, the failure ones
// included. *version is assigned only after GetMCUVersion succeeds.
std::optional<Failure> read_mcu_version(const std::string& what, nlohmann::json* version) {
  Connection conn;
  if (auto f = conn.open()) return f;
  std::int32_t v = 0;
  const std::int32_t rc = GetMCUVersion(&v);
  if (rc != NORBECK_SUCCESS) return result_failure(what, rc);
  *version = v;
  return std::nullopt;
}

// Disconnect runs only when open() set connected_, so a failed Connect is never followed by
// Disconnect.
Connection::~Connection() {
  if (connected_) Disconnect();
}

// route_ is stored before Connect so that print_route and route_text show the attempted route even
// when the connect fails. A receiver-thread failure is an internal error; any other code is
// explained by diagnose_connect_failure for that route.
std::optional<Failure> Connection::open(const Route& route) {
  route_ = route;
  const std::int32_t rc = Connect();
  if (rc == NORBECK_SUCCESS) {
    connected_ = true;
    return std::nullopt;
  }
  if (rc == NORBECK_ERR_THREAD) {
    return Failure{kExitInternal, "the library could not start its receiver thread (-5)"};
  }
  return diagnose_connect_failure(route_);
}

void Connection::print_route(Printer& p) const {
  p.line("port", "port", route_.path, route_text());
  p.json_only("via", route_.kind == Route::Kind::kService ? "service" : "serial");
  p.json_only("rule", rule_name(route_.rule));
}

std::string Connection::route_text() const {
  return route_.path + (route_.kind == Route::Kind::kService ? " (norbeckd, " : " (serial, ") +
         rule_name(route_.rule) + ")";
}

}  // namespace norbeck::cli
