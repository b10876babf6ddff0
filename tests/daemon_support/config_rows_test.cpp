// Configuration keys as rows: the errors and the description come from the
// rows alone.
#include <gtest/gtest.h>

#include <string>

#include "config_rows.h"

namespace {

using norbeck::daemon::ConfigKey;
using norbeck::daemon::ConfigTable;

struct Sample {
  std::string port = "/dev/ttyS4";
  int interval = 5;
  std::string secret;
};

const ConfigKey<Sample> kRows[] = {
    {"Device", "Port",
     [](Sample& c, const std::string& v) -> std::string {
       if (v.empty() || v[0] != '/') return "'" + v + "' is not an absolute path";
       c.port = v;
       return "";
     },
     [](const Sample& c) { return c.port; }, "the serial port"},
    {"Publish", "IntervalSec",
     [](Sample& c, const std::string& v) -> std::string {
       if (v != "5" && v != "10") return "'" + v + "' is not 5 or 10";
       c.interval = std::stoi(v);
       return "";
     },
     [](const Sample& c) { return std::to_string(c.interval); }, "seconds between publications"},
    {"Publish", "Password",
     [](Sample&, const std::string&) -> std::string { return "never read from this file"; },
     nullptr, "refused: belongs in a file of its own"},
};

TEST(ConfigRows, ErrorsAndKnownListsComeFromTheRows) {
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
  Sample config;
  for (const auto& c : cases) {
    EXPECT_EQ(table.set(config, c.section, c.key, c.value), c.error)
        << c.section << "." << c.key << "=" << c.value;
  }
  EXPECT_EQ(config.port, "/dev/ttyUSB0");
  EXPECT_EQ(config.interval, 10);
}

TEST(ConfigRows, DescriptionIsTheFileInForce) {
  const ConfigTable<Sample> table(kRows);
  Sample config;
  config.secret = "hidden";
  EXPECT_EQ(table.describe(config), "[Device]\nPort=/dev/ttyS4\n\n[Publish]\nIntervalSec=5\n");
}

}  // namespace
