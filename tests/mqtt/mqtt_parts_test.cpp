// norbeck-mqtt's parts without a broker: the configuration and its errors,
// the password file's checks, the event queue, the command checks and the
// discovery configs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backoff.h"
#include "bridge.h"
#include "commands.h"
#include "config.h"
#include "discovery.h"
#include "event_queue.h"
#include "service_link.h"
#include "service_process.h"

namespace {

using nlohmann::json;
using norbeck::testing::TempDir;
using namespace norbeck_mqtt;

// ---- Configuration ------------------------------------------------------

TEST(MqttConfig, ValuesOfEverySectionAreRead) {
  TempDir dir;
  const std::string path = dir / "bridge.conf";
  // Sets a key in each of the five sections, many of them away from their defaults (port 8883, TLS
  // on, control on), so each check below shows the key was read rather than left at its default.
  TempDir::write_file(path,
                      "[Device]\nPort=/dev/ttyUSB3\n[Broker]\nHost=broker.example\nPort=8883\n"
                      "User=fleet\nPasswordFile=/etc/norbeck/pw\nTLS=yes\nKeepAliveSec=10\n"
                      "[Topics]\nPrefix=fleet/north\nNodeId=van-12\nDiscovery=no\n"
                      "[Publish]\nIntervalSec=120\nPollSec=2\nQueueSize=50\n"
                      "[Control]\nAllowControl=yes\n");
  // load_config fills a Config it is given, so starting from default_config() means any key the
  // file leaves out keeps its default value.
  Config c = default_config();
  std::string error;
  // ASSERT stops the test here, so the field checks never run on a configuration that failed to
  // load; the streamed error shows the file:line message.
  ASSERT_TRUE(load_config(path, true, c, error)) << error;
  EXPECT_EQ(c.device_port, "/dev/ttyUSB3");
  EXPECT_EQ(c.host, "broker.example");
  EXPECT_EQ(c.port, 8883);
  EXPECT_EQ(c.user, "fleet");
  EXPECT_EQ(c.password_file, "/etc/norbeck/pw");
  EXPECT_TRUE(c.tls);
  EXPECT_EQ(c.keepalive_s, 10);
  EXPECT_EQ(c.prefix, "fleet/north");
  EXPECT_EQ(c.node_id, "van-12");
  EXPECT_FALSE(c.discovery);
  EXPECT_EQ(c.interval_s, 120);
  EXPECT_EQ(c.poll_s, 2);
  EXPECT_EQ(c.queue_size, 50);
  EXPECT_TRUE(c.allow_control);
  // What describe() prints reads back to the same.
  const std::string again = dir / "again.conf";
  // describe()'s text is written out as a configuration file of its own, so that text must parse
  // with the same keys and sections it prints.
  TempDir::write_file(again, describe(c));
  Config d = default_config();
  ASSERT_TRUE(load_config(again, true, d, error)) << error;
  // Comparing the two describe() texts covers every key describe prints in one check, including
  // those the file above never set.
  EXPECT_EQ(describe(d), describe(c));
}

TEST(MqttConfig, DefaultsAreSafe) {
  const Config c = default_config();
  // The defaults leave control off and the broker link in plain text; a file must set
  // AllowControl=yes or TLS=yes to change that.
  EXPECT_FALSE(c.allow_control);
  EXPECT_FALSE(c.tls);
  EXPECT_EQ(c.port, 1883);
  EXPECT_EQ(c.prefix, "norbeck");
  EXPECT_EQ(c.discovery_prefix, "homeassistant");
  // The default node id must be non-empty and hold no '.', the same form node_id_from_host gives
  // below.
  EXPECT_FALSE(c.node_id.empty());
  EXPECT_EQ(c.node_id.find('.'), std::string::npos);
}

// The shipped file states every default: with each "#Key=value" line
// uncommented it gives exactly the built-in defaults.
TEST(MqttConfig, ShippedFileStatesEveryDefault) {
  // The shipped file is found through the path the build passes in NORBECK_MQTT_DEFAULT_CONFIG.
  std::istringstream in(norbeck::testing::read_file(NORBECK_MQTT_DEFAULT_CONFIG));
  std::string text, line;
  std::set<std::string> keys;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // Only commented-out settings are uncommented: '#' followed by an upper-case letter, an '=',
    // and no blank before the '='. "#Port=1883" passes (eq is 5, no blank, so npos > 5); "# Port
    // is…" fails on the blank after '#'; "#Note that x=1" fails because its blank at 5 comes
    // before '=' at 12.
    if (line.size() > 1 && line[0] == '#' && std::isupper(static_cast<unsigned char>(line[1])) &&
        eq != std::string::npos && line.find(' ') > eq) {
      // eq was found before the '#' was erased, so after the erase the key ends at eq - 1:
      // "#Port=1883" has eq 5 and gives the key "Port".
      line.erase(0, 1);
      keys.insert(line.substr(0, eq - 1));
    }
    // Every line is kept, prose comments and section headers included, so each uncommented key
    // stays under its own section.
    text += line + "\n";
  }
  TempDir dir;
  TempDir::write_file(dir / "all.conf", text);
  Config c = default_config();
  std::string error;
  ASSERT_TRUE(load_config(dir / "all.conf", true, c, error)) << error;
  // With every setting uncommented the result must equal the built-in defaults exactly, so a value
  // in the file that differs from its default shows up here.
  EXPECT_EQ(describe(c), describe(default_config()));
  // Every key describe() knows is in the file.
  std::istringstream all(describe(default_config()));
  while (std::getline(all, line)) {
    const auto eq = line.find('=');
    // Lines of describe() without '=' (section headers, blank lines) name no key and are skipped.
    if (eq != std::string::npos) {
      EXPECT_EQ(keys.count(line.substr(0, eq)), 1u) << line;
    }
  }
}

TEST(MqttConfig, NodeIdFromHostName) {
  // Dots become underscores while case, '-' and '_' are kept; an empty host name falls back to
  // "norbeck".
  EXPECT_EQ(node_id_from_host("van-12.fleet.example"), "van-12_fleet_example");
  EXPECT_EQ(node_id_from_host("Bus_7"), "Bus_7");
  EXPECT_EQ(node_id_from_host(""), "norbeck");
}

// Each error names the file, the line and the key (or what is wrong with
// the line); the configuration stays as it was.
TEST(MqttConfig, ErrorsNameFileLineAndKey) {
  struct Case {
    const char* text;
    const char* error;  // after "<file>:"
  };
  const Case cases[] = {
      {"[Broker]\nPort=0\n", "2: [Broker] Port: '0' is not a port (1..65535)"},
      {"[Broker]\nPort=18x3\n", "2: [Broker] Port: '18x3' is not a port"},
      {"[Broker]\n\nPassword=hunter2\n", "3: [Broker] Password: the password is never read"},
      {"[Broker]\nHots=x\n", "2: [Broker] Hots: unknown key (known: Host,"},
      {"[Brocker]\nHost=x\n", "2: [Brocker] Host: unknown section"},
      {"[Topics]\nPrefix=fleet/#\n", "2: [Topics] Prefix: 'fleet/#' is not a topic prefix"},
      {"[Topics]\nPrefix=/fleet\n", "2: [Topics] Prefix: '/fleet' is not a topic prefix"},
      {"[Topics]\nNodeId=van 1\n", "2: [Topics] NodeId: 'van 1' is not a node id"},
      // The topics built from the prefixes, by libmosquitto's rules: the
      // broker would refuse them and the bridge publish nothing.
      {"[Topics]\nPrefix=fleet\xff\n",
       "2: [Topics] Prefix: 'fleet\\xff' makes the topic 'fleet\\xff/"},
      {"[Topics]\nDiscoveryPrefix=ha\xc2\x85\n",
       "2: [Topics] DiscoveryPrefix: 'ha\\xc2\\x85' makes the topic 'ha\\xc2\\x85/status', which "
       "is not valid UTF-8 or holds a control character"},
      {"[Topics]\nPrefix=fleet\n\n[Topics]\nDiscoveryPrefix=ha\xed\xa0\x80\n",
       "5: [Topics] DiscoveryPrefix: 'ha\\xed\\xa0\\x80' makes the topic"},
      {"[Topics]\nPrefix=a\x01"
       "b\n",
       "2: [Topics] Prefix: 'a\\x01b' is not a topic prefix"},
      {"[Control]\nAllowControl=perhaps\n",
       "2: [Control] AllowControl: 'perhaps' is not yes or no"},
      {"[Publish]\nQueueSize=0\n", "2: [Publish] QueueSize: '0' is not a number of events"},
      {"[Device]\nPort=ttyS4\n", "2: [Device] Port: 'ttyS4' is not an absolute path"},
      {"[Broker]\njust words\n", "2: not a [Section] header or a Key=Value line"},
      // Checks of the whole name where the key was set.
      {"[Broker]\nHost=h\nPasswordFile=/etc/pw\n",
       "3: [Broker] PasswordFile: a password file needs User= as well"},
      {"[Broker]\nCAFile=/etc/hostname\n", "2: [Broker] CAFile: TLS is off; set TLS=yes"},
      {"[Broker]\nTLS=yes\nCAFile=/nonexistent/ca.pem\n",
       "3: [Broker] CAFile: /nonexistent/ca.pem: cannot read it"},
      {"[Broker]\nTLS=yes\nCertFile=/etc/hostname\n",
       "3: [Broker] CertFile: CertFile and KeyFile go"},
      {"[Broker]\nReconnectMinSec=90\nReconnectMaxSec=30\n",
       "2: [Broker] ReconnectMinSec: 90 s is more than ReconnectMaxSec (30 s)"},
      {"[Publish]\nIntervalSec=10\nPollSec=20\n", "3: [Publish] PollSec: 20 s is more than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh directory for each case, so no file or drop-in directory from an earlier case is
    // read.
    TempDir dir;
    const std::string path = dir / "bridge.conf";
    TempDir::write_file(path, c.text);
    Config config = default_config();
    // A snapshot of the whole configuration, to show below that a failed load leaves it exactly as
    // it was.
    const std::string before = describe(config);
    std::string error;
    EXPECT_FALSE(load_config(path, true, config, error));
    // rfind(x, 0) == 0 holds only when error starts with x, so each expected text may be cut
    // short: "unknown key (known: Host," checks just the start of the list.
    EXPECT_EQ(error.rfind(path + ":" + c.error, 0), 0u) << error;
    EXPECT_EQ(describe(config), before);
  }
}

TEST(MqttConfig, TopicPrefixesInUtf8AreTaken) {
  TempDir dir;
  const std::string path = dir / "bridge.conf";
  // Both prefixes are valid multi-byte UTF-8, unlike the refused bytes above, and must be taken
  // byte for byte.
  TempDir::write_file(path, "[Topics]\nPrefix=flotte/b\xc3\xbcro\nDiscoveryPrefix=\xe5\xae\xb6\n");
  Config c = default_config();
  std::string error;
  ASSERT_TRUE(load_config(path, true, c, error)) << error;
  EXPECT_EQ(c.prefix, "flotte/b\xc3\xbcro");
  EXPECT_EQ(c.discovery_prefix, "\xe5\xae\xb6");
}

TEST(MqttConfig, DropInsFollowInNameOrderAndTheirErrorsNameThem) {
  TempDir dir;
  const std::string path = dir / "bridge.conf";
  TempDir::write_file(path, "[Broker]\nHost=first\nPort=1000\n");
  ::mkdir((path + ".d").c_str(), 0755);
  // 20-port is written before 10-host, so the order shown below is by name, not by when the files
  // were made.
  TempDir::write_file(path + ".d/20-port.conf", "[Broker]\nPort=2000\n");
  TempDir::write_file(path + ".d/10-host.conf", "[Broker]\nHost=second\nPort=1500\n");
  Config c = default_config();
  std::string error;
  ASSERT_TRUE(load_config(path, true, c, error)) << error;
  EXPECT_EQ(c.host, "second");
  // Applied in name order after the main file: Host goes first → second; Port goes 1000 → 1500 →
  // 2000, so the last file to set a key wins.
  EXPECT_EQ(c.port, 2000);

  TempDir::write_file(path + ".d/30-bad.conf", "\n[Control]\nAllowControl=sometimes\n");
  EXPECT_FALSE(load_config(path, true, c, error));
  EXPECT_EQ(error.rfind(path + ".d/30-bad.conf:3: [Control] AllowControl", 0), 0u) << error;
}

TEST(MqttConfig, MissingFileIsAnErrorOnlyWhenNamed) {
  TempDir dir;
  Config c = default_config();
  std::string error;
  // With the second argument false an absent file is no error and the defaults stand; with true,
  // as when the file was named, it fails with "cannot read".
  EXPECT_TRUE(load_config(dir / "absent.conf", false, c, error)) << error;
  EXPECT_FALSE(load_config(dir / "absent.conf", true, c, error));
  EXPECT_NE(error.find("absent.conf: cannot read"), std::string::npos) << error;
}

// ---- Password file --------------------------------------------------------

TEST(MqttPasswordFile, OnlyAFileNobodyElseMayAccessIsRead) {
  struct Case {
    const char* text;
    mode_t mode;
    bool ok;
    const char* expect;  // the password, or a part of the error
  };
  // Only the first line is the password and its "\r\n" or "\n" is cut; a last line without a
  // newline is taken whole. Any group or other bit (0640, 0604, 0620) is refused, read-only 0400
  // is taken, and an empty first line counts as empty even with text after it.
  const Case cases[] = {
      {"s3cret word\n", 0600, true, "s3cret word"},
      {"s3cret\r\nsecond line\n", 0400, true, "s3cret"},
      {"no newline", 0600, true, "no newline"},
      {"s3cret\n", 0640, false, "has mode 0640: its group or others may access it"},
      {"s3cret\n", 0604, false, "has mode 0604"},
      {"s3cret\n", 0620, false, "has mode 0620"},
      {"\nsecond line\n", 0600, false, "is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    TempDir dir;
    const std::string path = dir / "pw";
    // chmod after writing sets exactly the case's mode, whatever the umask gave the new file.
    TempDir::write_file(path, c.text);
    ::chmod(path.c_str(), c.mode);
    // "unchanged" is a marker: a refused file must leave the output string as it was.
    std::string password = "unchanged", error;
    EXPECT_EQ(read_password_file(path, password, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(password, c.expect);
    } else {
      EXPECT_EQ(password, "unchanged");
      // Every refusal starts with the file's path and ": ".
      EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
      EXPECT_NE(error.find(c.expect), std::string::npos) << error;
    }
    if (c.mode == 0640) {
      // For a group-readable file the error also gives the chmod command that would fix it, with
      // the path.
      EXPECT_NE(error.find("chmod 600 " + path), std::string::npos) << error;
    }
  }
  TempDir dir;
  std::string password, error;
  // A directory is refused as not a regular file; an absent path gives a different message.
  EXPECT_FALSE(read_password_file(dir.path(), password, error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  EXPECT_FALSE(read_password_file(dir / "absent", password, error));
  EXPECT_NE(error.find("cannot read the password file"), std::string::npos) << error;
}

// ---- Event queue ------------------------------------------------------------

TEST(MqttEventQueue, KeepsOrderDropsTheOldestWhenFullAndCounts) {
  // Capacity 3 with five puts: seq 1 and 2 are dropped, leaving 3, 4 and 5 with last_seq 5. The
  // code passed to put is used only as a marker, so here it equals seq.
  EventQueue q(3);
  for (std::uint32_t code = 1; code <= 5; ++code) q.put(EventKind::kShutdown, code);
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_EQ(q.last_seq(), 5u);
  Event e;
  ASSERT_TRUE(q.take(e));
  EXPECT_EQ(e.seq, 3u);
  EXPECT_EQ(e.event.code, 3u);
  // Taken but not delivered: back at the front, before the newer ones.
  q.put(EventKind::kAlarm, 6);
  // The queue holds 4, 5, 6 and is full; putting seq 3 back at the front makes four, and the
  // oldest, the put-back event itself, is dropped, taking dropped() to 3.
  q.put_back({e});
  EXPECT_EQ(q.dropped(), 3u);  // full again: the oldest, seq 3, goes
  std::vector<std::uint64_t> order;
  while (q.take(e)) order.push_back(e.seq);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{4, 5, 6}));
}

TEST(MqttEventQueue, PutBackKeepsTheOrderOfSeveral) {
  // Capacity 10 leaves room, so putting events back drops nothing.
  EventQueue q(10);
  for (std::uint32_t code = 1; code <= 4; ++code) q.put(EventKind::kAlarm, code);
  Event a, b;
  ASSERT_TRUE(q.take(a));
  ASSERT_TRUE(q.take(b));
  // put_back takes several events in their old order and puts them ahead of the rest, so the queue
  // again yields 1, 2, 3, 4.
  q.put_back({a, b});
  std::vector<std::uint64_t> order;
  for (Event e; q.take(e);) order.push_back(e.seq);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(q.dropped(), 0u);
}

// Callbacks run on threads of their own: every event gets its own number
// and none is lost.
TEST(MqttEventQueue, ConcurrentPutsGetDistinctNumbers) {
  // The capacity is far above the 8000 events, so any loss would show in dropped().
  EventQueue q(100000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&q] {
      for (int i = 0; i < 2000; ++i) q.put(EventKind::kShutdown, 1);
    });
  }
  std::set<std::uint64_t> seen;
  std::uint64_t previous = 0;
  bool ordered = true;
  std::size_t taken = 0;
  // take() returns false on an empty queue instead of waiting, so the loop spins until all 4 ×
  // 2000 events have been taken.
  while (taken < 8000) {
    Event e;
    if (!q.take(e)) continue;
    ++taken;
    seen.insert(e.seq);
    // Numbers must rise strictly in the order events are taken, so each put gives its number and
    // its queue place together.
    ordered = ordered && e.seq > previous;
    previous = e.seq;
  }
  // All 8000 events were taken before this point, so every thread has finished its puts and the
  // joins return.
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 8000u);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(q.dropped(), 0u);
}

TEST(MqttEvent, JsonCarriesReasonOrNull) {
  struct Case {
    EventKind kind;
    std::uint32_t code;
    json reason;
  };
  const Case cases[] = {
      {EventKind::kShutdown, 1, "power-button-off"},
      {EventKind::kShutdown, 2, "input-voltage-low"},
      {EventKind::kShutdown, 3, "input-voltage-high"},
      {EventKind::kShutdown, 6, "direct-power-off"},
      {EventKind::kShutdown, 4, nullptr},
      {EventKind::kAlarm, 1, "voltage-low"},
      {EventKind::kAlarm, 2, "voltage-high"},
      {EventKind::kAlarm, 3, nullptr},
      {EventKind::kAlarm, 300, nullptr},
  };
  for (const Case& c : cases) {
    Event e;
    e.seq = 7;
    // resolve() builds the event from kind and code; codes with no known reason, such as shutdown
    // 4 or alarm 300, give a JSON null "reason" while the code itself is still carried.
    e.event = norbeck::model::resolve(c.kind, c.code);
    const json j = event_json(e, "run-a");
    EXPECT_EQ(j["reason"], c.reason) << j;
    EXPECT_EQ(j["run_id"], "run-a");
    EXPECT_EQ(j["seq"], 7);
    EXPECT_EQ(j["code"], c.code);
    EXPECT_EQ(j["kind"], c.kind == EventKind::kShutdown ? "shutdown" : "alarm");
  }
}

// seq starts at 1 in each run: the run id tells the runs apart.
TEST(MqttEvent, EachRunHasAnIdOfItsOwn) {
  // Two ids from one process must differ; each has the 36-character 8-4-4-4-12 form of a UUID.
  const std::string a = make_run_id(), b = make_run_id();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
      // Positions 8, 13, 18 and 23 hold the dashes; every other position is a hex digit.
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      EXPECT_TRUE(dash ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) != 0)
          << id;
    }
  }
}

TEST(MqttEvent, TimeIsRfc3339WithTheLocalOffset) {
  // The caller's TZ is saved and put back at the end, so the zones set here leave no trace in
  // later tests.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* text;
  };
  // 2026-12-15T12:00:00.250Z
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797336000250LL));
  // POSIX TZ strings give the offset west of UTC, so "XST-5:30" is five and a half hours east
  // (12:00Z → 17:30+05:30) and "YST3" three hours west (→ 09:00-03:00); the milliseconds are kept.
  const Case cases[] = {{"UTC0", "2026-12-15T12:00:00.250+00:00"},
                        {"XST-5:30", "2026-12-15T17:30:00.250+05:30"},
                        {"YST3", "2026-12-15T09:00:00.250-03:00"}};
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(rfc3339(t), c.text) << c.tz;
  }
  // An unset TZ is unset again rather than set to an empty string.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// ---- Commands -------------------------------------------------------------

TEST(MqttCommands, PayloadsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* item;
    const char* payload;
    bool ok;
    Target target;
    // One optional per field the target has: wwan uses power and wake, digital_outputs uses all
    // three.
    std::array<std::optional<bool>, 3> fields;
    const char* error;  // part of the error when refused
  };
  // An empty optional: the plan leaves that field as it is. In refused cases the target and fields
  // are never checked.
  const std::optional<bool> keep;
  // Switch payloads are case-blind, trimmed of blanks and may be a JSON string, so " yes\n" and
  // "\"false\"" are taken while "2" and "" are not. wwan wants a JSON object with at least one
  // boolean field; digital_outputs wants exactly 3 booleans; sub-items reach one field, with
  // outputs numbered 1 to 3, so /0 and /12 are unknown.
  const Case cases[] = {
      {"wifi", "on", true, Target::kWifi, {true, keep, keep}, ""},
      {"wifi", "OFF", true, Target::kWifi, {false, keep, keep}, ""},
      {"wifi", " yes\n", true, Target::kWifi, {true, keep, keep}, ""},
      {"wifi", "\"false\"", true, Target::kWifi, {false, keep, keep}, ""},
      {"wifi", "2", false, Target::kWifi, {}, "is not a switch value"},
      {"wifi", "", false, Target::kWifi, {}, "is not a switch value"},
      {"lan_wake", "1", true, Target::kLanWake, {true, keep, keep}, ""},
      {"wwan", R"({"power": false, "wake": true})", true, Target::kWwan, {false, true, keep}, ""},
      {"wwan", R"({"wake": false})", true, Target::kWwan, {keep, false, keep}, ""},
      {"wwan", "{}", false, Target::kWwan, {}, "is not a JSON object"},
      {"wwan", R"({"power": 1})", false, Target::kWwan, {}, "\"power\" must be true or false"},
      {"wwan", R"({"gps": true})", false, Target::kWwan, {}, "unknown field \"gps\""},
      {"wwan", "on", false, Target::kWwan, {}, "is not a JSON object"},
      {"wwan/power", "on", true, Target::kWwan, {true, keep, keep}, ""},
      {"wwan/wake", "off", true, Target::kWwan, {keep, false, keep}, ""},
      {"digital_outputs",
       "[true,false,true]",
       true,
       Target::kDigitalOutputs,
       {true, false, true},
       ""},
      {"digital_outputs", "[true,false]", false, Target::kDigitalOutputs, {}, "3 booleans"},
      {"digital_outputs", "[1,0,1]", false, Target::kDigitalOutputs, {}, "3 booleans"},
      {"digital_outputs/3", "on", true, Target::kDigitalOutputs, {keep, keep, true}, ""},
      {"digital_outputs/0", "on", false, Target::kDigitalOutputs, {}, "unknown command"},
      {"digital_outputs/12", "on", false, Target::kDigitalOutputs, {}, "unknown command"},
      {"sim", "2", false, Target::kWifi, {}, "unknown command 'sim' (known: wifi,"},
      {"flash", "1", false, Target::kWifi, {}, "unknown command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.item) + " " + c.payload);
    std::string error;
    const auto plan = parse_command(c.item, c.payload, error);
    ASSERT_EQ(plan.has_value(), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(plan->target, c.target);
      EXPECT_EQ(plan->fields, c.fields);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(MqttCommands, PlansKeepWhatTheyDoNotName) {
  std::string error;
  // needs_current() is true exactly in the cases here where the plan leaves one of its target's
  // fields as it is: wwan/power and digital_outputs/2.
  EXPECT_FALSE(parse_command("wifi", "on", error)->needs_current());
  EXPECT_FALSE(parse_command("wwan", R"({"power":true,"wake":true})", error)->needs_current());
  EXPECT_TRUE(parse_command("wwan/power", "on", error)->needs_current());
  EXPECT_FALSE(parse_command("digital_outputs", "[true,true,true]", error)->needs_current());
  EXPECT_TRUE(parse_command("digital_outputs/2", "on", error)->needs_current());
}

// ---- Discovery ------------------------------------------------------------

DiscoveryInput discovery_input(bool control) {
  DiscoveryInput in;
  in.discovery_prefix = "homeassistant";
  in.node_id = "van7";
  // The same prefix and node as TopicsFollowPrefixAndNode, so the state and availability topics
  // checked below are those topics.
  in.topics = make_topics("fleet/north", "van7");
  in.allow_control = control;
  in.mcu_version = 42;
  in.library_version = "1.0";
  return in;
}

json config_of(const std::vector<DiscoveryMessage>& all, const std::string& topic) {
  for (const auto& m : all) {
    // An empty payload (a removal) becomes json(""), and a topic never sent becomes null, so tests
    // can tell "removed" from "absent".
    if (m.topic == topic) return m.payload.empty() ? json("") : json::parse(m.payload);
  }
  return nullptr;
}

TEST(MqttDiscovery, TopicsFollowPrefixAndNode) {
  const Topics t = make_topics("fleet/north", "van7");
  EXPECT_EQ(t.availability, "fleet/north/van7/availability");
  EXPECT_EQ(t.state, "fleet/north/van7/state");
  EXPECT_EQ(t.event, "fleet/north/van7/event");
  // command_base ends with "/set/", so a command item such as "wwan/power" is appended to it as it
  // stands.
  EXPECT_EQ(t.command_base, "fleet/north/van7/set/");
  EXPECT_EQ(t.result, "fleet/north/van7/result");
}

TEST(MqttDiscovery, EntitiesOfOneDevice) {
  const auto all = discovery_messages(discovery_input(false));
  std::set<std::string> topics, unique_ids;
  for (const auto& m : all) {
    // insert().second is false when the topic was already seen, so a topic sent twice fails here.
    EXPECT_TRUE(topics.insert(m.topic).second) << "twice: " << m.topic;
    // Empty payloads remove an entity and carry no JSON to check.
    if (m.payload.empty()) continue;
    const json c = json::parse(m.payload);
    // unique_id must differ across every published entity, and all share one device whose
    // identifier is "norbeck_" plus the node id.
    EXPECT_TRUE(unique_ids.insert(c["unique_id"].get<std::string>()).second) << m.topic;
    EXPECT_EQ(c["device"]["identifiers"], json::array({"norbeck_van7"}));
    EXPECT_EQ(c["device"]["sw_version"], "MCU 42, library 1.0");
    // Every entity follows the bridge's availability; those that show a
    // value read from the MCU also the MCU's (the state's "mcu").
    if (c.contains("availability")) {
      EXPECT_FALSE(c.contains("availability_topic")) << m.topic;
      // Mode "all" makes the entity available only when the bridge's topic and the MCU test on the
      // state topic both pass.
      EXPECT_EQ(c["availability_mode"], "all") << m.topic;
      ASSERT_EQ(c["availability"].size(), 2u) << m.topic;
      EXPECT_EQ(c["availability"][0]["topic"], "fleet/north/van7/availability") << m.topic;
      EXPECT_EQ(c["availability"][1]["topic"], "fleet/north/van7/state") << m.topic;
      EXPECT_NE(c["availability"][1]["value_template"].get<std::string>().find(
                    "value_json.mcu == 'answering'"),
                std::string::npos)
          << m.topic;
    } else {
      // Entities without the MCU condition use the single availability_topic form of the bridge.
      EXPECT_EQ(c["availability_topic"], "fleet/north/van7/availability") << m.topic;
    }
  }
  struct Availability {
    const char* topic;
    bool mcu;  // unavailable also while the MCU cannot be read
  };
  const Availability availability[] = {
      {"homeassistant/sensor/van7/supply_voltage/config", true},
      {"homeassistant/binary_sensor/van7/ignition/config", true},
      {"homeassistant/binary_sensor/van7/digital_input_2/config", true},
      {"homeassistant/binary_sensor/van7/wifi/config", true},
      {"homeassistant/sensor/van7/mcu_link/config", false},
      {"homeassistant/binary_sensor/van7/shutdown_pending/config", false},
      {"homeassistant/sensor/van7/shutdown_deadline/config", false},
      {"homeassistant/sensor/van7/last_event/config", false},
      {"homeassistant/event/van7/event/config", false},
  };
  for (const Availability& a : availability) {
    const json c = config_of(all, a.topic);
    ASSERT_TRUE(c.is_object()) << a.topic;
    // The table's mcu flag says which form each entity must use: values read from the MCU take the
    // list, link and shutdown entities the plain topic.
    EXPECT_EQ(c.contains("availability"), a.mcu) << a.topic;
  }
  EXPECT_EQ(config_of(all, "homeassistant/sensor/van7/shutdown_deadline/config")["device_class"],
            "timestamp");
  const json voltage = config_of(all, "homeassistant/sensor/van7/supply_voltage/config");
  EXPECT_EQ(voltage["device_class"], "voltage");
  EXPECT_EQ(voltage["unit_of_measurement"], "V");
  EXPECT_EQ(voltage["state_topic"], "fleet/north/van7/state");
  // value_json.values would be the dictionary's method, not the key.
  EXPECT_NE(voltage["value_template"].get<std::string>().find("value_json['values']"),
            std::string::npos);
  EXPECT_FALSE(config_of(all, "homeassistant/binary_sensor/van7/ignition/config").is_null());
  // Each of the three digital inputs has its own binary sensor.
  for (const char* line : {"1", "2", "3"}) {
    EXPECT_FALSE(config_of(all, std::string("homeassistant/binary_sensor/van7/digital_input_") +
                                    line + "/config")
                     .is_null());
  }
  const json event = config_of(all, "homeassistant/event/van7/event/config");
  EXPECT_EQ(event["state_topic"], "fleet/north/van7/event");
  // The event entity reads the event topic and offers the two kinds that event_json writes.
  EXPECT_EQ(event["event_types"], json::array({"shutdown", "alarm"}));
}

// With control the switchable values are switches with their command topic;
// without, binary sensors; each run removes what the other published.
TEST(MqttDiscovery, SwitchesOnlyWithControl) {
  const char* const objects[] = {"wifi",
                                 "lan_wake",
                                 "wwan_power",
                                 "wwan_wake",
                                 "digital_output_1",
                                 "digital_output_2",
                                 "digital_output_3"};
  // Listed index for index with objects: the command item that sets each object's value.
  const char* const commands[] = {"wifi",
                                  "lan_wake",
                                  "wwan/power",
                                  "wwan/wake",
                                  "digital_outputs/1",
                                  "digital_outputs/2",
                                  "digital_outputs/3"};
  // Both modes are checked, since each must remove the other mode's configs.
  for (const bool control : {false, true}) {
    SCOPED_TRACE(control ? "control" : "no control");
    const auto all = discovery_messages(discovery_input(control));
    const std::string on = control ? "switch" : "binary_sensor";
    const std::string off = control ? "binary_sensor" : "switch";
    for (std::size_t i = 0; i < 7; ++i) {
      const json c = config_of(all, "homeassistant/" + on + "/van7/" + objects[i] + "/config");
      ASSERT_TRUE(c.is_object()) << objects[i];
      EXPECT_EQ(c.contains("command_topic"), control) << objects[i];
      if (control) {
        EXPECT_EQ(c["command_topic"], std::string("fleet/north/van7/set/") + commands[i]);
      }
      // The other component's config topic is sent with an empty payload, which config_of shows as
      // "", removing what the other mode published.
      EXPECT_EQ(config_of(all, "homeassistant/" + off + "/van7/" + objects[i] + "/config"), "")
          << objects[i];
      // Every command topic is one the bridge takes.
      std::string error;
      if (control) {
        // "ON" in capitals is used, which the switch parsing above accepts.
        EXPECT_TRUE(parse_command(commands[i], "ON", error)) << error;
      }
    }
  }
}

// ---- Reconnect schedule ---------------------------------------------------

// Each wait lies between half the back-off and the whole of it, whatever the
// random value: never beyond ReconnectMaxSec, never at once.
TEST(MqttReconnect, JitteredWaitStaysWithinHalfAndWholeBackOff) {
  // The ends and the middle of the 32-bit range, one step either side of each.
  const std::uint32_t randoms[] = {0u, 1u, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu};
  for (const int backoff : {1, 2, 5, 60, 3600}) {
    for (const std::uint32_t r : randoms) {
      const auto wait = jittered_wait(backoff, r).count();
      // Waits are in milliseconds: a 60 s back-off gives 30000 to 60000.
      EXPECT_GE(wait, backoff * 500) << backoff << " s, random " << r;
      EXPECT_LE(wait, backoff * 1000) << backoff << " s, random " << r;
    }
    // The extremes of the random value reach both ends.
    EXPECT_EQ(jittered_wait(backoff, 0).count(), backoff * 500);
    EXPECT_EQ(jittered_wait(backoff, 0xffffffffu).count(), backoff * 1000);
  }
}

// Bridges that lost the broker together spread over the window: 200 of them
// with a 60 s back-off do not come back within a few seconds of each other.
TEST(MqttReconnect, JitterSpreadsAFleet) {
  Jitter jitter;
  std::set<long long> seconds;
  // Each wait is cut to whole seconds, so a 60 s back-off can give 30 to 60.
  for (int i = 0; i < 200; ++i) seconds.insert(jittered_wait(60, jitter()).count() / 1000);
  // 31 possible seconds (30..60): a fair spread fills most of them.
  EXPECT_GE(seconds.size(), 20u);
  EXPECT_GE(*seconds.begin(), 30);
  EXPECT_LE(*seconds.rbegin(), 60);
}

// The back-off doubles from ReconnectMinSec up to ReconnectMaxSec and stays.
TEST(MqttReconnect, BackOffDoublesUpToTheMaximum) {
  struct Case {
    int min_s, max_s;
    std::vector<int> expected;
  };
  // Doubling stops at the maximum: 32 would become 64 and is held at 60; 3, 6, then 12 is held at
  // 10; equal bounds never move.
  const Case cases[] = {
      {1, 60, {1, 2, 4, 8, 16, 32, 60, 60}},
      {5, 5, {5, 5, 5}},
      {3, 10, {3, 6, 10, 10}},
      {1, 1, {1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    int b = c.min_s;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      got.push_back(b);
      b = next_backoff(b, c.max_s);
    }
    EXPECT_EQ(got, c.expected) << c.min_s << ".." << c.max_s;
  }
}

// Only a refusal of the protocol version makes the bridge speak 3.1.1; bad
// credentials or a refused authorisation do not.
TEST(MqttProtocol, FallsBackOnlyWhenVersion5IsRefused) {
  const std::pair<int, bool> cases[] = {
      {0, false},    // accepted
      {1, true},     // 3.1.1: unacceptable protocol version
      {132, true},   // 5: unsupported protocol version
      {4, false},    // 3.1.1: bad user name or password
      {5, false},    // 3.1.1: not authorised
      {134, false},  // 5: bad user name or password
      {135, false},  // 5: not authorised
      {136, false},  // 5: server unavailable
  };
  // Only CONNACK code 1 (3.1.1) and 132 (MQTT 5) mean the protocol version was refused.
  for (const auto& [rc, expected] : cases) EXPECT_EQ(refuses_mqtt5(rc), expected) << rc;
}

// ---- norbeckd's history and status ---------------------------------------

// Only the MCU's events of the history are published, with the history's
// number, time and id; anything else (other kinds, a code beyond a byte,
// a missing number) is not an event.
TEST(MqttService, HistoryEntriesThatAreEvents) {
  struct Case {
    const char* entry;
    bool is_event;
  };
  // Only "shutdown" and "alarm" entries count; the code must fit a byte (256 is refused) and seq
  // must be present and not negative; an array is not an entry at all.
  const Case cases[] = {
      {R"({"seq":41,"time":"2026-12-15T17:02:00+01:00","kind":"shutdown","code":2})", true},
      {R"({"seq":42,"time":"2026-12-15T17:02:01+01:00","kind":"alarm","code":1})", true},
      {R"({"seq":43,"kind":"shutdown-pending","code":2})", false},
      {R"({"seq":44,"kind":"ignition-off","code":null})", false},
      {R"({"seq":45,"kind":"alarm","code":256})", false},
      {R"({"kind":"alarm","code":1})", false},
      {R"({"seq":-1,"kind":"alarm","code":1})", false},
      {R"([1,2])", false},
  };
  for (const Case& c : cases) {
    // The second argument becomes the event's run_id, in place of the bridge's own run id.
    const auto e = event_from_history(json::parse(c.entry), "hid");
    ASSERT_EQ(e.has_value(), c.is_event) << c.entry;
    if (!e) continue;
    const json j = event_json(*e, "bridge-run");
    const json entry = json::parse(c.entry);
    // The published event keeps the history's own seq and time instead of taking new ones.
    EXPECT_EQ(j["seq"], entry["seq"]) << c.entry;
    EXPECT_EQ(j["time"], entry["time"]) << c.entry;
    EXPECT_EQ(j["kind"], entry["kind"]) << c.entry;
    EXPECT_EQ(j["code"], entry["code"]) << c.entry;
    EXPECT_EQ(j["run_id"], "hid") << c.entry;
  }
}

TEST(MqttService, StatusGivesTheLinkTheMcuAndTheShutdown) {
  struct Case {
    const char* status;
    json link, mcu;
  };
  // "mcu" comes from the status when it is there; without it, an up link gives "answering" and a
  // down link gives null.
  const Case cases[] = {
      // A service that reports the MCU itself.
      {R"({"link":"up","mcu":"silent","state":"idle"})", "up", "silent"},
      // One that does not yet: answering while the link is up.
      {R"({"link":"up","state":"pending","deadline":"2026-12-15T17:02:10+01:00"})", "up",
       "answering"},
      {R"({"link":"down","state":"idle"})", "down", nullptr},
  };
  for (const Case& c : cases) {
    const json status = json::parse(c.status);
    const json f = service_fields(status);
    EXPECT_EQ(f["source"], "norbeckd");
    EXPECT_EQ(f["link"], c.link) << c.status;
    EXPECT_EQ(f["mcu"], c.mcu) << c.status;
    EXPECT_EQ(f["shutdown"]["state"], status["state"]) << c.status;
    // The deadline is copied when present and null otherwise.
    EXPECT_EQ(f["shutdown"]["deadline"], status.value("deadline", json(nullptr))) << c.status;
  }
  json values = {{"wifi", {{"code", 1}, {"value", true}}}};
  merge_polled_values(
      json::parse(R"({"mcu_version":42,"supply_voltage_mv":12340,"ignition":false})"), values);
  EXPECT_EQ(values["mcu_version"], 42);
  EXPECT_EQ(values["supply_voltage_mv"], 12340);
  // Polled numbers are copied as they are, while ignition is wrapped as {code, value}, with code 0
  // for false; wifi, absent from the poll, keeps its entry.
  EXPECT_EQ(values["ignition"], json({{"code", 0}, {"value", false}}));
  EXPECT_EQ(values["wifi"], json({{"code", 1}, {"value", true}}));
  merge_polled_values(json::parse(R"({"mcu_version":null,"ignition":null})"), values);
  EXPECT_TRUE(values["ignition"].is_null());
  // Both read as null although the second poll names no supply_voltage_mv; operator[] on a
  // non-const json gives null for an absent key too, so this holds whether the key was cleared or
  // removed.
  EXPECT_TRUE(values["supply_voltage_mv"].is_null());
}

TEST(MqttService, ControlSocketPath) {
  // A non-empty first argument wins, then a non-empty second; nullptr counts as absent; otherwise
  // the fixed path /run/norbeck/control.sock is used.
  EXPECT_EQ(control_socket_path("/a/control.sock", "/b/control.sock"), "/a/control.sock");
  EXPECT_EQ(control_socket_path("", "/b/control.sock"), "/b/control.sock");
  EXPECT_EQ(control_socket_path("", ""), "/run/norbeck/control.sock");
  EXPECT_EQ(control_socket_path("", nullptr), "/run/norbeck/control.sock");
}

}  // namespace
