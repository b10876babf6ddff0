// The verbs of the settings as a JSON file: config dump, config apply.
#include <Norbeck.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "read_values.h"
#include "settings_file.h"
#include "verbs.h"

namespace norbeck::cli {
namespace {

namespace v = norbeck::values;
using nlohmann::json;

// Reads each setting whose in_config is set, in table order, and keys the output by json_key. The
// first failed read aborts before anything is printed, so the dump is whole or absent. It is
// printed with two-space indentation.
int run_config_dump(const Context& ctx) {
  Connection conn;
  if (auto f = conn.open()) return ctx.fail(*f);
  json out = json::object();
  for (const Setting& s : settings()) {
    if (!s.in_config) continue;
    const v::Item item = read(s);
    if (!item.ok()) return ctx.fail(result_failure(std::string("reading ") + s.cli_name, item.rc));
    out[s.json_key] = setting_json(s, raw_of(item));
  }
  print_line(out.dump(2));
  return kExitOk;
}

// One field of one setting that would change. `from` is the MCU's current raw value and `to` is
// the merged one. Both pointers point into the settings table.
struct Change {
  const Setting* setting;
  const Field* field;
  Raw from;
  Raw to;
};

// Compares the raw slots a field occupies. An hms field spans three consecutive slots from f.raw,
// so raw 4 compares slots 4, 5 and 6; any other kind compares one slot.
bool field_differs(const Field& f, const Raw& a, const Raw& b) {
  const int n = f.kind == FieldKind::kHms ? 3 : 1;
  for (int i = 0; i < n; ++i) {
    const auto idx = static_cast<std::size_t>(f.raw) + static_cast<std::size_t>(i);
    if (a[idx] != b[idx]) return true;
  }
  return false;
}

std::optional<Failure> read_settings_file(const std::string& file, json* out) {
  std::string text;
  if (auto f = read_settings_text(file, &text)) return f;
  const std::string name = file == "-" ? std::string("standard input") : file;
  // The parser keeps its own stack, but a value nested without bound would
  // still make each recursive walk of it (dump, comparison) overflow ours:
  // deeper values are discarded while parsing and the file refused.
  bool too_deep = false;
  // At an object or array start at depth kMaxSettingsDepth or more, sets too_deep and discards the
  // value. After that it returns false for every event, so nothing more is kept. The flag is
  // checked once parsing returns.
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
    // Removes the exception's bracketed identifier prefix, up to and including "] ". It does so
    // only when the message starts with "[json.exception.", leaving the library's own description.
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
  // A top-level array, string, number or null is refused, since settings are looked up by key.
  if (!out->is_object()) return Failure{kExitUsage, name + ": expected a JSON object of settings"};
  return std::nullopt;
}

// Validates the whole file before connecting, so a usage error touches nothing on the MCU. It then
// reads, merges and compares each setting, and only then writes. A failed write stops the
// remaining writes and the save, but the planned changes and the settings already written are
// still printed.
int run_config_apply(const Context& ctx, const std::string& file, bool dry_run, bool save) {
  json doc;
  if (auto f = read_settings_file(file, &doc)) return ctx.fail(*f);
  std::vector<Update> updates;
  for (const auto& [key, value] : doc.items()) {
    const Setting* s = find_setting(key);
    // The key must match json_key exactly, even when find_setting resolves it to a setting. Keys
    // of settings outside the config are refused too. The message lists every valid key.
    if (s == nullptr || !s->in_config || key != s->json_key) {
      std::string names;
      for (const Setting& each : settings()) {
        if (each.in_config) names += std::string(names.empty() ? "" : ", ") + each.json_key;
      }
      std::string message = file == "-" ? std::string("standard input") : file;
      message += ": unknown setting '" + v::excerpt(key) + "'; settings: ";
      message += names;
      return ctx.fail({kExitUsage, message});
    }
    Update u;
    if (auto f = parse_json_value(*s, value, &u)) return ctx.fail({kExitUsage, *f});
    updates.push_back(u);
  }
  Connection conn;
  if (auto f = conn.open()) return ctx.fail(*f);
  std::vector<Change> changes;
  std::vector<std::pair<const Setting*, Raw>> writes;
  for (const Update& u : updates) {
    const Setting& s = *u.setting;
    bool given = false;
    // An update in which no field was given is skipped without reading the MCU.
    for (const auto& r : u.raw) given = given || r.has_value();
    if (!given) continue;
    const v::Item item = read(s);
    if (!item.ok()) return ctx.fail(result_failure(std::string("reading ") + s.cli_name, item.rc));
    const Raw current = raw_of(item);
    Raw merged{};
    // Fields given in the file replace those of the current value; a merge failure is a usage
    // error.
    if (auto f = merge(u, current, &merged)) return ctx.fail({kExitUsage, *f});
    bool changed = false;
    for (const Field& f : s.fields) {
      if (field_differs(f, current, merged)) {
        changes.push_back({&s, &f, current, merged});
        changed = true;
      }
    }
    // Only settings with at least one differing field are written, each once, as its whole merged
    // raw value.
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
  // Saves to flash only when something was written and no write failed; a dry run never saves.
  if (!dry_run && !failure && save && !written.empty()) {
    const std::int32_t rc = SetFlashUpdate();
    if (rc != NORBECK_SUCCESS) {
      failure = result_failure("save", rc);
    } else {
      saved = true;
    }
  }
  Printer p(ctx.form());
  p.open_array("changes");
  for (const Change& c : changes) {
    std::string name = c.setting->cli_name;
    // The text label is the setting's cli_name, followed by the field's cli_key when it has one.
    if (c.field->cli_key[0] != '\0') name += std::string(" ") + c.field->cli_key;
    p.open_object();
    p.json_only("item", c.setting->json_key);
    // The field in JSON is its json_key. Without one it is the index parsed from cli_key for
    // array-shaped settings, and null otherwise.
    p.json_only("field", c.field->json_key[0] != '\0' ? json(c.field->json_key)
                         : c.setting->shape == Setting::Shape::kArray
                             ? json(std::stoi(c.field->cli_key))
                             : json(nullptr));
    p.any("from", field_json(*c.field, c.from), name + ": " + field_text(*c.field, c.from));
    p.any("to", field_json(*c.field, c.to), " -> " + field_text(*c.field, c.to));
    p.end_line();
    p.close();
  }
  p.close();
  if (changes.empty()) {
    p.text_only("no changes");
    p.end_line();
  }
  p.json_only("dry_run", dry_run);
  p.json_only("written", written);
  p.json_only("saved", saved);
  // The report is printed even after a failure, so `written` shows which settings reached the MCU
  // before the write that failed.
  p.end(!failure, failure);
  if (!ctx.json && !failure) {
    if (dry_run) {
      if (!changes.empty()) ctx.note("dry run: nothing written");
    } else if (!written.empty()) {
      ctx.note(std::to_string(written.size()) + " setting(s) written" +
               (saved ? " and saved to flash" : "; 'norbeckctl save' stores them in flash"));
    }
  }
  return failure ? failure->exit_code : kExitOk;
}

// The option targets are shared pointers because CLI11 fills them during parsing, after this
// function returns, and the returned Run reads them later.
Run apply_options(CLI::App& verb) {
  auto file = std::make_shared<std::string>();
  auto dry_run = std::make_shared<bool>(false);
  auto save = std::make_shared<bool>(false);
  verb.add_option("FILE", *file, "the settings file")->required();
  verb.add_flag("-n,--dry-run", *dry_run, "show the differences, write nothing");
  verb.add_flag("--save", *save, "store the settings in flash once after writing");
  return [file, dry_run, save](const Context& ctx) {
    return run_config_apply(ctx, *file, *dry_run, *save);
  };
}

}  // namespace

const std::vector<Verb>& config_verbs() {
  static const std::vector<Verb> rows = {
      {"config", "the settings as a JSON file", nullptr},
      {"config dump", "print the settings as JSON", no_options<run_config_dump>},
      {"config apply",
       "write the settings of FILE that differ from the MCU's ('-': standard input; at most "
       "1 MiB, nested at most 32 levels)",
       apply_options},
  };
  return rows;
}

}  // namespace norbeck::cli
