// The typed parsers both daemons' configuration rows share (config_rows.h):
// yes/no, paths, group names, integer ranges, seconds, one name of a few,
// a list of names.  A refusal quotes the value as written, e.g.
//   'ttyS4' is not an absolute path
//   '0' is not a number of seconds from 0.1 to 3600
// A parser sets its output only when it takes the value.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "config_rows.h"

namespace norbeck::daemon {

// yes/no and their synonyms (parse_yes_no); shown as yes or no.  Refused:
// "'<value>' <refusal>".
ValueType<bool> yes_no(const std::string& refusal);

// Any text, as written.
ValueType<std::string> text();

// An absolute path: "'<value>' is not an absolute path"; with
// `empty_allowed` the empty value too (no path).
ValueType<std::string> absolute_path(bool empty_allowed);

// An absolute path that fits a socket's address (sun_path less its NUL).
ValueType<std::string> socket_path();

// A group name: 1 to 32 letters, digits, '_', '-', '.', not starting with
// '-'.
ValueType<std::string> group_name();

// Decimal digits only, from lo to hi, and at most max_digits of them (0:
// any number of digits); false for anything else.  hi is below
// LLONG_MAX / 10 (no range of a configuration comes near it).
bool parse_integer(const std::string& text, long long lo, long long hi, std::size_t max_digits,
                   long long& out);

// An integer as parse_integer() takes it; refused: "'<value>' <refusal>".
template <typename T>
ValueType<T> integer(long long lo, long long hi, std::size_t max_digits,
                     const std::string& refusal) {
  return ValueType<T>{[lo, hi, max_digits, refusal](const std::string& v, T& out) -> std::string {
                        long long n = 0;
                        if (!parse_integer(v, lo, hi, max_digits, n))
                          return "'" + v + "' " + refusal;
                        out = static_cast<T>(n);
                        return "";
                      },
                      [](const T& value) { return std::to_string(value); }};
}

// Seconds with up to three decimals ("10", "0.5"); with `units` also "ms"
// or "s" after the number ("500ms", "2s").  At most 12 characters before a
// unit.
bool parse_duration(const std::string& text, bool units, std::chrono::milliseconds& out);

// Seconds as the configuration writes them: "10", "0.5".
std::string format_seconds(std::chrono::milliseconds d);

// Seconds (no units) from `least` to `most`: "'<value>' is not a number of
// seconds from <least> to <most>".
ValueType<std::chrono::milliseconds> seconds(std::chrono::milliseconds least,
                                             std::chrono::milliseconds most);

// "'<value>' is not <what> (<name>, <name>, ...)".
std::string not_one_of(const std::string& value, const std::string& what,
                       const std::vector<std::string>& names);

// One of a few names, each standing for a value of T; shown by its name.
template <typename T>
ValueType<T> one_of(const std::vector<std::pair<std::string, T>>& choices,
                    const std::string& what) {
  std::vector<std::string> names;
  names.reserve(choices.size());
  for (const auto& c : choices) names.push_back(c.first);
  return ValueType<T>{[choices, names, what](const std::string& v, T& out) -> std::string {
                        for (const auto& c : choices) {
                          if (v != c.first) continue;
                          out = c.second;
                          return "";
                        }
                        return not_one_of(v, what, names);
                      },
                      [choices](const T& value) -> std::string {
                        for (const auto& c : choices) {
                          if (c.second == value) return c.first;
                        }
                        return "";
                      }};
}

// Names separated by blanks, each one of `known` (the empty value: none);
// shown separated by one space.  Refused: the first unknown word, as
// not_one_of() says.
ValueType<std::vector<std::string>> word_list(const std::vector<std::string>& known,
                                              const std::string& what);

}  // namespace norbeck::daemon
