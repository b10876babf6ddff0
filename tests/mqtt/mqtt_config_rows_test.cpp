// norbeck-mqtt's configuration keys, read from files: each section's keys
// taken and refused as their rows say, with the "known:" lists, the
// defaults the rows hold and the manual that names every key.  (The checks
// of the whole file are in mqtt_parts_test.)
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "service_process.h"

namespace {

using norbeck::testing::TempDir;
using namespace norbeck_mqtt;

TEST(MqttConfigRows, EachSectionTakesAndRefusesAsItsRowsSay) {
  struct Case {
    std::string text;
    // Refused: the error after "<file>:2: "; taken: a line describe() shows.
    std::string expected;
    bool taken;
  };
  const Case cases[] = {
      {"[Device]\nPort=\n", "Port=", true},
      {"[Device]\nControlSocket=run/c.sock\n",
       "[Device] ControlSocket: 'run/c.sock' is not an absolute path", false},
      {"[Device]\nSocket=/x\n", "[Device] Socket: unknown key (known: Port, ControlSocket)", false},
      // A Password key is refused with its own message and never listed.
      {"[Broker]\nPass=x\n",
       "[Broker] Pass: unknown key (known: Host, Port, ClientId, User, PasswordFile, TLS, CAFile, "
       "CAPath, CertFile, KeyFile, KeepAliveSec, ReconnectMinSec, ReconnectMaxSec)",
       false},
      {"[Broker]\nHost=a/b\n", "[Broker] Host: 'a/b' is not a host name or address", false},
      {"[Broker]\nPort=000000001\n", "Port=1", true},
      {"[Broker]\nPort=0000000001\n", "[Broker] Port: '0000000001' is not a port (1..65535)",
       false},
      {"[Broker]\nClientId=" + std::string(92, 'c') + "\n", "ClientId=" + std::string(92, 'c'),
       true},
      {"[Broker]\nClientId=" + std::string(93, 'c') + "\n",
       "[Broker] ClientId: '" + std::string(93, 'c') +
           "' is not a client id (no blanks, '+', '#' or '/')",
       false},
      {"[Broker]\nTLS=maybe\n", "[Broker] TLS: 'maybe' is not yes or no", false},
      {"[Broker]\nKeepAliveSec=4\n",
       "[Broker] KeepAliveSec: '4' is not a time in seconds (5..3600)", false},
      {"[Broker]\nCAPath=\n", "CAPath=", true},
      {"[Topics]\nNodeId=\n", "NodeId=" + default_config().node_id, true},
      {"[Topics]\nDiscoveryPrefix=ha//x\n",
       "[Topics] DiscoveryPrefix: 'ha//x' is not a topic prefix (levels separated by '/', no "
       "blanks, '+' or '#')",
       false},
      {"[Topics]\nNode=x\n",
       "[Topics] Node: unknown key (known: Prefix, NodeId, DiscoveryPrefix, Discovery)", false},
      {"[Publish]\nQueueSize=100001\n",
       "[Publish] QueueSize: '100001' is not a number of events (1..100000)", false},
      {"[Publish]\nInterval=1\n",
       "[Publish] Interval: unknown key (known: IntervalSec, PollSec, QueueSize)", false},
      {"[Control]\nAllowControl=ON\n", "AllowControl=yes", true},
      {"[Control]\nAllow=yes\n", "[Control] Allow: unknown key (known: AllowControl)", false},
      {"[Shutdown]\nPort=1\n",
       "[Shutdown] Port: unknown section (known: [Device], [Broker], [Topics], [Publish], "
       "[Control])",
       false},
  };
  TempDir dir;
  const std::string path = dir / "bridge.conf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir::write_file(path, c.text);
    Config config = default_config();
    std::string error;
    EXPECT_EQ(load_config(path, true, config, error), c.taken) << error;
    if (c.taken) {
      EXPECT_NE(describe(config).find("\n" + c.expected + "\n"), std::string::npos)
          << describe(config);
    } else {
      EXPECT_EQ(error, path + ":2: " + c.expected);
    }
  }
}

TEST(MqttConfigRows, EveryShownRowHoldsADefaultItsOwnCheckTakes) {
  Config config;
  EXPECT_EQ(config_rows().set_defaults(config), std::vector<std::string>{});
  EXPECT_EQ(describe(config), describe(default_config()));
  for (const auto& row : config_rows().rows()) {
    EXPECT_EQ(row.default_value != nullptr, static_cast<bool>(row.show))
        << row.section << " " << row.key;
  }
}

// norbeck-mqtt(8) names each key in a tagged paragraph "[Section] Key=",
// with the keys of the same section that go with it: every shown row is
// there, and nothing else.
TEST(MqttConfigRows, ManualNamesEveryKeyInItsSection) {
  std::ifstream in(NORBECK_MQTT_MAN);
  ASSERT_TRUE(in) << NORBECK_MQTT_MAN;
  std::set<std::pair<std::string, std::string>> documented;
  const std::regex section(R"(^\.BR? "?\[(\w+)\] )");
  const std::regex key(R"((\w+)=)");
  std::string line, previous;
  std::smatch m;
  while (std::getline(in, line)) {
    if (previous == ".TP" && std::regex_search(line, m, section)) {
      const std::string current = m[1];
      for (std::sregex_iterator k(line.begin(), line.end(), key), end; k != end; ++k)
        documented.emplace(current, (*k)[1]);
    }
    previous = line;
  }
  std::set<std::pair<std::string, std::string>> rows;
  for (const auto& row : config_rows().rows()) {
    if (row.show) rows.emplace(row.section, row.key);
  }
  EXPECT_EQ(documented, rows);
}

}  // namespace
