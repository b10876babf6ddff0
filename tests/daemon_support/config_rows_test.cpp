// Configuration keys as rows: the errors, the defaults and the description
// come from the rows alone; the typed parsers both daemons share.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config_rows.h"
#include "config_values.h"

namespace {

using norbeck::daemon::ConfigKey;
using norbeck::daemon::ConfigTable;
using norbeck::daemon::typed_key;

// secret has no row, so neither set nor describe can ever reach it.
struct Sample {
  std::string port = "/dev/ttyS4";
  int interval = 5;
  std::string secret;
};

// Each row gives a section, a key, a setter that returns "" when it takes the value and the
// refusal text otherwise, a getter that describe uses, and a description. The Password row's
// setter always refuses and it has no getter, so describe leaves it out.
const ConfigKey<Sample> kRows[] = {
    {"Device", "Port",
     [](Sample& c, const std::string& v) -> std::string {
       // Refuses the empty string as well as relative names, and leaves c.port untouched on
       // refusal.
       if (v.empty() || v[0] != '/') return "'" + v + "' is not an absolute path";
       c.port = v;
       return "";
     },
     [](const Sample& c) { return c.port; }, nullptr, "the serial port"},
    {"Publish", "IntervalSec",
     [](Sample& c, const std::string& v) -> std::string {
       // Only the exact texts "5" and "10" get past this check, so std::stoi below cannot throw.
       if (v != "5" && v != "10") return "'" + v + "' is not 5 or 10";
       c.interval = std::stoi(v);
       return "";
     },
     [](const Sample& c) { return std::to_string(c.interval); }, nullptr,
     "seconds between publications"},
    {"Publish", "Password",
     [](Sample&, const std::string&) -> std::string { return "never read from this file"; },
     nullptr, nullptr, "refused: belongs in a file of its own"},
};

TEST(ConfigRows, ErrorsAndKnownListsComeFromTheRows) {
  // The table takes its sections, keys and error lists from kRows alone.
  const ConfigTable<Sample> table(kRows);
  const struct {
    const char* section;
    const char* key;
    const char* value;
    const char* error;  // "" when taken
  } cases[] = {
      {"Device", "Port", "/dev/ttyUSB0", ""},
      {"Device", "Port", "ttyUSB0", "'ttyUSB0' is not an absolute path"},
      {"Publish", "IntervalSec", "10", ""},
      {"Publish", "Interval", "10", "unknown key (known: IntervalSec)"},
      {"Publish", "Password", "x", "never read from this file"},
      {"Broker", "Host", "x", "unknown section (known: [Device], [Publish])"},
      {"device", "Port", "/x", "unknown section (known: [Device], [Publish])"},
  };
  // One config goes through all the cases in order. A refused value after an accepted one must
  // leave the accepted value in place.
  Sample config;
  for (const auto& c : cases) {
    // An unknown key lists the known keys of its section; an unknown section lists the sections in
    // row order. Section names match case by case, so "device" is unknown.
    EXPECT_EQ(table.set(config, c.section, c.key, c.value), c.error)
        << c.section << "." << c.key << "=" << c.value;
  }
  // The refused "ttyUSB0" did not overwrite the earlier "/dev/ttyUSB0".
  EXPECT_EQ(config.port, "/dev/ttyUSB0");
  EXPECT_EQ(config.interval, 10);
}

TEST(ConfigRows, DescriptionIsTheFileInForce) {
  const ConfigTable<Sample> table(kRows);
  Sample config;
  config.secret = "hidden";
  // Sections appear in row order, separated by a blank line. Password has no getter and is left
  // out, and the secret never appears.
  EXPECT_EQ(table.describe(config), "[Device]\nPort=/dev/ttyS4\n\n[Publish]\nIntervalSec=5\n");
}

// Typed rows: a member or an array element, a default that goes through
// the row's own check, a refused value that leaves the member alone.
struct Typed {
  bool sync = false;
  int counts[2] = {};
  std::chrono::milliseconds grace{};
};

// typed_key binds either a member or one element of a member array by index. It also takes a
// parser, a default text (or nullptr for none) and a description.
TEST(ConfigRows, TypedRowsSetMembersAndTheirDefaults) {
  using std::chrono::milliseconds;
  const ConfigTable<Typed> table(std::vector<ConfigKey<Typed>>{
      typed_key("Clock", "Sync", &Typed::sync, norbeck::daemon::yes_no("is not yes or no"), "yes",
                "sync"),
      typed_key("Count", "First", &Typed::counts, 0,
                norbeck::daemon::integer<int>(1, 9, 0, "is not 1..9"), "3", "first"),
      typed_key("Count", "Second", &Typed::counts, 1,
                norbeck::daemon::integer<int>(1, 9, 0, "is not 1..9"), "10", "refused default"),
      typed_key("Count", "GraceSec", &Typed::grace,
                norbeck::daemon::seconds(milliseconds(100), milliseconds(60000)), nullptr, "none"),
  });
  Typed t;
  // Each default text goes through its row's own parser. Second's "10" is outside 1..9, so it
  // comes back as "[Section] Key: 'value' reason" and counts[1] keeps its 0.
  EXPECT_EQ(table.set_defaults(t), std::vector<std::string>{"[Count] Second: '10' is not 1..9"});
  EXPECT_TRUE(t.sync);
  EXPECT_EQ(t.counts[0], 3);
  EXPECT_EQ(t.counts[1], 0);
  // The refusal leaves counts[0] at the 3 its default set.
  EXPECT_EQ(table.set(t, "Count", "First", "x"), "'x' is not 1..9");
  EXPECT_EQ(t.counts[0], 3);
  // "2.5" is taken as 2500 ms, inside the 100..60000 range, and describe shows it again as 2.5.
  EXPECT_EQ(table.set(t, "Count", "GraceSec", "2.5"), "");
  EXPECT_EQ(table.describe(t), "[Clock]\nSync=yes\n\n[Count]\nFirst=3\nSecond=0\nGraceSec=2.5\n");
}

// The value `type` reads from `text` as it shows it, or its refusal.
template <typename T>
std::string take(const norbeck::daemon::ValueType<T>& type, const std::string& text, bool& taken) {
  // Value-initialised, so a refusing parser leaves a defined value behind.
  T value{};
  const std::string why = type.parse(text, value);
  taken = why.empty();
  return taken ? type.show(value) : why;
}

// Each shared parser: what it takes (and how it shows it) and how it
// refuses, with the edges of its range.
TEST(ConfigValues, TakeAndRefuseAtTheirEdges) {
  using std::chrono::milliseconds;
  struct Case {
    const char* type;
    const char* text;
    const char* result;  // the value shown when taken, else the refusal
    bool taken;
  };
  // The integer parser allows at most 4 digits, so "0009" is 9 while "00009" is refused although
  // its value is also 9. Seconds accept 0.1 and 60 at both ends. Words split on runs of spaces and
  // keep their order, so " b  a " shows as "b a".
  const Case cases[] = {
      {"yes_no", "On", "yes", true},
      {"yes_no", "0", "no", true},
      {"yes_no", "maybe", "'maybe' is not yes or no", false},
      {"path", "/etc/x", "/etc/x", true},
      {"path", "etc/x", "'etc/x' is not an absolute path", false},
      {"path", "", "'' is not an absolute path", false},
      {"path-or-empty", "", "", true},
      {"socket", "/run/x.sock", "/run/x.sock", true},
      {"socket", "x.sock", "'x.sock' is not an absolute path", false},
      {"group", "norbeck-admin", "norbeck-admin", true},
      {"group", "-x", "'-x' is not a group name", false},
      {"group", "a b", "'a b' is not a group name", false},
      {"integer", "1", "1", true},
      {"integer", "0009", "9", true},
      {"integer", "00009", "'00009' is not 1..9", false},  // more than 4 digits
      {"integer", "10", "'10' is not 1..9", false},
      {"integer", "0", "'0' is not 1..9", false},
      {"integer", "+1", "'+1' is not 1..9", false},
      {"integer", "99999999999999999999999", "'99999999999999999999999' is not 1..9", false},
      {"seconds", "0.1", "0.1", true},
      {"seconds", "60", "60", true},
      {"seconds", "60.001", "'60.001' is not a number of seconds from 0.1 to 60", false},
      {"seconds", "0.0999", "'0.0999' is not a number of seconds from 0.1 to 60", false},
      {"seconds", "1s", "'1s' is not a number of seconds from 0.1 to 60", false},
      {"one_of", "b", "b", true},
      {"one_of", "c", "'c' is not a letter (a, b)", false},
      {"words", " b  a ", "b a", true},
      {"words", "", "", true},
      {"words", "a c", "'c' is not a letter (a, b)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " '" + c.text + "'");
    std::string result;
    // A generic lambda, since each parser is a ValueType of a different T; only one of the
    // branches below matches each case.
    const auto check = [&](const auto& type) {
      bool taken = false;
      result = take(type, c.text, taken);
      EXPECT_EQ(taken, c.taken);
    };
    const std::string t = c.type;
    if (t == "yes_no") check(norbeck::daemon::yes_no("is not yes or no"));
    if (t == "path") check(norbeck::daemon::absolute_path(false));
    if (t == "path-or-empty") check(norbeck::daemon::absolute_path(true));
    if (t == "socket") check(norbeck::daemon::socket_path());
    if (t == "group") check(norbeck::daemon::group_name());
    if (t == "integer") check(norbeck::daemon::integer<int>(1, 9, 4, "is not 1..9"));
    if (t == "seconds") check(norbeck::daemon::seconds(milliseconds(100), milliseconds(60000)));
    if (t == "one_of") check(norbeck::daemon::one_of<int>({{"a", 1}, {"b", 2}}, "a letter"));
    if (t == "words") check(norbeck::daemon::word_list({"a", "b"}, "a letter"));
    EXPECT_EQ(result, c.result);
  }
}

TEST(ConfigValues, SocketPathFitsTheAddress) {
  const auto type = norbeck::daemon::socket_path();
  std::string out;
  // 1 + 106 = 107 characters; with the terminating NUL they fill the 108-byte sun_path of a Linux
  // Unix socket address.
  const std::string fits = "/" + std::string(106, 's');  // 107 characters and the NUL
  EXPECT_EQ(type.parse(fits, out), "");
  EXPECT_EQ(type.parse(fits + "s", out),
            "'" + fits + "s' is longer than 107 characters, the limit of a socket path");
  // The refused longer path did not overwrite the value from the earlier accepted parse.
  EXPECT_EQ(out, fits);
}

// With units set, "s" and "ms" suffixes and a bare ".5" are taken. At most three decimals pass, so
// "1.2345" is refused, and "1.5ms" truncates to 1 ms. Twelve digits of seconds give
// 999999999999000 ms, while thirteen digits are refused.
TEST(ConfigValues, DurationsWithAndWithoutUnits) {
  using std::chrono::milliseconds;
  const struct {
    const char* text;
    bool units;
    long long ms;  // -1: refused
  } cases[] = {
      {"10", false, 10000},
      {"0.5", false, 500},
      {"1.234", false, 1234},
      {"1.2345", false, -1},
      {"1.", false, -1},
      {".5", true, 500},
      {"500ms", true, 500},
      {"500ms", false, -1},
      {"2s", true, 2000},
      {"s", true, -1},
      {"ms", true, -1},
      {"1.5ms", true, 1},
      {"", false, -1},
      {"1e3", false, -1},
      {"999999999999", false, 999999999999000},
      {"9999999999999", false, -1},
  };
  for (const auto& c : cases) {
    milliseconds d{};
    const bool taken = norbeck::daemon::parse_duration(c.text, c.units, d);
    EXPECT_EQ(taken, c.ms >= 0) << c.text;
    if (taken) {
      EXPECT_EQ(d.count(), c.ms) << c.text;
    }
  }
  // Trailing zeros are trimmed: 1500 ms shows as "1.5", 60000 ms as "60" and 1 ms as "0.001".
  EXPECT_EQ(norbeck::daemon::format_seconds(milliseconds(1500)), "1.5");
  EXPECT_EQ(norbeck::daemon::format_seconds(milliseconds(60000)), "60");
  EXPECT_EQ(norbeck::daemon::format_seconds(milliseconds(1)), "0.001");
}

}  // namespace
