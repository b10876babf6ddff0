// Configuration keys as rows: each key of a daemon's file is one row with
// its section, its name, the function that checks and takes a value, the
// function that shows the value in force, the default as the file would
// spell it and one line of documentation.  The errors for an unknown key or
// section, their "known:" lists, the defaults and the text --check-config
// prints all come from the rows, so a key added in one place is known
// everywhere.
//
// Most rows are built by typed_key() from a member of the configuration and
// a typed parser (ValueType: yes/no, a path, an integer range, seconds, ...;
// the shared ones are in config_values.h), the way a table of keys names a
// parser and an offset for each key.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace norbeck::daemon {

template <typename Config>
struct ConfigKey {
  const char* section;
  const char* key;
  // Checks `value` and sets it in `config`: an empty string when it is
  // good, else why not (the INI reader puts "file:line: [Section] Key: "
  // before it).
  std::function<std::string(Config& config, const std::string& value)> set;
  // The value in force as the file would spell it; empty for a key that
  // is refused with a message of its own and never shown or listed (e.g. a
  // secret that belongs in a file of its own).
  std::function<std::string(const Config& config)> show;
  // The value before any file is read, as the file would spell it (it goes
  // through `set` like a value from a file); nullptr for a key without one
  // or whose default the program works out itself.
  const char* default_value;
  // What the key is, in one line.
  const char* doc;
};

// A typed parser: reads a value's text into a T (an empty string when the
// text is good, else why not) and shows a T as a file would spell it.
template <typename T>
struct ValueType {
  std::function<std::string(const std::string& text, T& out)> parse;
  std::function<std::string(const T& value)> show;
};

// The row of a key whose value `type` reads into `member`.  A refused value
// leaves the member as it was.
template <typename Config, typename T>
ConfigKey<Config> typed_key(const char* section, const char* key, T Config::*member,
                            ValueType<T> type, const char* default_value, const char* doc) {
  auto parse = std::move(type.parse);
  auto show = std::move(type.show);
  return ConfigKey<Config>{section,
                           key,
                           [member, parse](Config& c, const std::string& text) {
                             T value = c.*member;
                             std::string why = parse(text, value);
                             if (why.empty()) c.*member = std::move(value);
                             return why;
                           },
                           [member, show](const Config& c) { return show(c.*member); },
                           default_value,
                           doc};
}

// The same for element `index` of an array member.
template <typename Config, typename T, std::size_t N>
ConfigKey<Config> typed_key(const char* section, const char* key, T (Config::*array)[N],
                            std::size_t index, ValueType<T> type, const char* default_value,
                            const char* doc) {
  auto parse = std::move(type.parse);
  auto show = std::move(type.show);
  return ConfigKey<Config>{
      section,
      key,
      [array, index, parse](Config& c, const std::string& text) {
        T value = (c.*array)[index];
        std::string why = parse(text, value);
        if (why.empty()) (c.*array)[index] = std::move(value);
        return why;
      },
      [array, index, show](const Config& c) { return show((c.*array)[index]); },
      default_value,
      doc};
}

template <typename Config>
class ConfigTable {
 public:
  // The rows in the order of the file: sections in the order they first
  // appear, keys in their order.
  explicit ConfigTable(std::vector<ConfigKey<Config>> rows) : rows_(std::move(rows)) {}
  template <std::size_t N>
  explicit ConfigTable(const ConfigKey<Config> (&rows)[N]) : rows_(rows, rows + N) {}

  // Sets `section`/`key` in `config`: an empty string when taken, else
  // why not: the row's own reason, "unknown key (known: A, B)" or
  // "unknown section (known: [S], [T])".
  std::string set(Config& config, const std::string& section, const std::string& key,
                  const std::string& value) const {
    bool section_known = false;
    for (const ConfigKey<Config>& row : rows_) {
      if (section != row.section) continue;
      section_known = true;
      if (key == row.key) return row.set(config, value);
    }
    if (!section_known) {
      std::string known;
      for (const std::string& s : sections()) known += (known.empty() ? "[" : ", [") + s + "]";
      return "unknown section (known: " + known + ")";
    }
    std::string known;
    for (const ConfigKey<Config>& row : rows_) {
      if (section != row.section || !row.show) continue;
      known += (known.empty() ? "" : ", ") + std::string(row.key);
    }
    return "unknown key (known: " + known + ")";
  }

  // Sets every row's default in `config`; returns the defaults refused by
  // their own rows ("[Section] Key: why"; none in a sound table).
  std::vector<std::string> set_defaults(Config& config) const {
    std::vector<std::string> refused;
    for (const ConfigKey<Config>& row : rows_) {
      if (row.default_value == nullptr) continue;
      const std::string why = row.set(config, row.default_value);
      if (!why.empty())
        refused.push_back("[" + std::string(row.section) + "] " + row.key + ": " + why);
    }
    return refused;
  }

  // The configuration in force as a file: "[Section]\nKey=value\n" for
  // each section, a blank line between sections.
  std::string describe(const Config& config) const {
    std::string out;
    const char* current = nullptr;
    for (const ConfigKey<Config>& row : rows_) {
      if (!row.show) continue;
      if (current == nullptr || std::string(current) != row.section) {
        if (current != nullptr) out += "\n";
        out += "[" + std::string(row.section) + "]\n";
        current = row.section;
      }
      out += std::string(row.key) + "=" + row.show(config) + "\n";
    }
    return out;
  }

  // The sections in the order they first appear.
  std::vector<std::string> sections() const {
    std::vector<std::string> out;
    for (const ConfigKey<Config>& row : rows_) {
      bool seen = false;
      for (const std::string& s : out) seen = seen || s == row.section;
      if (!seen) out.emplace_back(row.section);
    }
    return out;
  }

  const std::vector<ConfigKey<Config>>& rows() const { return rows_; }

 private:
  std::vector<ConfigKey<Config>> rows_;
};

}  // namespace norbeck::daemon
