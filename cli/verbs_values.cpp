// The verbs of the MCU's values: status, get, set, rtc sync, rtc set, save
// and version.
#include <Norbeck.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "civil_time.h"
#include "control_client.h"
#include "status_screen.h"
#include "read_values.h"
#include "verbs.h"

namespace norbeck::cli {
namespace {

namespace v = norbeck::values;
using nlohmann::json;

// ---- status -----------------------------------------------------------------

std::string setting_text(const Setting& s, const Raw& raw) {
  // A kValue setting prints its one field bare. Any other shape prints every field as
  // cli_key=value, separated by spaces. For example, two fields off and on give "off=X on=Y".
  if (s.shape == Setting::Shape::kValue) return field_text(s.fields[0], raw);
  std::string text;
  for (const Field& f : s.fields) {
    if (!text.empty()) text += ' ';
    text += std::string(f.cli_key) + "=" + field_text(f, raw);
  }
  return text;
}

// The text of an item on the status screen: its value with the unit, the
// thresholds of the battery protection, the delays as `set` takes them.
std::string status_text(const v::ItemInfo& info, const v::Item& item) {
  // A failed item shows its result message and numeric code in place of a value.
  if (!item.ok()) {
    return "error: " + v::result_message(item.rc) + " (" + std::to_string(item.rc) + ")";
  }
  const std::string key = info.json_key;
  // The delay item is spelt through its setting's fields, built from the item's raw bytes, rather
  // than through item_text.
  if (key == "delay") return setting_text(*find_setting("delay"), raw_of(item));
  std::string text = v::item_text(info, item);
  if (key == "supply_voltage_mv") return text + " mV";
  if (key == "battery_protection") {
    // When battery_protection gives nothing for the raw level, the text stays the bare value with
    // no thresholds.
    if (const auto t = v::battery_protection(item.raw[0])) {
      // The fixed text plus four integers fits in 128 bytes; snprintf would cut anything longer
      // rather than overrun.
      char buf[128];
      std::snprintf(buf, sizeof buf, " (12 V: on %d mV, off %d mV; 24 V: on %d mV, off %d mV)",
                    t->startup_12v_mv, t->shutdown_12v_mv, t->startup_24v_mv, t->shutdown_24v_mv);
      text += buf;
    }
  }
  return text;
}

// norbeckd's status reply over its control socket; nullopt with *problem
// set when the socket gives none.
std::optional<json> service_status(std::string* problem) {
  ControlClient client;
  // A socket that cannot be opened ends the call before anything is sent, with the open failure's
  // message as the problem.
  if (auto f = client.open(control_socket_path())) {
    *problem = f->message;
    return std::nullopt;
  }
  Failure failure;
  // A transport failure or time-out gives no reply and fills `failure`.
  auto reply = client.request(json{{"cmd", "status"}}, kControlTimeoutMs, &failure);
  if (!reply) {
    *problem = failure.message;
    return std::nullopt;
  }
  // A reply that arrived but whose "ok" is false, or absent (value() defaults it to false),
  // becomes a failure built from the reply itself.
  if (!reply->value("ok", false)) {
    *problem = failure_of_reply(*reply).message;
    return std::nullopt;
  }
  return reply;
}

// What `status` shows above the values: the state in one word, the last
// event, where the values come from.
// (The NOLINT: clang-tidy reports an escape from the implicit members of a
// struct holding nlohmann::json that cannot happen, as in mqtt/commands.h.)
struct Summary {                     // NOLINT(bugprone-exception-escape)
  std::optional<ScreenState> state;  // nullopt: not known
  // Stays null unless norbeckd's status carries "last_event" as an object.
  json last_event = nullptr;
  std::string last_event_text;
  // source_text is the text form of the route; source is its JSON form, with the same keys on
  // every route.
  std::string source_text;
  json source = nullptr;

  // Each line pairs a JSON key and value with a text label and text. shutdown_in_s exists only in
  // JSON and is null unless the state carries seconds_left.
  void print(Printer& p) const {
    p.line("state", "state", state ? json(state->word) : json(nullptr),
           state ? state->text() : std::string("unknown"));
    p.json_only("shutdown_in_s",
                state && state->seconds_left ? json(*state->seconds_left) : json(nullptr));
    p.line("last_event", "last event", last_event, last_event_text);
    p.line("source", "source", source, source_text);
  }
};

// Without a status, both the text and the JSON report the control socket problem, and every timing
// field is null. With a status, the state is worked out from it at the current Unix time.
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
  // Sets the key, null here, so the JSON has "problem" on this path too, as on the path that fills
  // it.
  s.source["problem"] = nullptr;
  return s;
}

// On a direct route the state is only "online" or "mcu-silent", with no countdown. The source JSON
// keeps the service summary's keys, all null but "via".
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
// the failure when the MCU does not answer at all: the text ends with it,
// the JSON still holds the versions.
int print_status(const Context& ctx, const Connection& conn, const Summary& summary,
                 const v::Status& status, std::size_t asked, const std::optional<Failure>& silent) {
  json all = v::to_json(status);
  json not_read = json::array();
  json errors = json::array();
  // Items from index `asked` on were never queried. For example, with 10 items and asked = 4,
  // items 4 to 9 are listed here.
  for (std::size_t i = asked; i < v::items().size(); ++i)
    not_read.push_back(v::items()[i].json_key);
  // to_json's error for an item never asked is dropped, so each unasked item appears only under
  // not_read.
  for (const json& e : all["errors"]) {
    if (std::find(not_read.begin(), not_read.end(), e["item"]) == not_read.end())
      errors.push_back(e);
  }
  int code = kExitOk;
  // The exit code comes from the first asked item that failed; later failures do not change it.
  for (std::size_t i = 0; i < asked; ++i) {
    const v::Item& item = status.*v::items()[i].member;
    if (!item.ok()) {
      code = exit_code_of_result(item.rc);
      break;
    }
  }
  // ok needs all three: no read errors, no skipped items and an MCU that answered.
  const bool ok = errors.empty() && not_read.empty() && !silent;
  Printer p(ctx.form());
  summary.print(p);
  conn.print_route(p);
  p.json_only("errors", errors);
  p.json_only("not_read", not_read);
  // With a silent MCU, JSON still carries the version values. The text gets no value lines, and
  // the failure's exit code replaces `code`.
  if (silent) {
    p.json_only("values", all["values"]);
    p.end(ok, silent);
    return silent->exit_code;
  }
  p.open_object("values");
  for (std::size_t i = 0; i < v::items().size(); ++i) {
    const v::ItemInfo& info = v::items()[i];
    // The pointer to member in the item's info selects that item's field of the Status.
    const v::Item& item = status.*info.member;
    p.line(info.json_key, info.cli_name, v::item_json(info, item),
           i < asked ? status_text(info, item) : "not read (the MCU stopped answering)");
  }
  // The library and BIOS versions print after the MCU items whatever `asked` is, since they are
  // not read from the MCU.
  p.line("library_version", "library-version", status.library_version);
  p.line("bios_version", "bios-version",
         status.bios_version ? json(*status.bios_version) : json(nullptr),
         status.bios_version.value_or("(unavailable)"));
  p.close();
  p.end(ok);
  // JSON output already holds not_read and errors, so the text notes are skipped.
  if (ctx.json) return code;
  if (!not_read.empty()) {
    // asked - 1 indexes the last item asked, the one named as having gone silent.
    ctx.note("the MCU did not answer for " + std::string(v::items()[asked - 1].cli_name) +
             "; the values after it were not asked");
  }
  if (code != kExitOk) ctx.note("some values could not be read (see the lines marked error)");
  return code;
}

int run_status(const Context& ctx) {
  const Route route = choose_route();
  std::optional<json> service;
  std::string problem;
  // Only the service route asks norbeckd. On a direct route, service stays nullopt and problem
  // stays empty.
  if (route.kind == Route::Kind::kService) service = service_status(&problem);
  Connection conn;
  if (service && mcu_silent(*service)) {
    // norbeckd knows the MCU does not answer: asking it each value would
    // only wait for the time-outs.
    conn.set_route(route);
    // The route is only recorded for print_route; no port is opened. With asked = 0, every item is
    // marked not read and the failure ends the output.
    return print_status(
        ctx, conn, service_summary(route, service, problem), v::read_versions(), 0,
        Failure{kExitNoAnswer, "the MCU does not answer: " + silent_detail(*service) +
                                   "; check that it is powered and its line "
                                   "connected (norbeckctl shutdown status)"});
  }
  // A connection that fails to open ends the command before any output.
  if (auto f = conn.open(route)) return ctx.fail(*f);
  v::Status status = v::read_versions();
  const std::size_t asked = v::read_items_until_silent(&status);
  // The MCU counts as answering when more than one item was asked, or when the first item's result
  // is not a no-answer code. For example, asked = 1 with a no-answer result on mcu_version means
  // silent; asked = 1 with some other error means it answered.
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
  // On the service route the summary comes from norbeckd even when its socket failed; it then
  // reports that problem.
  Summary summary = route.kind == Route::Kind::kService ? service_summary(route, service, problem)
                                                        : direct_summary(route, answered);
  // norbeckd may still say "online", or nothing, while the MCU gave this command no answer. Only
  // those two cases become mcu-silent; any other state word is kept.
  if (!answered && (!summary.state || summary.state->word == "online")) {
    summary.state = ScreenState{"mcu-silent", std::nullopt};
  }
  return print_status(ctx, conn, summary, status, asked, silent);
}

// ---- get --------------------------------------------------------------------

std::string item_names() {
  std::string names;
  for (const v::ItemInfo& info : v::items()) names += std::string(info.cli_name) + ", ";
  // These two names come last because run_get answers them itself, not through find_item.
  return names + "library-version, bios-version";
}

// One value: bare in text, {"item": key, "value": value} in JSON.
int print_value(const Context& ctx, const char* key, const json& value, const std::string& text) {
  Printer p(ctx.form());
  p.json_only("item", key);
  p.any("value", value, text);
  p.end_line();
  p.end(true);
  return kExitOk;
}

// The library and BIOS versions are answered without opening the MCU connection. Both dashed and
// underscored spellings are taken.
int run_get(const Context& ctx, const std::string& name) {
  if (name == "library-version" || name == "library_version") {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    Get_DLL_Version(&major, &minor);
    const std::string text = std::to_string(major) + "." + std::to_string(minor);
    return print_value(ctx, "library_version", text, text);
  }
  if (name == "bios-version" || name == "bios_version") {
    // The zeroed buffer keeps the text terminated. Get_BIOS_Version reports success as 1; anything
    // else is a failure here.
    char bios[1000] = {};
    if (Get_BIOS_Version(bios, static_cast<std::int32_t>(sizeof bios)) != 1) {
      return ctx.fail({kExitNoDevice,
                       "the BIOS version cannot be read (neither /sys/firmware/dmi/tables/DMI "
                       "nor /sys/class/dmi/id/bios_version)"});
    }
    return print_value(ctx, "bios_version", std::string(bios), bios);
  }
  // Every other name must be an MCU item. The port is opened only after the name is known.
  const v::ItemInfo* info = v::find_item(name);
  if (info == nullptr) {
    return ctx.fail({kExitUsage, "unknown value '" + name + "'; values: " + item_names()});
  }
  Connection conn;
  if (auto f = conn.open()) return ctx.fail(*f);
  const v::Item item = v::read(*info);
  if (!item.ok()) return ctx.fail(result_failure(std::string("get ") + info->cli_name, item.rc));
  return print_value(ctx, info->json_key, v::item_json(*info, item), v::item_text(*info, item));
}

Run get_options(CLI::App& verb) {
  // The shared pointer outlives this function: CLI11 writes the parsed name into it, and the
  // returned closure reads it when the verb runs.
  auto name = std::make_shared<std::string>();
  verb.add_option("NAME", *name, "the value's name (mcu-version, supply-voltage, ...)")->required();
  verb.footer("Values: " + item_names());
  return [name](const Context& ctx) { return run_get(ctx, *name); };
}

// ---- set --------------------------------------------------------------------

void remind_ram(const Context& ctx) {
  ctx.note("the change is in the MCU's RAM only; 'norbeckctl save' stores the settings in flash");
}

int run_set(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  const Setting* setting = find_setting(name);
  if (setting == nullptr) {
    // A name that is a readable item but not a setting gets a read-only message rather than
    // "unknown".
    if (const v::ItemInfo* info = v::find_item(name)) {
      return ctx.fail({kExitUsage, std::string(info->cli_name) +
                                       " is read-only; settings: " + setting_names()});
    }
    return ctx.fail({kExitUsage, "unknown setting '" + name + "'; settings: " + setting_names()});
  }
  Update update;
  // Arguments are checked before the port is opened, so a usage error never touches the MCU.
  if (auto f = parse_set_arguments(*setting, args, &update)) return ctx.fail({kExitUsage, *f});
  Connection conn;
  if (auto f = conn.open()) return ctx.fail(*f);
  const Change change = mcu_settings::change(update);
  // Results are checked in order: a failed read of the current values, then a refusal of the
  // update, then the write's own result.
  if (change.before && !change.before->ok()) {
    return ctx.fail(result_failure(std::string("reading ") + setting->cli_name, change.before->rc));
  }
  if (change.refused) return ctx.fail({kExitUsage, *change.refused});
  const Raw& merged = change.written;
  // An absent write result counts as success.
  const std::int32_t rc = change.rc.value_or(NORBECK_SUCCESS);
  if (rc != NORBECK_SUCCESS) {
    Failure f = result_failure(std::string("set ") + setting->cli_name, rc);
    // After a time-out the write may already have reached the MCU, so the message leaves both
    // outcomes open.
    if (rc == NORBECK_ERR_TIMEOUT) {
      f.message += "; the setting may or may not have taken effect";
    }
    return ctx.fail(f);
  }
  Printer p(ctx.confirmation_form());
  p.json_only("item", setting->json_key);
  // The confirmation shows the value as written (change.written), not the arguments as typed.
  p.any("value", setting_json(*setting, merged),
        std::string(setting->cli_name) + ": " + setting_text(*setting, merged));
  p.end_line();
  // Always false here: the change is only in RAM until `save`.
  p.json_only("saved", false);
  p.end(true);
  remind_ram(ctx);
  return kExitOk;
}

Run set_options(CLI::App& verb) {
  auto name = std::make_shared<std::string>();
  auto values = std::make_shared<std::vector<std::string>>();
  verb.add_option("NAME", *name, "the setting")->required();
  // VALUE takes every remaining word, so KEY=VALUE pairs arrive as separate strings.
  verb.add_option("VALUE", *values, "the value, or KEY=VALUE pairs")->required();
  verb.footer(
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
  return [name, values](const Context& ctx) { return run_set(ctx, *name, *values); };
}

// ---- rtc, save ----------------------------------------------------------------

int set_rtc(const Context& ctx, const std::array<int, 3>& t) {
  Connection conn;
  if (auto f = conn.open()) return ctx.fail(*f);
  const std::int32_t rc = SetRTCTimer(t[0], t[1], t[2]);
  if (rc != NORBECK_SUCCESS) return ctx.fail(result_failure("setting the RTC", rc));
  const std::string text = v::format_hms(t[0], t[1], t[2]);
  Printer p(ctx.confirmation_form());
  p.any("rtc", text, "rtc: " + text);
  p.end_line();
  p.end(true);
  return kExitOk;
}

int run_rtc_sync(const Context& ctx, bool utc) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  long offset = 0;
  // local_time also yields the UTC offset, which this command does not use.
  if (!(utc ? norbeck::model::utc_time(now, &tm) : norbeck::model::local_time(now, &tm, &offset))) {
    return ctx.fail({kExitInternal, "cannot read the system clock"});
  }
  // tm_sec can be 60 in a leap second, outside the 00–59 the clock takes, so 23:59:60 is sent as
  // 23:59:59.
  return set_rtc(ctx, {tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec});
}

Run rtc_sync_options(CLI::App& verb) {
  auto utc = std::make_shared<bool>(false);
  verb.add_flag("--utc", *utc, "use UTC instead of local time");
  return [utc](const Context& ctx) { return run_rtc_sync(ctx, *utc); };
}

int run_rtc_set(const Context& ctx, const std::string& text) {
  const auto t = v::parse_hms(text);
  // parse_hms gives nothing for text outside HH:MM:SS in 00:00:00 to 23:59:59, and the port is
  // never opened.
  if (!t) {
    return ctx.fail(
        {kExitUsage, "invalid time '" + text + "'; give HH:MM:SS (00:00:00 to 23:59:59)"});
  }
  return set_rtc(ctx, *t);
}

Run rtc_set_options(CLI::App& verb) {
  auto time = std::make_shared<std::string>();
  verb.add_option("TIME", *time, "HH:MM:SS")->required();
  return [time](const Context& ctx) { return run_rtc_set(ctx, *time); };
}

int run_save(const Context& ctx) {
  Connection conn;
  if (auto f = conn.open()) return ctx.fail(*f);
  // SetFlashUpdate stores whatever settings the MCU holds in RAM, including changes made by
  // earlier `set` runs.
  const std::int32_t rc = SetFlashUpdate();
  if (rc != NORBECK_SUCCESS) return ctx.fail(result_failure("save", rc));
  Printer p(ctx.confirmation_form());
  p.any("saved", true, "saved: the MCU's settings are in flash");
  p.end_line();
  p.end(true);
  return kExitOk;
}

// ---- version ------------------------------------------------------------------

int run_version(const Context& ctx) {
  // Unlike `get`, an unreadable BIOS or MCU version does not stop the output; each shows as
  // unavailable. Only the MCU failure sets the exit code.
  std::int32_t major = 0;
  std::int32_t minor = 0;
  Get_DLL_Version(&major, &minor);
  const std::string library = std::to_string(major) + "." + std::to_string(minor);
  char bios[1000] = {};
  const bool bios_ok = Get_BIOS_Version(bios, static_cast<std::int32_t>(sizeof bios)) == 1;
  json mcu = nullptr;
  const std::optional<Failure> failure = read_mcu_version("the MCU version", &mcu);
  Printer p(ctx.form());
  p.line("norbeckctl", "norbeckctl", tool_version());
  p.line("library_version", "library-version", library);
  p.line("bios_version", "bios-version", bios_ok ? json(std::string(bios)) : json(nullptr),
         bios_ok ? std::string(bios) : "(unavailable)");
  // The MCU version's text is its JSON dump.
  p.line("mcu_version", "mcu-version", mcu, mcu.is_null() ? "(unavailable)" : mcu.dump());
  p.end(!failure, failure);
  return failure ? failure->exit_code : kExitOk;
}

}  // namespace

const std::vector<Verb>& value_verbs() {
  // The table is built once, on the first call. The "rtc" row has no options function; the
  // two-word "rtc sync" and "rtc set" rows carry the actions.
  static const std::vector<Verb> rows = {
      {"status", "print the state, the last event, the source and every value the MCU reports",
       no_options<run_status>},
      {"get", "print one value, bare, in base units (mV, seconds)", get_options},
      {"set", "change a setting (in the MCU's RAM until 'save')", set_options},
      {"rtc", "set the MCU's clock", nullptr},
      {"rtc sync", "set the MCU's clock to the system's time", rtc_sync_options},
      {"rtc set", "set the MCU's clock to HH:MM:SS", rtc_set_options},
      {"save", "store the MCU's settings in its flash", no_options<run_save>},
      {"version", "print the versions of norbeckctl, the library, the BIOS and the MCU",
       no_options<run_version>},
  };
  return rows;
}

}  // namespace norbeck::cli
