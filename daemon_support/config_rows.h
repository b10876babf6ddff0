// Configuration keys as rows: each key of a daemon's file is one row with
// its section, its name, the function that checks and takes a value, the
// function that shows the value in force, and one line of documentation.
// The errors for an unknown key or section, their "known:" lists and the
// text --check-config prints all come from the rows, so a key added in one
// place is known everywhere.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace norbeck::daemon {

template <typename Config>
struct ConfigKey {
  const char* section;
  const char* key;
  // Checks `value` and sets it in `config`: an empty string when it is
  // good, else why not (the INI reader puts "file:line: [Section] Key: "
  // before it).
  std::string (*set)(Config& config, const std::string& value);
  // The value in force as the file would spell it; nullptr for a key that
  // is refused with a message of its own and never shown or listed (e.g. a
  // secret that belongs in a file of its own).
  std::string (*show)(const Config& config);
  // What the key is, in one line.
  const char* doc;
};

template <typename Config>
class ConfigTable {
 public:
  // The rows in the order of the file: sections in the order they first
  // appear, keys in their order.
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
      if (section != row.section || row.show == nullptr) continue;
      known += (known.empty() ? "" : ", ") + std::string(row.key);
    }
    return "unknown key (known: " + known + ")";
  }

  // The configuration in force as a file: "[Section]\nKey=value\n" for
  // each section, a blank line between sections.
  std::string describe(const Config& config) const {
    std::string out;
    const char* current = nullptr;
    for (const ConfigKey<Config>& row : rows_) {
      if (row.show == nullptr) continue;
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
