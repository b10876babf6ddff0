// The verbs of norbeckd and the port: check, shutdown status, shutdown
// cancel, shutdown test and reload.
#include <Norbeck.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control_client.h"
#include "platform_defaults.h"
#include "status_screen.h"
#include "verbs.h"

namespace norbeck::cli {
namespace {

namespace v = norbeck::values;
using nlohmann::json;

// ---- check --------------------------------------------------------------------

int run_check(const Context& ctx) {
  // Gathers every fact before printing anything: the path, its holders and lockers (only for a
  // character device), the data socket, the control status and the MCU version. Only a failed MCU
  // version read sets the exit code; the other problems only appear in the output.
  const Route route = choose_route();
  const PathFacts facts = path_facts(route.path);
  const std::vector<Holder> holders =
      facts.char_device ? holders_of(facts.rdev) : std::vector<Holder>{};
  const std::vector<Holder> lockers =
      facts.char_device ? lock_holders(route.path) : std::vector<Holder>{};
  // The data socket is the route's own path when the route goes through the service, otherwise the
  // route's socket_path. When it is empty, the service is not probed.
  const std::string data_socket =
      route.kind == Route::Kind::kService ? route.path : route.socket_path;
  int socket_err = 0;
  const bool service = !data_socket.empty() && service_answers(data_socket, &socket_err);
  ControlClient control;
  json control_state = nullptr;
  std::string control_problem;
  if (auto f = control.open(control_socket_path())) {
    control_problem = f->message;
  } else {
    Failure failure;
    // A reply that is not ok yields the service's error message; no reply yields the transport
    // failure.
    const auto reply = control.request(json{{"cmd", "status"}}, kControlTimeoutMs, &failure);
    if (reply && reply->value("ok", false)) {
      control_state = *reply;
    } else {
      control_problem = reply ? failure_of_reply(*reply).message : failure.message;
    }
  }
  json mcu_version = nullptr;
  // read_mcu_version opens and closes its own connection, so the port is free again when it
  // returns.
  const std::optional<Failure> failure = read_mcu_version("the MCU", &mcu_version);
  const auto yes = [](bool b) { return std::string(b ? "yes" : "no"); };
  const auto holder_list = [](const std::vector<Holder>& list) {
    json out = json::array();
    for (const Holder& h : list) out.push_back({{"pid", h.pid}, {"command", h.command}});
    return out;
  };
  char mode[8];
  // Only the permission bits are shown, as four octal digits: a mode of 0100660 prints "0660".
  std::snprintf(mode, sizeof mode, "%04o", facts.mode & 07777u);
  Printer p(ctx.form());
  p.line("rule_text", "rule", describe_rule(route));
  p.json_only("rule", rule_name(route.rule));
  p.line("port", "port", route.path);
  p.json_only("via", route.kind == Route::Kind::kService ? "service" : "serial");
  p.open_object("path");
  p.line("exists", "exists", facts.exists, yes(facts.exists));
  if (facts.exists) {
    p.text_line("type", facts.char_device ? "character device"
                        : facts.socket    ? "socket"
                                          : "other (not a device)");
    const std::string ownership = facts.has_ownership ? "owner " + facts.owner + ", group " +
                                                            facts.group + ", mode " + mode + "; "
                                                      : std::string();
    p.text_line("permissions", ownership + "this user " + (facts.accessible ? "may" : "may NOT") +
                                   " read and write it");
  }
  p.json_only("char_device", facts.char_device);
  p.json_only("socket", facts.socket);
  // The owner, group and mode keys are always present in JSON, as null when the path is missing or
  // its ownership is not known.
  const bool owned = facts.exists && facts.has_ownership;
  p.json_only("owner", owned ? json(facts.owner) : json(nullptr));
  p.json_only("group", owned ? json(facts.group) : json(nullptr));
  p.json_only("mode", owned ? json(mode) : json(nullptr));
  p.json_only("access", facts.accessible);
  p.close();
  if (facts.char_device) {
    p.line("locked_by", "locked by", holder_list(lockers),
           lockers.empty() ? std::string(kNoLockersSeen) : describe_holders(lockers));
    p.line("holders", "open in", holder_list(holders),
           holders.empty() ? std::string(kNoHoldersSeen) : describe_holders(holders));
  } else {
    // Empty arrays keep the JSON shape the same when the path is not a character device.
    p.json_only("locked_by", json::array());
    p.json_only("holders", json::array());
  }
  p.open_object("service");
  p.json_only("socket", data_socket.empty() ? json(nullptr) : json(data_socket));
  p.line("answers", "norbeckd", service,
         data_socket.empty() ? std::string("(not looked for)")
         : service           ? "answers on " + data_socket
                             : "does not answer on " + data_socket);
  p.close();
  p.open_object("control");
  p.json_only("socket", control_socket_path());
  p.json_only("state", control_state.is_null() ? json(nullptr)
                                               : control_state.value("state", json(nullptr)));
  p.json_only("problem", control_problem.empty() ? json(nullptr) : json(control_problem));
  p.line("answers", "norbeckd control", !control_state.is_null(),
         control_state.is_null() ? control_problem
                                 : "answers on " + control_socket_path() + ", state " +
                                       control_state.value("state", std::string("?")));
  p.close();
  p.open_object("mcu");
  p.json_only("mcu_version", mcu_version);
  p.line("answers", "mcu", !mcu_version.is_null(),
         mcu_version.is_null() ? "does not answer" : "answers, version " + mcu_version.dump());
  p.close();
  p.end(!failure, failure);
  return failure ? failure->exit_code : kExitOk;
}

// ---- shutdown, reload -----------------------------------------------------------

// The error code of a reply {"ok": false, "error": {"code": ...}}.
std::string reply_error_code(const json& reply) {
  // Returns an empty string when "error" is missing or not an object, or when its "code" is
  // missing or not a string.
  const auto e = reply.find("error");
  if (e == reply.end() || !e->is_object()) return {};
  const auto c = e->find("code");
  return c != e->end() && c->is_string() ? c->get<std::string>() : std::string();
}

// One request to norbeckd's control socket: the reply when it is "ok",
// else the failure and, when norbeckd refused, its error code.
std::optional<json> control_call(const json& request, Failure* failure,
                                 std::string* refusal = nullptr) {
  // Each call opens its own client, so the status lookup after a refused test is a second,
  // separate connection.
  ControlClient client;
  if (auto f = client.open(control_socket_path())) {
    *failure = *f;
    return std::nullopt;
  }
  auto reply = client.request(request, kControlTimeoutMs, failure);
  if (!reply) return std::nullopt;
  // *refusal is set only when the service answered and said not ok. A failed open or a timeout
  // leaves it as it was.
  if (!reply->value("ok", false)) {
    *failure = failure_of_reply(*reply);
    if (refusal != nullptr) *refusal = reply_error_code(*reply);
    return std::nullopt;
  }
  return reply;
}

// The reply as it came with --json, else one confirmation line (none with -q).
int print_reply(const Context& ctx, const json& reply, const std::string& confirmation) {
  // With -q and no --json the form is kNone, so the confirmation line is not printed.
  Printer p(ctx.confirmation_form());
  p.json_members(reply);
  p.text_only(confirmation);
  p.end_line();
  p.end(true);
  return kExitOk;
}

int run_shutdown_status(const Context& ctx) {
  Failure failure;
  const auto reply = control_call(json{{"cmd", "status"}}, &failure);
  if (!reply) return ctx.fail(failure);
  Printer p(ctx.form());
  p.json_members(*reply);
  // The lines are computed against the current time, so the seconds left of a pending shutdown
  // count from now.
  for (const auto& [label, value] : shutdown_status_lines(*reply, unix_now())) {
    p.text_line(label, value);
  }
  p.end(true);
  return kExitOk;
}

int run_shutdown_cancel(const Context& ctx) {
  Failure failure;
  const auto reply = control_call(json{{"cmd", "shutdown-cancel"}}, &failure);
  if (!reply) return ctx.fail(failure);
  // A reply without "state" is shown as idle.
  return print_reply(ctx, *reply,
                     "cancelled: no shutdown is pending (state " +
                         reply->value("state", std::string("idle")) + ")");
}

// The MCU's shutdown code of a name (input-voltage-low) or a number 0..255.
std::optional<long> shutdown_code(const std::string& text) {
  // Names are tried first, then a base-10 number. The whole text must be digits, and errno catches
  // overflow: "7" gives 7, while "300", "-1" and "7a" give nothing.
  for (int c = 0; c <= 255; ++c) {
    const char* name = v::shutdown_reason(c);
    if (name != nullptr && text == name) return c;
  }
  char* end = nullptr;
  errno = 0;
  const long code = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || code < 0 || code > 255) return std::nullopt;
  return code;
}

// Lists every named code in numeric order, as "name (code)", separated by commas.
std::string shutdown_code_names() {
  std::string names;
  for (int c = 0; c <= 255; ++c) {
    if (const char* name = v::shutdown_reason(c)) {
      names += (names.empty() ? "" : ", ") + std::string(name) + " (" + std::to_string(c) + ")";
    }
  }
  return names;
}

int run_shutdown_test(const Context& ctx, const std::string& code_text) {
  const auto code = shutdown_code(code_text);
  if (!code) {
    return ctx.fail({kExitUsage, "invalid shutdown reason '" + v::excerpt(code_text) +
                                     "'; give a name or a code 0..255: " + shutdown_code_names()});
  }
  Failure failure;
  std::string refusal;
  const auto reply =
      control_call(json{{"cmd", "shutdown-test"}, {"code", *code}}, &failure, &refusal);
  if (!reply) {
    // A service that refuses a test while a shutdown is under way says
    // "busy"; one that does not know that code says "bad-request" to a
    // well-formed request: its state tells which refusal that was.
    if (refusal == "bad-request") {
      // The status reply's failure is ignored. When the state is not idle, the bad-request is
      // counted as a refusal; otherwise the original exit code stays.
      Failure ignored;
      const auto status = control_call(json{{"cmd", "status"}}, &ignored);
      if (status && status->value("state", std::string("idle")) != "idle") {
        failure.exit_code = kExitRefused;
      }
    }
    return ctx.fail(failure);
  }
  std::string text = "testing: state " + reply->value("state", std::string("?"));
  // The deadline is added only when the reply carries it as a string.
  if (const auto d = reply->find("deadline"); d != reply->end() && d->is_string()) {
    text += ", the command would run at " + d->get<std::string>();
  }
  return print_reply(ctx, *reply, text + " (cancel with: norbeckctl shutdown cancel)");
}

int run_reload(const Context& ctx) {
  Failure failure;
  std::string refusal;
  const auto reply = control_call(json{{"cmd", "reload"}}, &failure, &refusal);
  if (!reply) {
    // A file with an error: the service keeps its configuration and names
    // the file, line and key; that is a refusal, not a fault of norbeckctl.
    if (refusal == "internal") {
      failure.exit_code = kExitRefused;
      failure.message += "; norbeckd keeps the configuration it had";
    }
    return ctx.fail(failure);
  }
  return print_reply(ctx, *reply, "reloaded: norbeckd read its configuration again");
}

// The reason is kept in a shared string that CLI11 fills after this returns. The help text lists
// the known names.
Run test_options(CLI::App& verb) {
  auto reason = std::make_shared<std::string>();
  verb.add_option("REASON", *reason,
                  "the shutdown reason: a name (" + shutdown_code_names() + ") or a code 0..255")
      ->required();
  return [reason](const Context& ctx) { return run_shutdown_test(ctx, *reason); };
}

}  // namespace

const std::vector<Verb>& service_verbs() {
  static const std::vector<Verb> rows = {
      {"check",
       "which rule chose the port, whether it exists, permissions, who holds it, whether "
       "norbeckd and the MCU answer",
       no_options<run_check>},
      {"shutdown", "norbeckd's shutdown handling (control socket)", nullptr},
      {"shutdown status", "print norbeckd's state", no_options<run_shutdown_status>},
      {"shutdown cancel", "cancel a pending shutdown", no_options<run_shutdown_cancel>},
      {"shutdown test",
       "run the shutdown path for REASON as a dry run (the command is not executed)", test_options},
      {"reload", kReloadHelp, no_options<run_reload>},
  };
  return rows;
}

}  // namespace norbeck::cli
