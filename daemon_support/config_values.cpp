/*
 * Builds the shared typed parsers for configuration rows: yes/no switches, plain text, absolute
 * and socket paths, group names, bounded seconds and word lists, with helpers for integers and
 * durations. Each parser's parse returns an empty string when it takes the text, and otherwise a
 * reason that quotes the value. Its show spells a value the way parse reads it back. socket_path
 * reuses absolute_path's parser and adds a length limit, and seconds rests on parse_duration and
 * format_seconds.
 */
#include "config_values.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "ini_file.h"

namespace norbeck::daemon {

ValueType<bool> yes_no(const std::string& refusal) {
  // The refusal follows the quoted value. For example, "maybe" with refusal "is not yes or no"
  // gives "'maybe' is not yes or no".
  return ValueType<bool>{[refusal](const std::string& v, bool& out) -> std::string {
                           if (!parse_yes_no(v, out)) return "'" + v + "' " + refusal;
                           return "";
                         },
                         [](const bool& b) -> std::string { return b ? "yes" : "no"; }};
}

ValueType<std::string> text() {
  // Any text is taken as it stands, the empty string included.
  return ValueType<std::string>{[](const std::string& v, std::string& out) {
                                  out = v;
                                  return std::string();
                                },
                                [](const std::string& v) { return v; }};
}

ValueType<std::string> absolute_path(bool empty_allowed) {
  return ValueType<std::string>{
      [empty_allowed](const std::string& v, std::string& out) -> std::string {
        // An empty value passes only when empty_allowed is set; anything else must begin with '/'.
        // For example, "run/x" is refused.
        if (!(empty_allowed && v.empty()) && (v.empty() || v[0] != '/'))
          return "'" + v + "' is not an absolute path";
        out = v;
        return "";
      },
      [](const std::string& v) { return v; }};
}

// The room of a Unix socket's path (sockaddr_un::sun_path on Linux; checked
// against the system's header in platform/posix/unix_listener's build).
constexpr std::size_t kSocketPathRoom = 108;

ValueType<std::string> socket_path() {
  ValueType<std::string> type = absolute_path(false);
  auto path = std::move(type.parse);
  // The absolute-path check runs first, and its reason is returned unchanged; the length is
  // checked only after it passes.
  type.parse = [path](const std::string& v, std::string& out) -> std::string {
    std::string checked;
    std::string why = path(v, checked);
    if (!why.empty()) return why;
    // One byte of the room is kept for the terminating NUL, so at most 107 characters pass; a
    // 108-character path is refused.
    if (v.size() >= kSocketPathRoom) {
      return "'" + v + "' is longer than " + std::to_string(kSocketPathRoom - 1) +
             " characters, the limit of a socket path";
    }
    out = checked;
    return "";
  };
  return type;
}

ValueType<std::string> group_name() {
  return ValueType<std::string>{[](const std::string& v, std::string& out) -> std::string {
                                  // A name has 1 to 32 characters, does not begin with '-', and
                                  // uses only letters, digits, '_', '-' and '.'. For example,
                                  // "-wheel" is refused.
                                  bool good = !v.empty() && v.size() <= 32 && v[0] != '-';
                                  for (const char c : v) {
                                    good = good && (std::isalnum(static_cast<unsigned char>(c)) ||
                                                    c == '_' || c == '-' || c == '.');
                                  }
                                  if (!good) return "'" + v + "' is not a group name";
                                  out = v;
                                  return "";
                                },
                                [](const std::string& v) { return v; }};
}

bool parse_integer(const std::string& text, long long lo, long long hi, std::size_t max_digits,
                   long long& out) {
  // Only unsigned decimal digits are taken. max_digits 0 means no limit on length.
  if (text.empty() || (max_digits != 0 && text.size() > max_digits)) return false;
  long long n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    // Past `hi` it can only stay refused: stop growing before it overflows.
    if (n <= hi) n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) return false;
  out = n;
  return true;
}

bool parse_duration(const std::string& text, bool units, std::chrono::milliseconds& out) {
  std::string number = text;
  std::int64_t scale = 1000;
  // "ms" is tested before "s" because it also ends in 's'. Without units, any suffix fails the
  // digit check.
  if (units && number.size() > 2 && number.compare(number.size() - 2, 2, "ms") == 0) {
    number.resize(number.size() - 2);
    scale = 1;
  } else if (units && number.size() > 1 && number.back() == 's') {
    number.pop_back();
  }
  // At most 12 characters keeps whole × 1000 well inside 64 bits.
  if (number.empty() || number.size() > 12) return false;
  std::int64_t whole = 0, frac = 0, frac_scale = 1;
  bool dot = false;
  int decimals = 0;
  for (const char c : number) {
    if (c == '.' && !dot) {
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    if (dot) {
      // At most three decimals are taken, so "1.2345" is refused.
      if (++decimals > 3) return false;
      frac = frac * 10 + (c - '0');
      frac_scale *= 10;
    } else {
      whole = whole * 10 + (c - '0');
    }
  }
  // "5." is refused, while ".5" gives 500 ms. A second dot fails the digit check.
  if (dot && decimals == 0) return false;
  // For example, "1.25" gives 1 × 1000 + 25 × 1000 / 100 = 1250 ms. With "ms", fractions are
  // truncated: "1.5ms" gives 1 ms.
  out = std::chrono::milliseconds(whole * scale + frac * scale / frac_scale);
  return true;
}

// Whole seconds, then the milliseconds as three digits with trailing zeros dropped: 1250 gives
// "1.25", 1000 gives "1", and 50 gives "0.05".
std::string format_seconds(std::chrono::milliseconds d) {
  std::string s = std::to_string(d.count() / 1000);
  if (d.count() % 1000 != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(d.count() % 1000));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  return s;
}

ValueType<std::chrono::milliseconds> seconds(std::chrono::milliseconds least,
                                             std::chrono::milliseconds most) {
  // The range text is built once for every refusal. For example, 100 ms to 60000 ms reads "from
  // 0.1 to 60".
  const std::string range = "from " + format_seconds(least) + " to " + format_seconds(most);
  return ValueType<std::chrono::milliseconds>{
      [least, most, range](const std::string& v, std::chrono::milliseconds& out) -> std::string {
        std::chrono::milliseconds d{};
        // Durations here take no unit suffix, and both bounds are inclusive.
        if (!parse_duration(v, false, d) || d < least || d > most)
          return "'" + v + "' is not a number of seconds " + range;
        out = d;
        return "";
      },
      [](const std::chrono::milliseconds& d) { return format_seconds(d); }};
}

std::string not_one_of(const std::string& value, const std::string& what,
                       const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  // For example: "'x' is not a mode (a, b)".
  return "'" + value + "' is not " + what + " (" + list + ")";
}

ValueType<std::vector<std::string>> word_list(const std::vector<std::string>& known,
                                              const std::string& what) {
  return ValueType<std::vector<std::string>>{
      [known, what](const std::string& v, std::vector<std::string>& out) -> std::string {
        std::vector<std::string> words;
        std::istringstream in(v);
        std::string word;
        // Words are split on whitespace, and duplicates are kept. The first unknown word refuses
        // the whole value and leaves out unchanged. Empty text gives an empty list.
        while (in >> word) {
          bool good = false;
          for (const std::string& k : known) good = good || word == k;
          if (!good) return not_one_of(word, what, known);
          words.push_back(word);
        }
        out = words;
        return "";
      },
      [](const std::vector<std::string>& words) {
        std::string s;
        for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
        return s;
      }};
}

}  // namespace norbeck::daemon
