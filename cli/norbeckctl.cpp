// norbeckctl: every value and setting of the power-management MCU from the
// shell, through the device library (directly on the port, or through
// norbeckd when it runs), with JSON output and exit codes scripts can use.
#include <Norbeck.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "control_client.h"
#include "exit_codes.h"
#include "port_check.h"
#include "read_values.h"
#include "settings.h"
#include "status_screen.h"
#include "time_text.h"
#include "values.h"

namespace norbeck::cli {
namespace {

namespace v = norbeck::values;
using namespace norbeck::mcu_settings;
using nlohmann::json;

constexpr int kControlTimeoutMs = 5000;
constexpr int kLabelWidth = 20;

std::string tool_version() {
  return std::to_string(NORBECK_VERSION_MAJOR) + "." + std::to_string(NORBECK_VERSION_MINOR) + "." +
         std::to_string(NORBECK_VERSION_PATCH);
}

// ---- Interruption ----------------------------------------------------------
//
// SIGINT and SIGTERM end the program with 130.  While a verb waits for events
// the signal only wakes it (through a pipe) so that it can stop the line
// cleanly; otherwise the handler reports and exits at once.

int g_signal_pipe[2] = {-1, -1};
volatile sig_atomic_t g_wake_only = 0;
const char* g_interrupt_text = "norbeckctl: interrupted\n";
int g_interrupt_fd = STDERR_FILENO;

extern "C" void on_signal(int) {
  if (g_wake_only != 0) {
    const char b = 1;
    (void)!::write(g_signal_pipe[1], &b, 1);
    return;
  }
  (void)!::write(g_interrupt_fd, g_interrupt_text, std::strlen(g_interrupt_text));
  ::_exit(kExitInterrupted);
}

void install_signal_handlers(bool json_mode) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }
  if (json_mode) {
    g_interrupt_text =
        "{\"ok\":false,\"error\":{\"code\":\"interrupted\",\"exit\":130,"
        "\"message\":\"interrupted\"}}\n";
    g_interrupt_fd = STDOUT_FILENO;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// ---- Output ----------------------------------------------------------------

struct Options {
  bool json = false;
  bool quiet = false;
  std::string port;
};

Options g_opt;

void print_json(const json& j) {
  const std::string s = j.dump() + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

void note(const std::string& text) {
  if (!g_opt.quiet) std::fprintf(stderr, "norbeckctl: %s\n", text.c_str());
}

std::string padded(const std::string& label) {
  std::string s = label;
  if (s.size() < kLabelWidth)
    s.resize(kLabelWidth, ' ');
  else
    s += ' ';
  return s;
}

json error_json(const Failure& f) {
  return json{{"code", exit_code_name(f.exit_code)}, {"exit", f.exit_code}, {"message", f.message}};
}

int fail(const Failure& f) {
  if (g_opt.json) {
    print_json(json{{"ok", false}, {"error", error_json(f)}});
  } else {
    std::fprintf(stderr, "norbeckctl: %s\n", f.message.c_str());
  }
  return f.exit_code;
}

// A library return code other than 1 as a failure of `what`.
Failure result_failure(const std::string& what, std::int32_t rc) {
  std::string message = what + ": " + v::result_message(rc) + " (" + std::to_string(rc) + ")";
  if (rc == NORBECK_ERR_TIMEOUT || rc == NORBECK_ERR_WRITE) {
    message += "; check that the MCU is powered and on this port (norbeckctl check)";
  }
  return {exit_code_of_result(rc), message};
}

// ---- The connection ----------------------------------------------------------

// Connected for the lifetime of the object.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (connected_) Disconnect();
  }

  std::optional<Failure> open() { return open(choose_route()); }
  // Connects on the route chosen before (Connect() chooses it again, the
  // same way).
  std::optional<Failure> open(const Route& route) {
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

  const Route& route() const { return route_; }
  // The route shown when the verb ends before connecting.
  void set_route(const Route& route) { route_ = route; }
  json route_json() const {
    return json{{"port", route_.path},
                {"via", route_.kind == Route::Kind::kService ? "service" : "serial"},
                {"rule", rule_name(route_.rule)}};
  }
  std::string route_text() const {
    return route_.path + (route_.kind == Route::Kind::kService ? " (norbeckd, " : " (serial, ") +
           rule_name(route_.rule) + ")";
  }

 private:
  Route route_;
  bool connected_ = false;
};

// ---- status, get -------------------------------------------------------------

std::string status_text(const v::ItemInfo& info, const v::Item& item) {
  if (!item.ok()) {
    return "error: " + v::result_message(item.rc) + " (" + std::to_string(item.rc) + ")";
  }
  const std::string key = info.json_key;
  std::string text = v::item_text(info, item);
  if (key == "supply_voltage_mv") return text + " mV";
  if (key == "battery_protection") {
    if (const auto t = v::battery_protection(item.raw[0])) {
      char buf[128];
      std::snprintf(buf, sizeof buf, " (12 V: on %d mV, off %d mV; 24 V: on %d mV, off %d mV)",
                    t->startup_12v_mv, t->shutdown_12v_mv, t->startup_24v_mv, t->shutdown_24v_mv);
      text += buf;
    }
  }
  if (key == "delay") {
    const Setting* s = find_setting("delay");
    Raw raw{item.raw[0], item.raw[1], item.raw[2], item.raw[3]};
    text.clear();
    for (const Field& f : s->fields) {
      if (!text.empty()) text += ' ';
      text += std::string(f.cli_key) + "=" + field_text(f, raw);
    }
  }
  return text;
}

// norbeckd's status reply over its control socket; nullopt with *problem
// set when the socket gives none.
std::optional<json> service_status(std::string* problem) {
  ControlClient client;
  if (auto f = client.open(control_socket_path())) {
    *problem = f->message;
    return std::nullopt;
  }
  Failure failure;
  auto reply = client.request(json{{"cmd", "status"}}, kControlTimeoutMs, &failure);
  if (!reply) {
    *problem = failure.message;
    return std::nullopt;
  }
  if (!reply->value("ok", false)) {
    *problem = failure_of_reply(*reply).message;
    return std::nullopt;
  }
  return reply;
}

// What `status` shows above the values: the state in one word, the last
// event, where the values come from.  One printer for text and JSON.
// (The NOLINT: clang-tidy reports an escape from the implicit members of a
// struct holding nlohmann::json that cannot happen, as in mqtt/commands.h.)
struct Summary {                     // NOLINT(bugprone-exception-escape)
  std::optional<ScreenState> state;  // nullopt: not known
  json last_event = nullptr;
  std::string last_event_text;
  std::string source_text;
  json source = nullptr;

  void add_to(json* out) const {
    (*out)["state"] = state ? json(state->word) : json(nullptr);
    (*out)["shutdown_in_s"] =
        state && state->seconds_left ? json(*state->seconds_left) : json(nullptr);
    (*out)["last_event"] = last_event;
    (*out)["source"] = source;
  }
  void print() const {
    print_line(padded("state") + (state ? state->text() : std::string("unknown")));
    print_line(padded("last event") + last_event_text);
    print_line(padded("source") + source_text);
  }
};

Summary service_summary(const Route& route, const std::optional<json>& status,
                        const std::string& problem) {
  Summary s;
  const std::string control = control_socket_path();
  if (!status) {
    s.last_event_text = "(norbeckd's control socket does not answer)";
    s.source_text = "through norbeckd (" + route.path + "); its control socket: " + problem;
    s.source =
        json{{"via", "service"},       {"control", control},       {"poll_interval_ms", nullptr},
             {"values_time", nullptr}, {"values_age_ms", nullptr}, {"problem", problem}};
    return s;
  }
  s.state = screen_state(*status, unix_now());
  const auto e = status->find("last_event");
  if (e != status->end() && e->is_object()) s.last_event = *e;
  s.last_event_text = last_event_text(*status);
  s.source_text = service_source_text(*status, control);
  s.source = service_source_json(*status, control);
  s.source["problem"] = nullptr;
  return s;
}

Summary direct_summary(const Route& route, bool answered) {
  Summary s;
  s.state = ScreenState{answered ? "online" : "mcu-silent", std::nullopt};
  s.last_event_text = "(norbeckd keeps the history; it is not in use)";
  s.source_text = "directly from " + route.path;
  s.source =
      json{{"via", "serial"},        {"control", nullptr},       {"poll_interval_ms", nullptr},
           {"values_time", nullptr}, {"values_age_ms", nullptr}, {"problem", nullptr}};
  return s;
}

// The status printed: the summary, then every value (an item not asked
// because the MCU stopped answering before it is marked so).  `silent` is
// the failure when the MCU does not answer at all.
int print_status(const Connection& conn, const Summary& summary, const v::Status& status,
                 std::size_t asked, const std::optional<Failure>& silent) {
  json j = v::to_json(status);
  json not_read = json::array();
  json errors = json::array();
  for (std::size_t i = asked; i < v::items().size(); ++i)
    not_read.push_back(v::items()[i].json_key);
  for (const json& e : j["errors"]) {
    if (std::find(not_read.begin(), not_read.end(), e["item"]) == not_read.end())
      errors.push_back(e);
  }
  int code = kExitOk;
  for (std::size_t i = 0; i < asked; ++i) {
    const v::Item& item = status.*v::items()[i].member;
    if (!item.ok()) {
      code = exit_code_of_result(item.rc);
      break;
    }
  }
  if (silent) code = silent->exit_code;
  if (g_opt.json) {
    json out = conn.route_json();
    out["ok"] = errors.empty() && not_read.empty() && !silent;
    summary.add_to(&out);
    out["values"] = std::move(j["values"]);
    out["errors"] = std::move(errors);
    out["not_read"] = std::move(not_read);
    if (silent) out["error"] = error_json(*silent);
    print_json(out);
    return code;
  }
  summary.print();
  print_line(padded("port") + conn.route_text());
  if (silent) return fail(*silent);
  for (std::size_t i = 0; i < v::items().size(); ++i) {
    const v::ItemInfo& info = v::items()[i];
    print_line(padded(info.cli_name) + (i < asked ? status_text(info, status.*info.member)
                                                  : "not read (the MCU stopped answering)"));
  }
  print_line(padded("library-version") + status.library_version);
  print_line(padded("bios-version") + status.bios_version.value_or("(unavailable)"));
  if (!not_read.empty()) {
    note("the MCU did not answer for " + std::string(v::items()[asked - 1].cli_name) +
         "; the values after it were not asked");
  }
  if (code != kExitOk) note("some values could not be read (see the lines marked error)");
  return code;
}

int cmd_status() {
  const Route route = choose_route();
  std::optional<json> service;
  std::string problem;
  if (route.kind == Route::Kind::kService) service = service_status(&problem);
  Connection conn;
  if (service && mcu_silent(*service)) {
    // norbeckd knows the MCU does not answer: asking it each value would
    // only wait for the time-outs.
    conn.set_route(route);
    return print_status(
        conn, service_summary(route, service, problem), v::read_versions(), 0,
        Failure{kExitNoAnswer, "the MCU does not answer: " + silent_detail(*service) +
                                   "; check that it is powered and its line "
                                   "connected (norbeckctl shutdown status)"});
  }
  if (auto f = conn.open(route)) return fail(*f);
  v::Status status = v::read_versions();
  const std::size_t asked = v::read_items_until_silent(&status);
  const bool answered = asked > 1 || !v::no_answer(status.mcu_version.rc);
  std::optional<Failure> silent;
  if (!answered) {
    silent = Failure{kExitNoAnswer,
                     "the MCU does not answer on " + conn.route_text() + ": " +
                         v::result_message(status.mcu_version.rc) + " (" +
                         std::to_string(status.mcu_version.rc) +
                         ") to the first query, so the other values were not asked; check that "
                         "the MCU is powered and on this port (norbeckctl check)"};
  }
  Summary summary = route.kind == Route::Kind::kService ? service_summary(route, service, problem)
                                                        : direct_summary(route, answered);
  if (!answered && (!summary.state || summary.state->word == "online")) {
    summary.state = ScreenState{"mcu-silent", std::nullopt};
  }
  return print_status(conn, summary, status, asked, silent);
}

std::string item_names() {
  std::string names;
  for (const v::ItemInfo& info : v::items()) names += std::string(info.cli_name) + ", ";
  return names + "library-version, bios-version";
}

int print_value(const std::string& key, const json& value, const std::string& text) {
  if (g_opt.json) {
    print_json(json{{"ok", true}, {"item", key}, {"value", value}});
  } else {
    print_line(text);
  }
  return kExitOk;
}

int cmd_get(const std::string& name) {
  if (name == "library-version" || name == "library_version") {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    Get_DLL_Version(&major, &minor);
    const std::string text = std::to_string(major) + "." + std::to_string(minor);
    return print_value("library_version", text, text);
  }
  if (name == "bios-version" || name == "bios_version") {
    char bios[1000] = {};
    if (Get_BIOS_Version(bios, static_cast<std::int32_t>(sizeof bios)) != 1) {
      return fail({kExitNoDevice,
                   "the BIOS version cannot be read (neither /sys/firmware/dmi/tables/DMI "
                   "nor /sys/class/dmi/id/bios_version)"});
    }
    return print_value("bios_version", std::string(bios), bios);
  }
  const v::ItemInfo* info = v::find_item(name);
  if (info == nullptr) {
    return fail({kExitUsage, "unknown value '" + name + "'; values: " + item_names()});
  }
  Connection conn;
  if (auto f = conn.open()) return fail(*f);
  const v::Item item = v::read(*info);
  if (!item.ok()) return fail(result_failure(std::string("get ") + info->cli_name, item.rc));
  return print_value(info->json_key, v::item_json(*info, item), v::item_text(*info, item));
}

// ---- set, rtc, save ------------------------------------------------------------

void remind_ram() {
  note("the change is in the MCU's RAM only; 'norbeckctl save' stores the settings in flash");
}

std::string setting_text(const Setting& s, const Raw& raw) {
  if (s.shape == Setting::Shape::kValue) return field_text(s.fields[0], raw);
  std::string text;
  for (const Field& f : s.fields) {
    if (!text.empty()) text += ' ';
    text += std::string(f.cli_key) + "=" + field_text(f, raw);
  }
  return text;
}

int cmd_set(const std::string& name, const std::vector<std::string>& args) {
  const Setting* setting = find_setting(name);
  if (setting == nullptr) {
    if (const v::ItemInfo* info = v::find_item(name)) {
      return fail({kExitUsage,
                   std::string(info->cli_name) + " is read-only; settings: " + setting_names()});
    }
    return fail({kExitUsage, "unknown setting '" + name + "'; settings: " + setting_names()});
  }
  Update update;
  if (auto f = parse_set_arguments(*setting, args, &update)) return fail({kExitUsage, *f});
  Connection conn;
  if (auto f = conn.open()) return fail(*f);
  Raw current{};
  if (!update.complete()) {
    const v::Item item = read(*setting);
    if (!item.ok()) {
      return fail(result_failure(std::string("reading ") + setting->cli_name, item.rc));
    }
    current = raw_of(item);
  }
  Raw merged{};
  if (auto f = merge(update, current, &merged)) return fail({kExitUsage, *f});
  const std::int32_t rc = setting->write(merged);
  if (rc != NORBECK_SUCCESS) {
    Failure f = result_failure(std::string("set ") + setting->cli_name, rc);
    if (rc == NORBECK_ERR_TIMEOUT) {
      f.message += "; the setting may or may not have taken effect";
    }
    return fail(f);
  }
  if (g_opt.json) {
    print_json(json{{"ok", true},
                    {"item", setting->json_key},
                    {"value", setting_json(*setting, merged)},
                    {"saved", false}});
  } else if (!g_opt.quiet) {
    print_line(std::string(setting->cli_name) + ": " + setting_text(*setting, merged));
  }
  remind_ram();
  return kExitOk;
}

int set_rtc(const std::array<int, 3>& t) {
  Connection conn;
  if (auto f = conn.open()) return fail(*f);
  const std::int32_t rc = SetRTCTimer(t[0], t[1], t[2]);
  if (rc != NORBECK_SUCCESS) return fail(result_failure("setting the RTC", rc));
  const std::string text = v::format_hms(t[0], t[1], t[2]);
  if (g_opt.json) {
    print_json(json{{"ok", true}, {"rtc", text}});
  } else if (!g_opt.quiet) {
    print_line("rtc: " + text);
  }
  return kExitOk;
}

int cmd_rtc_sync(bool utc) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if ((utc ? ::gmtime_r(&now, &tm) : ::localtime_r(&now, &tm)) == nullptr) {
    return fail({kExitInternal, "cannot read the system clock"});
  }
  return set_rtc({tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec});
}

int cmd_rtc_set(const std::string& text) {
  const auto t = v::parse_hms(text);
  if (!t)
    return fail({kExitUsage, "invalid time '" + text + "'; give HH:MM:SS (00:00:00 to 23:59:59)"});
  return set_rtc(*t);
}

int cmd_save() {
  Connection conn;
  if (auto f = conn.open()) return fail(*f);
  const std::int32_t rc = SetFlashUpdate();
  if (rc != NORBECK_SUCCESS) return fail(result_failure("save", rc));
  if (g_opt.json) {
    print_json(json{{"ok", true}, {"saved", true}});
  } else if (!g_opt.quiet) {
    print_line("saved: the MCU's settings are in flash");
  }
  return kExitOk;
}

// ---- version ------------------------------------------------------------------

int cmd_version() {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  Get_DLL_Version(&major, &minor);
  const std::string library = std::to_string(major) + "." + std::to_string(minor);
  char bios_buf[1000] = {};
  const bool bios_ok = Get_BIOS_Version(bios_buf, static_cast<std::int32_t>(sizeof bios_buf)) == 1;
  const json bios = bios_ok ? json(std::string(bios_buf)) : json(nullptr);
  std::optional<Failure> failure;
  json mcu = nullptr;
  {
    Connection conn;
    failure = conn.open();
    if (!failure) {
      std::int32_t version = 0;
      const std::int32_t rc = GetMCUVersion(&version);
      if (rc == NORBECK_SUCCESS) {
        mcu = version;
      } else {
        failure = result_failure("the MCU version", rc);
      }
    }
  }
  if (g_opt.json) {
    json out{{"ok", !failure},
             {"norbeckctl", tool_version()},
             {"library_version", library},
             {"bios_version", bios},
             {"mcu_version", mcu}};
    if (failure) out["error"] = error_json(*failure);
    print_json(out);
  } else {
    print_line(padded("norbeckctl") + tool_version());
    print_line(padded("library-version") + library);
    print_line(padded("bios-version") + (bios_ok ? std::string(bios_buf) : "(unavailable)"));
    print_line(padded("mcu-version") + (mcu.is_null() ? "(unavailable)" : mcu.dump()));
    if (failure) std::fprintf(stderr, "norbeckctl: %s\n", failure->message.c_str());
  }
  return failure ? failure->exit_code : kExitOk;
}

// ---- events -------------------------------------------------------------------

std::string rfc3339_now() {
  return norbeck::model::rfc3339(std::chrono::system_clock::now(),
                                 norbeck::model::TimePrecision::kMilliseconds);
}

// Events from the library's callbacks, in the order they reached them.  The
// queue outlives main(): a callback thread may still run while the process
// ends.
struct EventQueue {
  std::mutex mutex;
  std::deque<json> events;
  std::uint64_t next_seq = 1;
  int wake[2] = {-1, -1};
};
EventQueue* g_events = nullptr;

void push_event(const char* kind, std::uint32_t code) {
  const int c = static_cast<int>(code);
  const char* reason =
      std::strcmp(kind, "shutdown") == 0 ? v::shutdown_reason(c) : v::alarm_reason(c);
  {
    std::lock_guard<std::mutex> lock(g_events->mutex);
    g_events->events.push_back(json{{"seq", g_events->next_seq++},
                                    {"time", rfc3339_now()},
                                    {"kind", kind},
                                    {"code", c},
                                    {"reason", reason != nullptr ? json(reason) : json(nullptr)}});
  }
  const char b = 1;
  (void)!::write(g_events->wake[1], &b, 1);
}

extern "C" void on_shutdown_event(std::uint32_t code) { push_event("shutdown", code); }
extern "C" void on_alarm_event(std::uint32_t code) { push_event("alarm", code); }

struct EventOptions {
  bool follow = false;
  bool direct = false;
  std::uint64_t since = 0;
  long count = 0;      // stop after this many events (0: no limit)
  double timeout = 0;  // stop after this many seconds (0: no limit)
};

// Milliseconds left until deadline (-1: none).
int left_ms(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *deadline - std::chrono::steady_clock::now())
                        .count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::optional<std::chrono::steady_clock::time_point> deadline_of(double seconds) {
  if (seconds <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

// Says on stderr (also with --quiet: events are missing) how many events the
// library dropped since `seen`, at most once a second unless `last`.
void warn_dropped(std::uint64_t& seen, std::chrono::steady_clock::time_point& warned, bool last) {
  const std::uint64_t now = GetDroppedEventCount();
  if (now <= seen) return;
  const auto t = std::chrono::steady_clock::now();
  if (!last && t - warned < std::chrono::seconds(1)) return;
  std::fprintf(stderr,
               "norbeckctl: warning: the library dropped %llu events (its queue of waiting "
               "events was full); the events printed are not all the MCU sent\n",
               static_cast<unsigned long long>(now - seen));
  seen = now;
  warned = t;
}

int events_from_library(const EventOptions& o) {
  g_events = new EventQueue;  // NOLINT: lives until the process ends (see EventQueue)
  if (::pipe2(g_events->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail({kExitInternal, std::string("pipe: ") + std::generic_category().message(errno)});
  }
  RegisterCallBackFunction(on_shutdown_event, on_alarm_event);
  Connection conn;
  if (auto f = conn.open()) {
    RegisterCallBackFunction(nullptr, nullptr);
    return fail(*f);
  }
  note("watching events on " + conn.route_text() + "; Ctrl-C stops");
  const auto deadline = deadline_of(o.timeout);
  long printed = 0;
  int code = kExitOk;
  std::uint64_t dropped_seen = GetDroppedEventCount();
  std::chrono::steady_clock::time_point dropped_warned{};
  for (;;) {
    std::deque<json> ready;
    {
      std::lock_guard<std::mutex> lock(g_events->mutex);
      ready.swap(g_events->events);
    }
    for (const json& e : ready) {
      print_json(e);
      if (o.count > 0 && ++printed >= o.count) break;
    }
    warn_dropped(dropped_seen, dropped_warned, false);
    if (o.count > 0 && printed >= o.count) break;
    const int wait = left_ms(deadline);
    if (wait == 0) break;
    pollfd fds[2] = {{g_events->wake[0], POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, wait);
    if (r < 0 && errno != EINTR) {
      code = fail({kExitInternal, std::string("poll: ") + std::generic_category().message(errno)});
      break;
    }
    if (fds[1].revents != 0) {
      code = kExitInterrupted;
      break;
    }
    char drain[64];
    while (::read(g_events->wake[0], drain, sizeof drain) > 0) {
    }
  }
  RegisterCallBackFunction(nullptr, nullptr);
  warn_dropped(dropped_seen, dropped_warned, true);
  return code;
}

int events_from_service(ControlClient& client, const EventOptions& o) {
  if (auto f = client.send(json{{"cmd", "events"}, {"since", o.since}, {"follow", o.follow}})) {
    return fail(*f);
  }
  const auto deadline = deadline_of(o.timeout);
  long printed = 0;
  for (;;) {
    Failure failure;
    int wait = o.follow ? left_ms(deadline) : kControlTimeoutMs;
    if (wait == 0) return kExitOk;
    const auto reply = client.next(wait, &failure, g_signal_pipe[0]);
    if (!reply) {
      if (failure.exit_code == kExitNoAnswer && o.follow && deadline && left_ms(deadline) == 0) {
        return kExitOk;  // --timeout reached
      }
      if (failure.exit_code == kExitInterrupted) return kExitInterrupted;
      return fail(failure);
    }
    if (!reply->value("ok", false)) return fail(failure_of_reply(*reply));
    if (reply->contains("event")) {
      print_json(reply->at("event"));
      if (o.count > 0 && ++printed >= o.count) return kExitOk;
      continue;
    }
    if (reply->value("end", false)) return kExitOk;
  }
}

int cmd_events(const EventOptions& o) {
  // Events go to the service's history when it runs: read them from there
  // unless the port is given directly or --direct asks for the library.
  const Route route = choose_route();
  if (!o.direct && route.kind == Route::Kind::kService) {
    ControlClient client;
    if (!client.open(control_socket_path())) {
      g_wake_only = 1;
      return events_from_service(client, o);
    }
  }
  if (!o.follow) {
    return fail(
        {kExitNoDevice, "the event history is kept by norbeckd, and its control socket " +
                            control_socket_path() +
                            " does not answer; use --follow to watch the events on the port"});
  }
  g_wake_only = 1;
  return events_from_library(o);
}

// ---- config -------------------------------------------------------------------

int cmd_config_dump() {
  Connection conn;
  if (auto f = conn.open()) return fail(*f);
  json out = json::object();
  for (const Setting& s : settings()) {
    if (!s.in_config) continue;
    const v::Item item = read(s);
    if (!item.ok()) return fail(result_failure(std::string("reading ") + s.cli_name, item.rc));
    out[s.json_key] = setting_json(s, raw_of(item));
  }
  print_line(out.dump(2));
  return kExitOk;
}

struct Change {
  const Setting* setting;
  const Field* field;
  Raw from;
  Raw to;
};

bool field_differs(const Field& f, const Raw& a, const Raw& b) {
  const int n = f.kind == FieldKind::kHms ? 3 : 1;
  for (int i = 0; i < n; ++i) {
    const auto idx = static_cast<std::size_t>(f.raw) + static_cast<std::size_t>(i);
    if (a[idx] != b[idx]) return true;
  }
  return false;
}

// What `config apply` reads: `config dump` prints a few hundred bytes nested
// two levels deep, so these bounds leave room for any hand-written file and
// keep a runaway input (/dev/zero, a generated file) from filling the memory
// or the stack.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;  // 1 MiB
constexpr int kMaxSettingsDepth = 32;

// The whole file, or standard input for "-", up to kMaxSettingsBytes.
std::optional<Failure> read_settings_text(const std::string& file, std::string* text) {
  const bool standard_input = file == "-";
  const std::string name = standard_input ? std::string("standard input") : file;
  const int fd = standard_input ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Failure{errno == EACCES ? kExitPermission : kExitUsage,
                   "cannot read " + file + ": " + std::generic_category().message(errno)};
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!standard_input) ::close(fd);
    return Failure{kExitUsage, name +
                                   " is a directory; give a settings file (JSON, as "
                                   "'norbeckctl config dump' prints it)"};
  }
  std::optional<Failure> failure;
  char buf[65536];
  while (!failure) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = Failure{kExitUsage,
                        "cannot read " + name + ": " + std::generic_category().message(errno)};
      break;
    }
    if (n == 0) break;
    text->append(buf, static_cast<std::size_t>(n));
    if (text->size() > kMaxSettingsBytes) {
      failure =
          Failure{kExitUsage, name + " is larger than 1 MiB (" + std::to_string(kMaxSettingsBytes) +
                                  " bytes), the most a settings file may hold"};
    }
  }
  if (!standard_input) ::close(fd);
  return failure;
}

std::optional<Failure> read_settings_file(const std::string& file, json* out) {
  std::string text;
  if (auto f = read_settings_text(file, &text)) return f;
  const std::string name = file == "-" ? std::string("standard input") : file;
  // The parser keeps its own stack, but a value nested without bound would
  // still make each recursive walk of it (dump, comparison) overflow ours:
  // deeper values are discarded while parsing and the file refused.
  bool too_deep = false;
  const json::parser_callback_t depth_check = [&too_deep](int depth, json::parse_event_t event,
                                                          json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxSettingsDepth) {
      too_deep = true;
      return false;
    }
    return !too_deep;
  };
  try {
    *out = json::parse(text, depth_check);
  } catch (const json::parse_error& e) {
    return Failure{kExitUsage, name + " is not valid JSON: " + e.what()};
  } catch (const json::out_of_range& e) {
    // A number beyond a double's range (1e400).
    std::string why = e.what();
    if (const auto end = why.find("] ");
        why.rfind("[json.exception.", 0) == 0 && end != std::string::npos) {
      why.erase(0, end + 2);
    }
    return Failure{kExitUsage, name + ": a number is out of range (" + why + ")"};
  }
  if (too_deep) {
    return Failure{kExitUsage, name + ": values nested deeper than " +
                                   std::to_string(kMaxSettingsDepth) +
                                   " levels (a settings file nests two)"};
  }
  if (!out->is_object()) return Failure{kExitUsage, name + ": expected a JSON object of settings"};
  return std::nullopt;
}

int cmd_config_apply(const std::string& file, bool dry_run, bool save) {
  json doc;
  if (auto f = read_settings_file(file, &doc)) return fail(*f);
  std::vector<Update> updates;
  for (const auto& [key, value] : doc.items()) {
    const Setting* s = find_setting(key);
    if (s == nullptr || !s->in_config || key != s->json_key) {
      std::string names;
      for (const Setting& each : settings()) {
        if (each.in_config) names += std::string(names.empty() ? "" : ", ") + each.json_key;
      }
      std::string message = file == "-" ? std::string("standard input") : file;
      message += ": unknown setting '" + v::excerpt(key) + "'; settings: ";
      message += names;
      return fail({kExitUsage, message});
    }
    Update u;
    if (auto f = parse_json_value(*s, value, &u)) return fail({kExitUsage, *f});
    updates.push_back(u);
  }
  Connection conn;
  if (auto f = conn.open()) return fail(*f);
  std::vector<Change> changes;
  std::vector<std::pair<const Setting*, Raw>> writes;
  for (const Update& u : updates) {
    const Setting& s = *u.setting;
    bool given = false;
    for (const auto& r : u.raw) given = given || r.has_value();
    if (!given) continue;
    const v::Item item = read(s);
    if (!item.ok()) return fail(result_failure(std::string("reading ") + s.cli_name, item.rc));
    const Raw current = raw_of(item);
    Raw merged{};
    if (auto f = merge(u, current, &merged)) return fail({kExitUsage, *f});
    bool changed = false;
    for (const Field& f : s.fields) {
      if (field_differs(f, current, merged)) {
        changes.push_back({&s, &f, current, merged});
        changed = true;
      }
    }
    if (changed) writes.emplace_back(&s, merged);
  }
  std::vector<std::string> written;
  std::optional<Failure> failure;
  if (!dry_run) {
    for (const auto& [s, raw] : writes) {
      const std::int32_t rc = s->write(raw);
      if (rc != NORBECK_SUCCESS) {
        failure = result_failure(std::string("set ") + s->cli_name, rc);
        break;
      }
      written.emplace_back(s->json_key);
    }
  }
  bool saved = false;
  if (!dry_run && !failure && save && !written.empty()) {
    const std::int32_t rc = SetFlashUpdate();
    if (rc != NORBECK_SUCCESS) {
      failure = result_failure("save", rc);
    } else {
      saved = true;
    }
  }
  if (g_opt.json) {
    json list = json::array();
    for (const Change& c : changes) {
      list.push_back({{"item", c.setting->json_key},
                      {"field", c.field->json_key[0] != '\0' ? json(c.field->json_key)
                                : c.setting->shape == Setting::Shape::kArray
                                    ? json(std::stoi(c.field->cli_key))
                                    : json(nullptr)},
                      {"from", field_json(*c.field, c.from)},
                      {"to", field_json(*c.field, c.to)}});
    }
    json out{{"ok", !failure},
             {"dry_run", dry_run},
             {"changes", list},
             {"written", written},
             {"saved", saved}};
    if (failure) out["error"] = error_json(*failure);
    print_json(out);
  } else {
    for (const Change& c : changes) {
      std::string name = c.setting->cli_name;
      if (c.field->cli_key[0] != '\0') name += std::string(" ") + c.field->cli_key;
      print_line(name + ": " + field_text(*c.field, c.from) + " -> " + field_text(*c.field, c.to));
    }
    if (changes.empty()) print_line("no changes");
    if (failure) {
      std::fprintf(stderr, "norbeckctl: %s\n", failure->message.c_str());
    } else if (dry_run) {
      if (!changes.empty()) note("dry run: nothing written");
    } else if (!written.empty()) {
      note(std::to_string(written.size()) + " setting(s) written" +
           (saved ? " and saved to flash" : "; 'norbeckctl save' stores them in flash"));
    }
  }
  return failure ? failure->exit_code : kExitOk;
}

// ---- check --------------------------------------------------------------------

int cmd_check() {
  const Route route = choose_route();
  const PathFacts facts = path_facts(route.path);
  const std::vector<Holder> holders =
      facts.char_device ? holders_of(facts.rdev) : std::vector<Holder>{};
  const std::vector<Holder> lockers =
      facts.char_device ? lock_holders(route.path) : std::vector<Holder>{};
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
    const auto reply = control.request(json{{"cmd", "status"}}, kControlTimeoutMs, &failure);
    if (reply && reply->value("ok", false)) {
      control_state = *reply;
    } else {
      control_problem = reply ? failure_of_reply(*reply).message : failure.message;
    }
  }
  std::optional<Failure> failure;
  json mcu_version = nullptr;
  std::int32_t mcu_rc = 0;
  {
    Connection conn;
    failure = conn.open();
    if (!failure) {
      std::int32_t version = 0;
      mcu_rc = GetMCUVersion(&version);
      if (mcu_rc == NORBECK_SUCCESS) {
        mcu_version = version;
      } else {
        failure = result_failure("the MCU", mcu_rc);
      }
    }
  }
  if (g_opt.json) {
    json holder_list = json::array();
    for (const Holder& h : holders) holder_list.push_back({{"pid", h.pid}, {"command", h.command}});
    json locker_list = json::array();
    for (const Holder& h : lockers) locker_list.push_back({{"pid", h.pid}, {"command", h.command}});
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", facts.mode & 07777u);
    json out{{"ok", !failure},
             {"rule", rule_name(route.rule)},
             {"rule_text", describe_rule(route)},
             {"port", route.path},
             {"via", route.kind == Route::Kind::kService ? "service" : "serial"},
             {"path",
              {{"exists", facts.exists},
               {"char_device", facts.char_device},
               {"socket", facts.socket},
               {"owner", facts.exists ? json(facts.owner) : json(nullptr)},
               {"group", facts.exists ? json(facts.group) : json(nullptr)},
               {"mode", facts.exists ? json(mode) : json(nullptr)},
               {"access", facts.accessible}}},
             {"holders", holder_list},
             {"locked_by", locker_list},
             {"service",
              {{"socket", data_socket.empty() ? json(nullptr) : json(data_socket)},
               {"answers", service}}},
             {"control",
              {{"socket", control_socket_path()},
               {"answers", !control_state.is_null()},
               {"state", control_state.is_null() ? json(nullptr)
                                                 : control_state.value("state", json(nullptr))},
               {"problem", control_problem.empty() ? json(nullptr) : json(control_problem)}}},
             {"mcu", {{"answers", !mcu_version.is_null()}, {"mcu_version", mcu_version}}}};
    if (failure) out["error"] = error_json(*failure);
    print_json(out);
    return failure ? failure->exit_code : kExitOk;
  }
  const auto yes = [](bool b) { return std::string(b ? "yes" : "no"); };
  print_line(padded("rule") + describe_rule(route));
  print_line(padded("port") + route.path);
  print_line(padded("exists") + yes(facts.exists));
  if (facts.exists) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", facts.mode & 07777u);
    print_line(padded("type") + (facts.char_device ? "character device"
                                 : facts.socket    ? "socket"
                                                   : "other (not a device)"));
    print_line(padded("permissions") + "owner " + facts.owner + ", group " + facts.group +
               ", mode " + mode + "; this user " + (facts.accessible ? "may" : "may NOT") +
               " read and write it");
  }
  if (facts.char_device) {
    print_line(padded("locked by") +
               (lockers.empty() ? std::string("no other process") : describe_holders(lockers)));
    print_line(padded("open in") + (holders.empty() ? std::string("no other process seen in /proc")
                                                    : describe_holders(holders)));
  }
  print_line(padded("norbeckd") + (data_socket.empty() ? std::string("(not looked for)")
                                   : service           ? "answers on " + data_socket
                                                       : "does not answer on " + data_socket));
  print_line(padded("norbeckd control") +
             (control_state.is_null() ? control_problem
                                      : "answers on " + control_socket_path() + ", state " +
                                            control_state.value("state", std::string("?"))));
  print_line(padded("mcu") + (mcu_version.is_null() ? "does not answer"
                                                    : "answers, version " + mcu_version.dump()));
  if (failure) {
    std::fprintf(stderr, "norbeckctl: %s\n", failure->message.c_str());
    return failure->exit_code;
  }
  return kExitOk;
}

// ---- shutdown -----------------------------------------------------------------

// The error code of a reply {"ok": false, "error": {"code": ...}}.
std::string reply_error_code(const json& reply) {
  const auto e = reply.find("error");
  if (e == reply.end() || !e->is_object()) return {};
  const auto c = e->find("code");
  return c != e->end() && c->is_string() ? c->get<std::string>() : std::string();
}

// One request to norbeckd's control socket: the reply when it is "ok",
// else the failure and, when norbeckd refused, its error code.
std::optional<json> control_call(const json& request, Failure* failure,
                                 std::string* refusal = nullptr) {
  ControlClient client;
  if (auto f = client.open(control_socket_path())) {
    *failure = *f;
    return std::nullopt;
  }
  auto reply = client.request(request, kControlTimeoutMs, failure);
  if (!reply) return std::nullopt;
  if (!reply->value("ok", false)) {
    *failure = failure_of_reply(*reply);
    if (refusal != nullptr) *refusal = reply_error_code(*reply);
    return std::nullopt;
  }
  return reply;
}

// The reply as it came with --json, else one confirmation line (none with -q).
int print_reply(const json& reply, const std::string& confirmation) {
  if (g_opt.json) {
    print_json(reply);
  } else if (!g_opt.quiet) {
    print_line(confirmation);
  }
  return kExitOk;
}

int cmd_shutdown_status() {
  Failure failure;
  const auto reply = control_call(json{{"cmd", "status"}}, &failure);
  if (!reply) return fail(failure);
  if (g_opt.json) {
    print_json(*reply);
    return kExitOk;
  }
  for (const auto& [label, value] : shutdown_status_lines(*reply, unix_now())) {
    print_line(padded(label) + value);
  }
  return kExitOk;
}

int cmd_shutdown_cancel() {
  Failure failure;
  const auto reply = control_call(json{{"cmd", "shutdown-cancel"}}, &failure);
  if (!reply) return fail(failure);
  return print_reply(*reply, "cancelled: no shutdown is pending (state " +
                                 reply->value("state", std::string("idle")) + ")");
}

// The MCU's shutdown code of a name (input-voltage-low) or a number 0..255.
std::optional<long> shutdown_code(const std::string& text) {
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

std::string shutdown_code_names() {
  std::string names;
  for (int c = 0; c <= 255; ++c) {
    if (const char* name = v::shutdown_reason(c)) {
      names += (names.empty() ? "" : ", ") + std::string(name) + " (" + std::to_string(c) + ")";
    }
  }
  return names;
}

int cmd_shutdown_test(const std::string& code_text) {
  const auto code = shutdown_code(code_text);
  if (!code) {
    return fail({kExitUsage, "invalid shutdown reason '" + v::excerpt(code_text) +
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
      Failure ignored;
      const auto status = control_call(json{{"cmd", "status"}}, &ignored);
      if (status && status->value("state", std::string("idle")) != "idle") {
        failure.exit_code = kExitRefused;
      }
    }
    return fail(failure);
  }
  std::string text = "testing: state " + reply->value("state", std::string("?"));
  if (const auto d = reply->find("deadline"); d != reply->end() && d->is_string()) {
    text += ", the command would run at " + d->get<std::string>();
  }
  return print_reply(*reply, text + " (cancel with: norbeckctl shutdown cancel)");
}

int cmd_reload() {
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
    return fail(failure);
  }
  return print_reply(*reply, "reloaded: norbeckd read its configuration again");
}

// ---- command line -------------------------------------------------------------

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

int run(int argc, char** argv) {
  CLI::App app{"norbeckctl " + tool_version() +
               ": read and set the power-management MCU's values, through the device library "
               "(directly on the port, or through norbeckd when it runs)."};
  app.name("norbeckctl");
  app.footer(std::string("\n") + exit_code_table());
  app.set_version_flag("--version", "norbeckctl " + tool_version(), "print the version and exit");
  app.fallthrough(true);
  app.require_subcommand(1);
  app.add_option("--port", g_opt.port,
                 "the MCU's port (a serial device or norbeckd's socket); sets NORBECK_PORT");
  app.add_flag("--json", g_opt.json, "print one JSON document (events: one per line)");
  app.add_flag("-q,--quiet", g_opt.quiet, "print no notes or confirmations");

  std::string name;
  std::vector<std::string> values;

  auto* status = app.add_subcommand(
      "status", "print the state, the last event, the source and every value the MCU reports");

  auto* get = app.add_subcommand("get", "print one value, bare, in base units (mV, seconds)");
  get->add_option("NAME", name, "the value's name (mcu-version, supply-voltage, ...)")->required();
  get->footer("Values: " + item_names());

  auto* set = app.add_subcommand("set", "change a setting (in the MCU's RAM until 'save')");
  set->add_option("NAME", name, "the setting")->required();
  set->add_option("VALUE", values, "the value, or KEY=VALUE pairs")->required();
  set->footer(
      "Settings and values:\n"
      "  os-control none|auto-reboot\n"
      "  battery-protection 0|1|2|3\n"
      "  delay [off=DUR] [off-enabled=on|off] [on=DUR] [on-enabled=on|off]\n"
      "        off: " +
      v::allowed_power_off_delays() +
      "\n"
      "        on:  " +
      v::allowed_power_on_delays() +
      "\n"
      "  wake-alarm HH:MM:SS\n"
      "  rtc-wake on|off       wifi on|off       lan-wake on|off\n"
      "  wwan [power=on|off] [wake=on|off]\n"
      "  sim 1|2\n"
      "  do [1=on|off] [2=on|off] [3=on|off]   (the other outputs keep their state)\n"
      "  boot-mode no-power|bios|os\n"
      "Switches take on/off, yes/no, true/false or 1/0.");

  auto* rtc = app.add_subcommand("rtc", "set the MCU's clock");
  rtc->require_subcommand(1);
  bool utc = false;
  auto* rtc_sync = rtc->add_subcommand("sync", "set the MCU's clock to the system's time");
  rtc_sync->add_flag("--utc", utc, "use UTC instead of local time");
  auto* rtc_set = rtc->add_subcommand("set", "set the MCU's clock to HH:MM:SS");
  rtc_set->add_option("TIME", name, "HH:MM:SS")->required();

  auto* save_cmd = app.add_subcommand("save", "store the MCU's settings in its flash");
  auto* version = app.add_subcommand(
      "version", "print the versions of norbeckctl, the library, the BIOS and the MCU");

  EventOptions ev;
  auto* events = app.add_subcommand(
      "events", "print events as JSON Lines: norbeckd's history, or with --follow as they come");
  events->add_flag("-f,--follow", ev.follow, "keep printing new events until interrupted");
  events->add_option("--since", ev.since, "norbeckd's history after this sequence number")
      ->check(CLI::Validator(
          [](const std::string& text) {
            std::uint64_t n = 0;
            const char* end = text.data() + text.size();
            const auto parsed = std::from_chars(text.data(), end, n);
            return !text.empty() && parsed.ec == std::errc() && parsed.ptr == end
                       ? std::string()
                       : "'" + v::excerpt(text) + "' is not a sequence number (0 to 2^64-1)";
          },
          "N"));
  events->add_option("--count", ev.count, "stop after this many events")
      ->check(CLI::PositiveNumber);
  events->add_option("--timeout", ev.timeout, "stop after this many seconds")
      ->check(CLI::PositiveNumber);
  events->add_flag("--direct", ev.direct,
                   "take events from the library's callbacks even when norbeckd runs");

  auto* config = app.add_subcommand("config", "the settings as a JSON file");
  config->require_subcommand(1);
  auto* dump = config->add_subcommand("dump", "print the settings as JSON");
  bool dry_run = false;
  bool save = false;
  auto* apply = config->add_subcommand(
      "apply",
      "write the settings of FILE that differ from the MCU's ('-': standard input; at most "
      "1 MiB, nested at most 32 levels)");
  apply->add_option("FILE", name, "the settings file")->required();
  apply->add_flag("-n,--dry-run", dry_run, "show the differences, write nothing");
  apply->add_flag("--save", save, "store the settings in flash once after writing");

  auto* check = app.add_subcommand("check",
                                   "which rule chose the port, whether it exists, permissions, "
                                   "who holds it, whether norbeckd and the MCU answer");

  auto* shutdown = app.add_subcommand("shutdown", "norbeckd's shutdown handling (control socket)");
  shutdown->require_subcommand(1);
  auto* shutdown_status = shutdown->add_subcommand("status", "print norbeckd's state");
  auto* shutdown_cancel = shutdown->add_subcommand("cancel", "cancel a pending shutdown");
  auto* test = shutdown->add_subcommand(
      "test", "run the shutdown path for REASON as a dry run (the command is not executed)");
  test->add_option("REASON", name,
                   "the shutdown reason: a name (" + shutdown_code_names() + ") or a code 0..255")
      ->required();

  auto* reload = app.add_subcommand(
      "reload", "make norbeckd read its configuration again (root or its admin group)");

  // Options are known before the verb runs: --port and --json are taken in
  // a first pass so that errors of the parse itself follow --json too.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--json") == 0) g_opt.json = true;
  }
  install_signal_handlers(g_opt.json);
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
    return fail({kExitUsage, usage_problem(app, argc, argv, e.what())});
  }
  // Before any thread runs: the library reads the variable at Connect().
  if (!g_opt.port.empty())
    ::setenv("NORBECK_PORT", g_opt.port.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  if (*status) return cmd_status();
  if (*get) return cmd_get(name);
  if (*set) return cmd_set(name, values);
  if (*rtc_sync) return cmd_rtc_sync(utc);
  if (*rtc_set) return cmd_rtc_set(name);
  if (*save_cmd) return cmd_save();
  if (*version) return cmd_version();
  if (*events) return cmd_events(ev);
  if (*dump) return cmd_config_dump();
  if (*apply) return cmd_config_apply(name, dry_run, save);
  if (*check) return cmd_check();
  if (*shutdown_status) return cmd_shutdown_status();
  if (*shutdown_cancel) return cmd_shutdown_cancel();
  if (*test) return cmd_shutdown_test(name);
  if (*reload) return cmd_reload();
  return fail({kExitInternal, "no verb ran"});
}

}  // namespace
}  // namespace norbeck::cli

int main(int argc, char** argv) {
  try {
    return norbeck::cli::run(argc, argv);
  } catch (const std::exception& e) {
    return norbeck::cli::fail({norbeck::cli::kExitInternal, e.what()});
  }
}
