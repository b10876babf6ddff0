// norbeck-mqtt end to end: the simulator (norbeck-mcu-sim) on a
// pseudo-terminal, Debian's mosquitto on a free loopback port, the bridge
// between them, and a subscriber of the test's own.  Every test runs in a
// temporary directory and starts and stops all three itself.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "busy_cores.h"
#include "frame_codec.h"
#include "mqtt_support.h"
#include "process_stats.h"
#include "service_process.h"
#include "timing.h"

#ifndef NORBECK_MQTT_PATH
#  error "NORBECK_MQTT_PATH must name norbeck-mqtt"
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using norbeck::testing::Broker;
using norbeck::testing::BusyCores;
using norbeck::testing::ChildProgram;
using norbeck::testing::Message;
using norbeck::testing::SimProgram;
using norbeck::testing::Subscriber;
using norbeck::testing::TempDir;
using norbeck::testing::wait_until;

const char* const kNode = "van7";
const std::string kBase = std::string("norbeck/") + kNode;
// Waits are bounded generously: the machine may be loaded and the build
// instrumented.
constexpr auto kWait = 30s;

// One field of the simulator's "show" line.
std::string sim_field(SimProgram& sim, const std::string& name) {
  std::istringstream in(sim.command("show"));
  for (std::string word; in >> word;) {
    if (word.rfind(name + "=", 0) == 0) return word.substr(name.size() + 1);
  }
  return "";
}

json parse(const Message& m) { return json::parse(m.payload, nullptr, false); }

// The bridge as a child process, logging to a file of the test directory.
class BridgeProcess {
 public:
  // Each run logs to a file of its own.
  BridgeProcess(const TempDir& dir, const std::string& config)
      : log_(dir / ("bridge-" + std::to_string(++runs()) + ".log")) {
    child_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{NORBECK_MQTT_PATH, "--config", config, "--log-target=stderr"},
        false, log_);
  }
  // Stops it (SIGTERM) and fails the test when a sanitizer reported
  // anything in its log.
  ~BridgeProcess() {
    child_.reset();
    const std::string text = log();
    for (const char* report : {"Sanitizer", "runtime error:"}) {
      if (text.find(report) != std::string::npos) ADD_FAILURE() << text;
    }
  }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;
  std::string log() const { return norbeck::testing::read_file(log_); }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = kWait) {
    return wait_until([&] { return log().find(text) != std::string::npos || child_->ended(); },
                      limit) &&
           log().find(text) != std::string::npos;
  }
  // The exit status, waiting at most `limit`; -1 when it still runs.
  int wait_exit(std::chrono::milliseconds limit = kWait) {
    int status = -1;
    wait_until([&] { return child_->ended(&status); }, limit);
    return status;
  }
  void signal(int sig) { child_->signal(sig); }
  pid_t pid() const { return child_->pid(); }

 private:
  static int& runs() {
    static int n = 0;
    return n;
  }
  std::string log_;
  std::unique_ptr<ChildProgram> child_;
};

class MqttBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<SimProgram>(NORBECK_MCU_SIM_PATH, dir_ / "com");
    sim_->command("set version 42");
    sim_->command("set voltage 12340");
    sim_->command("set ignition 1");
    sim_->command("set mdi 5");
  }

  // A configuration for the bridge against broker_ and the simulator.
  // `port`: the broker's port when 0.
  std::string config(const std::string& extra = "", const std::string& broker_extra = "",
                     int port = 0) {
    const std::string path = dir_ / "bridge.conf";
    TempDir::write_file(path, "[Device]\nPort=" + dir_ / "com" +
                                  "\n\n[Broker]\nHost=127.0.0.1\nPort=" +
                                  std::to_string(port != 0 ? port : broker_->port()) +
                                  "\nReconnectMinSec=1\nReconnectMaxSec=2\n" + broker_extra +
                                  "\n[Topics]\nNodeId=" + kNode +
                                  "\n\n[Publish]\nPollSec=1\nIntervalSec=30\n" + extra);
    return path;
  }
  void start_broker(const std::string& user = "", const std::string& password = "") {
    broker_ = std::make_unique<Broker>(dir_, NORBECK_MOSQUITTO_PATH, NORBECK_MOSQUITTO_PASSWD_PATH,
                                       user, password);
  }
  void start_bridge(const std::string& extra = "", const std::string& broker_extra = "") {
    bridge_ = std::make_unique<BridgeProcess>(dir_, config(extra, broker_extra));
  }
  // Sends an event and waits until the bridge has taken it (its log names
  // the sequence number), so that events keep their order.
  void send_event(const std::string& kind, int code, int seq) {
    sim_->command("event " + kind + " " + std::to_string(code));
    ASSERT_TRUE(bridge_->wait_log("seq " + std::to_string(seq))) << bridge_->log();
  }

  // norbeckd on the simulator, with everything in the test's directory
  // (the control socket is dir_/control.sock) and a long grace time.
  std::unique_ptr<norbeck::testing::ServiceProcess> start_norbeckd() {
    const std::string conf = dir_ / "norbeckd.conf";
    TempDir::write_file(
        conf, "[Device]\nPort=" + dir_ / "com" + "\nPollInterval=0.5\n[Shutdown]\nGraceSec=600\n");
    return std::make_unique<norbeck::testing::ServiceProcess>(NORBECKD_PATH, dir_.path(), conf,
                                                              dir_ / "norbeckd.sock");
  }
  // The bridge's configuration, its [Device] through norbeckd or not.
  std::string config_through(bool service) {
    const std::string device = service ? "[Device]\nPort=" + dir_ / "norbeckd.sock" +
                                             "\nControlSocket=" + dir_ / "control.sock" + "\n"
                                       : "[Device]\nPort=" + dir_ / "com" + "\n";
    std::string text = norbeck::testing::read_file(config());
    text.replace(0, text.find("\n\n") + 1, device);
    TempDir::write_file(dir_ / "bridge.conf", text);
    return dir_ / "bridge.conf";
  }

  // Whether the broker holds a retained message on `topic`: a new
  // subscriber gets retained messages before anything published after its
  // subscription, so a marker it publishes itself comes after them.
  bool retained_on_broker(const std::string& topic) {
    Subscriber probe(broker_->port(), kBase + "/#");
    probe.publish(kBase + "/marker", "end");
    EXPECT_TRUE(probe.wait_for(kBase + "/marker", "end", kWait));
    for (const Message& m : probe.on(topic)) {
      if (m.retain && !m.payload.empty()) return true;
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<SimProgram> sim_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<BridgeProcess> bridge_;
};

TEST_F(MqttBridgeTest, PublishesDiscoveryRetainedStateAndEachEventOnceInOrder) {
  start_broker();
  Subscriber sub(broker_->port(), "#");
  start_bridge();
  ASSERT_TRUE(sub.wait_for(kBase + "/availability", "online", kWait)) << bridge_->log();

  // Discovery: the voltage sensor, once the MCU's version is known.
  const auto voltage = sub.wait_for(
      "homeassistant/sensor/van7/supply_voltage/config",
      [](const Message& m) { return m.payload.find("MCU 42") != std::string::npos; }, kWait);
  ASSERT_TRUE(voltage) << bridge_->log();
  const json v = parse(*voltage);
  EXPECT_EQ(v["device_class"], "voltage");
  EXPECT_EQ(v["unit_of_measurement"], "V");
  EXPECT_EQ(v["state_topic"], kBase + "/state");
  // Unavailable while the bridge is away or the MCU cannot be read.
  EXPECT_FALSE(v.contains("availability_topic")) << v;
  EXPECT_EQ(v["availability_mode"], "all");
  ASSERT_EQ(v["availability"].size(), 2u) << v;
  EXPECT_EQ(v["availability"][0]["topic"], kBase + "/availability");
  EXPECT_EQ(v["availability"][1]["topic"], kBase + "/state");
  EXPECT_EQ(v["device"]["sw_version"], "MCU 42, library 1.0");
  EXPECT_EQ(v["device"]["identifiers"][0], "norbeck_van7");
  // Discovery goes out at each connection and again once the MCU's version
  // is known; each batch ends with the removal of the switch of output 3.
  const std::string voltage_topic = "homeassistant/sensor/van7/supply_voltage/config";
  const std::string last_topic = "homeassistant/switch/van7/digital_output_3/config";
  ASSERT_TRUE(
      wait_until([&] { return sub.on(last_topic).size() == sub.on(voltage_topic).size(); }, kWait));
  EXPECT_EQ(sub.on(last_topic).back().payload, "");
  // Every entity of the device, under its component.
  const char* const configs[] = {
      "homeassistant/binary_sensor/van7/ignition/config",
      "homeassistant/binary_sensor/van7/digital_input_1/config",
      "homeassistant/binary_sensor/van7/digital_input_3/config",
      "homeassistant/binary_sensor/van7/wifi/config",
      "homeassistant/binary_sensor/van7/digital_output_2/config",
      "homeassistant/sensor/van7/power_type/config",
      "homeassistant/event/van7/event/config",
  };
  std::map<std::string, json> seen;
  for (const char* topic : configs) {
    const auto all = sub.on(topic);
    ASSERT_FALSE(all.empty()) << topic;
    seen[topic] = parse(all.back());
    EXPECT_EQ(seen[topic]["device"]["identifiers"][0], "norbeck_van7") << topic;
    EXPECT_EQ(seen[topic]["device"]["sw_version"], "MCU 42, library 1.0") << topic;
  }
  const json& event_entity = seen["homeassistant/event/van7/event/config"];
  EXPECT_EQ(event_entity["state_topic"], kBase + "/event");
  EXPECT_EQ(event_entity["event_types"], json::array({"shutdown", "alarm"}));
  // Control is off: the outputs are no switches, and no switch is left over.
  EXPECT_FALSE(seen["homeassistant/binary_sensor/van7/wifi/config"].contains("command_topic"));
  EXPECT_EQ(sub.on("homeassistant/switch/van7/wifi/config").back().payload, "");
  // Retained: a subscriber that comes later gets them all at once.
  {
    Subscriber late(broker_->port(), "homeassistant/#");
    for (const char* topic : configs) {
      const auto m = late.wait_for(
          topic, [](const Message&) { return true; }, kWait);
      ASSERT_TRUE(m) << topic;
      EXPECT_TRUE(m->retain) << topic;
      EXPECT_EQ(parse(*m), seen[topic]) << topic;
    }
    EXPECT_TRUE(late.on("homeassistant/switch/van7/wifi/config").empty());
  }

  // The state, retained: a subscriber that comes later gets it at once.
  ASSERT_TRUE(sub.wait_for(
      kBase + "/state", [](const Message&) { return true; }, kWait));
  {
    Subscriber late(broker_->port(), kBase + "/state");
    const auto state = late.wait_for(
        kBase + "/state", [](const Message&) { return true; }, kWait);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->retain);
    const json s = parse(*state);
    EXPECT_EQ(s["values"]["supply_voltage_mv"], 12340);
    EXPECT_EQ(s["values"]["mcu_version"], 42);
    EXPECT_EQ(s["values"]["ignition"], json({{"code", 1}, {"value", true}}));
    EXPECT_EQ(s["values"]["digital_inputs"], json::array({true, false, true}));
    EXPECT_EQ(s["errors"], json::array());
    EXPECT_EQ(s["source"], "direct");
    EXPECT_EQ(s["link"], "up");
    EXPECT_EQ(s["mcu"], "answering");
  }
  // A change is published without waiting for the interval (30 s).
  sim_->command("set voltage 23990");
  EXPECT_TRUE(sub.wait_for(
      kBase + "/state",
      [](const Message& m) { return parse(m)["values"]["supply_voltage_mv"] == 23990; }, 15s))
      << bridge_->log();

  // Events: each once, in order, with its reason.
  struct Case {
    const char* kind;
    int code;
    json reason;
  };
  const Case events[] = {
      {"shutdown", 1, "power-button-off"}, {"alarm", 2, "voltage-high"},
      {"shutdown", 6, "direct-power-off"}, {"shutdown", 9, nullptr},
      {"alarm", 1, "voltage-low"},         {"shutdown", 3, "input-voltage-high"}};
  int seq = 0;
  for (const Case& c : events) send_event(c.kind, c.code, ++seq);
  ASSERT_TRUE(wait_until([&] { return sub.on(kBase + "/event").size() >= 6; }, kWait));
  // Nothing more comes: a state published after the events arrives, and no
  // event has come twice before it.
  sim_->command("set voltage 12000");
  EXPECT_TRUE(sub.wait_for(
      kBase + "/state",
      [](const Message& m) { return parse(m)["values"]["supply_voltage_mv"] == 12000; }, kWait));
  const auto received = sub.on(kBase + "/event");
  ASSERT_EQ(received.size(), 6u);
  // One run: its events and its state carry the same run id.
  const auto last_state = sub.on(kBase + "/state").back();
  const json run_id = parse(last_state)["run_id"];
  EXPECT_TRUE(run_id.is_string() && run_id.get<std::string>().size() == 36) << last_state.payload;
  for (std::size_t i = 0; i < received.size(); ++i) {
    const json e = parse(received[i]);
    EXPECT_FALSE(received[i].retain);
    EXPECT_EQ(e["seq"], i + 1);
    EXPECT_EQ(e["kind"], events[i].kind);
    EXPECT_EQ(e["code"], events[i].code);
    EXPECT_EQ(e["reason"], events[i].reason);
    EXPECT_TRUE(e["time"].is_string() && e["time"].get<std::string>().size() >= 25) << e;
    EXPECT_EQ(e["run_id"], run_id);
  }
}

// The MCU goes away (the simulator ends and its link with it) and comes
// back: the state says so with the library's errors, then has values again.
TEST_F(MqttBridgeTest, StateFollowsTheMcuAwayAndBack) {
  start_broker();
  Subscriber sub(broker_->port(), kBase + "/state");
  start_bridge();
  const auto has_voltage = [](int mv) {
    return [mv](const Message& m) { return parse(m)["values"]["supply_voltage_mv"] == mv; };
  };
  ASSERT_TRUE(sub.wait_for(kBase + "/state", has_voltage(12340), kWait)) << bridge_->log();
  sim_->quit();
  const auto lost = sub.wait_for(
      kBase + "/state",
      [](const Message& m) { return parse(m)["values"]["supply_voltage_mv"].is_null(); }, kWait);
  ASSERT_TRUE(lost) << bridge_->log();
  const json errors = parse(*lost)["errors"];
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0]["item"], "mcu_version");
  EXPECT_LT(errors[0]["code"].get<int>(), 0) << errors;
  EXPECT_TRUE(bridge_->wait_log("the MCU does not answer")) << bridge_->log();

  sim_ = std::make_unique<SimProgram>(NORBECK_MCU_SIM_PATH, dir_ / "com");
  sim_->command("set voltage 13000");
  EXPECT_TRUE(sub.wait_for(kBase + "/state", has_voltage(13000), kWait)) << bridge_->log();
  // Each change of the link is logged once.
  const std::string log = bridge_->log();
  EXPECT_EQ(log.find("the MCU does not answer"), log.rfind("the MCU does not answer")) << log;
}

TEST_F(MqttBridgeTest, LastWillSaysOfflineWhenTheBridgeIsKilledAndAStopSaysItToo) {
  start_broker();
  Subscriber sub(broker_->port(), kBase + "/availability");
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    const std::size_t before = sub.on(kBase + "/availability").size();
    start_bridge();
    ASSERT_TRUE(wait_until(
        [&] {
          const auto all = sub.on(kBase + "/availability");
          return all.size() > before && all.back().payload == "online";
        },
        kWait))
        << bridge_->log();
    const std::size_t online = sub.on(kBase + "/availability").size();
    bridge_->signal(sig);
    const int status = bridge_->wait_exit();
    if (sig == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << bridge_->log();
    }
    ASSERT_TRUE(wait_until(
        [&] {
          const auto all = sub.on(kBase + "/availability");
          return all.size() > online && all.back().payload == "offline";
        },
        kWait));
    // Retained: a newcomer learns it too.
    Subscriber late(broker_->port(), kBase + "/availability");
    EXPECT_TRUE(late.wait_for(kBase + "/availability", "offline", kWait));
  }
}

// The keepalive runs on a timer, not on a periodic wake-up: it must keep
// to a broker that allows less than KeepAliveSec (MQTT 5's Server Keep
// Alive in the CONNACK), which ends a client silent for 1.5 times its
// max_keepalive.
TEST_F(MqttBridgeTest, IdleConnectionKeepsToTheBrokersShorterKeepalive) {
  constexpr int kBrokerKeepalive = 10;
  broker_ =
      std::make_unique<Broker>(dir_, NORBECK_MOSQUITTO_PATH, NORBECK_MOSQUITTO_PASSWD_PATH, "", "",
                               "max_keepalive " + std::to_string(kBrokerKeepalive) + "\n");
  Subscriber sub(broker_->port(), kBase + "/availability");
  start_bridge("", "KeepAliveSec=60\n");
  ASSERT_TRUE(sub.wait_for(kBase + "/availability", "online", kWait)) << bridge_->log();
  // Idle past two of the broker's time-outs.
  std::this_thread::sleep_for(std::chrono::seconds(2 * kBrokerKeepalive) +
                              2 * norbeck::testing::kLoadMargin);
  EXPECT_EQ(broker_->log().find("exceeded timeout"), std::string::npos) << broker_->log();
  EXPECT_EQ(bridge_->log().find("connection lost"), std::string::npos) << bridge_->log();
  EXPECT_EQ(sub.on(kBase + "/availability").back().payload, "online");
}

TEST_F(MqttBridgeTest, CommandsAreRefusedWhenControlIsOff) {
  start_broker();
  sim_->command("set wifi 0");
  Subscriber sub(broker_->port(), kBase + "/#");
  start_bridge();
  ASSERT_TRUE(sub.wait_for(kBase + "/availability", "online", kWait)) << bridge_->log();
  sub.publish(kBase + "/set/wifi", "on");
  const auto result = sub.wait_for(
      kBase + "/result", [](const Message&) { return true; }, kWait);
  ASSERT_TRUE(result) << bridge_->log();
  const json r = parse(*result);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["command"], "wifi");
  EXPECT_EQ(r["payload"], "on");
  EXPECT_NE(r["message"].get<std::string>().find("AllowControl=no"), std::string::npos) << r;
  EXPECT_EQ(sim_field(*sim_, "wifi"), "0");
  EXPECT_TRUE(bridge_->wait_log("command wifi 'on': refused"));
}

// A payload of 10 MB, refused for any reason, is echoed as 64 bytes and its
// length: in the result and in the log, also when it is retained and so
// comes again at each connection.
TEST_F(MqttBridgeTest, RefusedCommandsEchoABoundedExcerpt) {
  const std::string huge(10 * 1024 * 1024, 'x');
  const std::string shown = std::string(64, 'x') + "... (10485760 bytes)";
  struct Case {
    const char* name;
    const char* control;  // AllowControl
    bool retain;
    const char* item;
    const char* message;  // part of the refusal
  };
  const Case cases[] = {
      {"control off", "no", false, "wifi", "AllowControl=no"},
      {"too long", "yes", false, "wifi", "longer than 1024 bytes"},
      // Last: it stays on the broker.
      {"retained", "yes", true, "lan_wake", "retained"},
  };
  start_broker();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subscriber sub(broker_->port(), kBase + "/#");
    // A retained command is there before the bridge subscribes; another
    // comes once it has (its first state follows its subscriptions).
    if (c.retain) {
      sub.publish(kBase + "/set/" + c.item, huge, true);
      // Back from the broker: it holds it now.
      ASSERT_TRUE(sub.wait_for(
          kBase + "/set/" + c.item, [](const Message&) { return true; }, kWait));
    }
    start_bridge(std::string("\n[Control]\nAllowControl=") + c.control + "\n");
    // (Not the retained state of the bridge before: this bridge's own.)
    ASSERT_TRUE(sub.wait_for(
        kBase + "/state", [](const Message& m) { return !m.retain; }, kWait))
        << bridge_->log().substr(0, 4096);
    if (!c.retain) sub.publish(kBase + "/set/" + c.item, huge);
    const auto result = sub.wait_for(
        kBase + "/result", [&](const Message& m) { return parse(m)["command"] == c.item; }, kWait);
    ASSERT_TRUE(result) << bridge_->log().substr(0, 4096);
    const json r = parse(*result);
    EXPECT_EQ(r["ok"], false);
    EXPECT_LT(result->payload.size(), 1024u);
    EXPECT_TRUE(r["payload"] == shown) << r["payload"].dump().substr(0, 256);
    EXPECT_NE(r["message"].get<std::string>().find(c.message), std::string::npos)
        << r["message"].dump().substr(0, 256);
    const std::string logged = std::string("command ") + c.item + " '" + shown + "': refused";
    ASSERT_TRUE(bridge_->wait_log(logged)) << bridge_->log().substr(0, 4096);
    if (c.retain) {
      // Refused once and cleared from the broker: the next connection does
      // not get it again.
      ASSERT_TRUE(bridge_->wait_log("cleared the retained command on " + kBase + "/set/" + c.item))
          << bridge_->log().substr(0, 4096);
      broker_->stop();
      broker_->start();
      ASSERT_TRUE(wait_until(
          [&] {
            return norbeck::testing::occurrences(bridge_->log(), "connected to the broker") >= 2;
          },
          kWait))
          << bridge_->log().substr(0, 4096);
      EXPECT_FALSE(retained_on_broker(kBase + "/set/" + c.item));
      EXPECT_EQ(norbeck::testing::occurrences(bridge_->log(), logged), 1u)
          << bridge_->log().substr(0, 4096);
    }
    EXPECT_LT(bridge_->log().size(), 64u * 1024) << bridge_->log().substr(0, 4096);
    bridge_.reset();
  }
}

// An event-class frame as the line carries it, in the simulator's "raw"
// notation: start byte, escaped payload and CRC, end byte.
std::string event_frame_hex(std::uint8_t cmd, std::uint8_t code) {
  std::vector<std::uint8_t> payload = {0x00, norbeck::kClassEvent, cmd, code};
  payload.push_back(norbeck::frame_crc(payload.data(), payload.size()));
  std::string hex = "F1";
  char b[8];
  for (const std::uint8_t x : payload) {
    if (x >= norbeck::kEscape && x <= 0xF3) {
      std::snprintf(b, sizeof b, " F0 %02X", static_cast<unsigned>(x - norbeck::kEscape));
    } else {
      std::snprintf(b, sizeof b, " %02X", static_cast<unsigned>(x));
    }
    hex += b;
  }
  return hex + " F2";
}

// norbeckd's status, through its control socket.
json control_status(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  std::string in;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, "{\"cmd\":\"status\"}\n", 17) == 17) {
    char buf[4096];
    while (in.find('\n') == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  return json::parse(in.substr(0, in.find('\n')), nullptr, false);
}

// Bursts of events in single writes on the line (shutdown+alarm pairs, runs
// of 10) with every core busy reach the subscriber all, once each and in the
// MCU's order: when the bridge reads the line itself, and when it takes them
// from norbeckd's history (then with the history's numbers and id).
TEST_F(MqttBridgeTest, BurstsOfEventsArriveInTheMcusOrderDirectAndThroughNorbeckd) {
  start_broker();
  struct Mode {
    const char* name;
    bool service;
  };
  for (const Mode mode : {Mode{"direct", false}, Mode{"through norbeckd", true}}) {
    SCOPED_TRACE(mode.name);
    std::unique_ptr<norbeck::testing::ServiceProcess> service;
    const std::string control = dir_ / "control.sock";
    if (mode.service) {
      service = start_norbeckd();
      ASSERT_TRUE(service->wait_ready()) << service->log();
    }
    Subscriber sub(broker_->port(), kBase + "/#");
    bridge_ = std::make_unique<BridgeProcess>(dir_, config_through(mode.service));
    ASSERT_TRUE(sub.wait_for(
        kBase + "/state",
        [&](const Message& m) {
          return !m.retain && parse(m)["source"] == (mode.service ? "norbeckd" : "direct");
        },
        kWait))
        << bridge_->log();
    if (mode.service) {
      ASSERT_TRUE(bridge_->wait_log("following norbeckd's history")) << bridge_->log();
    }

    // Alarm codes number the events; shutdown codes alternate.
    std::vector<std::pair<std::string, int>> expected;
    std::vector<std::string> writes;
    int n = 0;
    auto add = [&](std::string& hex, bool shutdown) {
      const int code = shutdown ? 2 + (n % 2) : 10 + n;
      ++n;
      hex += (hex.empty() ? "" : " ") +
             event_frame_hex(shutdown ? 0x02 : 0x03, static_cast<std::uint8_t>(code));
      expected.emplace_back(shutdown ? "shutdown" : "alarm", code);
    };
    for (int pair = 0; pair < 5; ++pair) {
      std::string hex;
      add(hex, true);
      add(hex, false);
      writes.push_back(hex);
    }
    for (int run = 0; run < 3; ++run) {
      std::string hex;
      for (int i = 0; i < 10; ++i) add(hex, i % 3 == 0);
      writes.push_back(hex);
    }
    {
      BusyCores busy;
      for (const std::string& hex : writes) {
        ASSERT_EQ(sim_->command("raw " + hex).rfind("ok", 0), 0u);
      }
      ASSERT_TRUE(
          wait_until([&] { return sub.on(kBase + "/event").size() >= expected.size(); }, kWait))
          << sub.on(kBase + "/event").size() << " of " << expected.size() << "\n"
          << bridge_->log();
    }
    // Nothing more comes.
    std::this_thread::sleep_for(500ms);
    const auto events = sub.on(kBase + "/event");
    const json history_id = mode.service ? control_status(control)["history_id"] : json(nullptr);
    std::vector<std::pair<std::string, int>> got;
    std::uint64_t previous = 0;
    for (const Message& m : events) {
      const json e = parse(m);
      got.emplace_back(e["kind"], e["code"]);
      EXPECT_GT(e["seq"].get<std::uint64_t>(), previous) << e;
      previous = e["seq"];
      if (mode.service) {
        EXPECT_EQ(e["run_id"], history_id) << e;
      }
    }
    EXPECT_EQ(got, expected);
    bridge_.reset();
    if (service) {
      EXPECT_EQ(service->stop(), 0) << service->log();
    }
  }
}

// When norbeckd goes away and comes back with the same history, the bridge
// resumes after the last entry it took: the events norbeckd recorded before
// the bridge was back are published, none twice, in order, under the same
// run_id (the history's id).
TEST_F(MqttBridgeTest, ResumesNorbeckdsHistoryAfterItRestarts) {
  start_broker();
  auto service = start_norbeckd();
  ASSERT_TRUE(service->wait_ready()) << service->log();
  Subscriber sub(broker_->port(), kBase + "/event");
  bridge_ = std::make_unique<BridgeProcess>(dir_, config_through(true));
  ASSERT_TRUE(bridge_->wait_log("following norbeckd's history")) << bridge_->log();
  std::vector<int> expected;
  auto alarm = [&](int code) {
    sim_->command("raw " + event_frame_hex(0x03, static_cast<std::uint8_t>(code)));
    expected.push_back(code);
  };
  for (const int code : {11, 12, 13}) alarm(code);
  ASSERT_TRUE(wait_until([&] { return sub.on(kBase + "/event").size() == 3; }, kWait))
      << bridge_->log();
  const std::string id = control_status(dir_ / "control.sock")["history_id"];

  ASSERT_EQ(service->stop(), 0) << service->log();
  ASSERT_TRUE(bridge_->wait_log("norbeckd does not answer")) << bridge_->log();
  service->start();
  ASSERT_TRUE(service->wait_ready()) << service->log();
  // At once, before the bridge follows again (it tries once a second).
  for (const int code : {14, 15}) alarm(code);
  ASSERT_TRUE(wait_until([&] { return sub.on(kBase + "/event").size() >= 5; }, kWait))
      << bridge_->log();
  alarm(16);
  ASSERT_TRUE(wait_until([&] { return sub.on(kBase + "/event").size() >= 6; }, kWait))
      << bridge_->log();
  std::this_thread::sleep_for(500ms);
  std::vector<int> got;
  std::uint64_t previous = 0;
  for (const Message& m : sub.on(kBase + "/event")) {
    const json e = parse(m);
    got.push_back(e["code"]);
    EXPECT_EQ(e["run_id"], id) << e;
    EXPECT_GT(e["seq"].get<std::uint64_t>(), previous) << e;
    previous = e["seq"];
  }
  EXPECT_EQ(got, expected) << bridge_->log();
  bridge_.reset();
  EXPECT_EQ(service->stop(), 0) << service->log();
}

// A retained command is refused whenever it was published: before the bridge
// subscribed (the broker hands it over at the subscription) or while it is
// subscribed (MQTT 5's retain-as-published shows the flag).  The MCU gets no
// control frame, and the command is cleared from the broker.
TEST_F(MqttBridgeTest, RetainedCommandsAreRefusedAndClearedWheneverPublished) {
  start_broker();
  sim_->command("set lan 0");
  Subscriber sub(broker_->port(), kBase + "/#");
  sub.publish(kBase + "/set/lan_wake", "on", true);
  ASSERT_TRUE(sub.wait_for(kBase + "/set/lan_wake", "on", kWait));
  start_bridge("\n[Control]\nAllowControl=yes\n");
  ASSERT_TRUE(bridge_->wait_log("connected to the broker")) << bridge_->log();
  ASSERT_TRUE(bridge_->wait_log("cleared the retained command on " + kBase + "/set/lan_wake"))
      << bridge_->log();
  // While it runs, on another item.
  sub.publish(kBase + "/set/wifi", "on", true);
  ASSERT_TRUE(bridge_->wait_log("cleared the retained command on " + kBase + "/set/wifi"))
      << bridge_->log();
  for (const char* item : {"lan_wake", "wifi"}) {
    SCOPED_TRACE(item);
    const auto result = sub.wait_for(
        kBase + "/result", [&](const Message& m) { return parse(m)["command"] == item; }, kWait);
    ASSERT_TRUE(result) << bridge_->log();
    const json r = parse(*result);
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["code"].is_null()) << r;
    EXPECT_NE(r["message"].get<std::string>().find("retained"), std::string::npos) << r;
    EXPECT_FALSE(retained_on_broker(kBase + "/set/" + item));
  }
  // A command that is not retained still works: the line carried a control
  // frame for it, and none before.
  const std::string before = sim_->command("received");
  EXPECT_EQ(before.find("F1 00 03 "), std::string::npos) << before;
  sub.publish(kBase + "/set/wifi", "on");
  ASSERT_TRUE(sub.wait_for(
      kBase + "/result", [](const Message& m) { return parse(m)["ok"] == true; }, kWait))
      << bridge_->log();
  EXPECT_EQ(sim_field(*sim_, "lan"), "0");
  EXPECT_EQ(sim_field(*sim_, "wifi"), "1");
  EXPECT_NE(sim_->command("received").find("F1 00 03 "), std::string::npos);
  // Each refused once: the clearing itself is no command.
  EXPECT_EQ(norbeck::testing::occurrences(bridge_->log(), "': refused: a retained command"), 2u)
      << bridge_->log();
}

// A broker that speaks MQTT 3.1.1 only: it refuses the MQTT 5 CONNECT with
// "unacceptable protocol version" and accepts a 3.1.1 CONNECT.  Records the
// protocol level of each CONNECT.
class Mqtt311Broker {
 public:
  Mqtt311Broker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Mqtt311Broker() {
    stop_ = true;
    thread_.join();
    for (const int fd : kept_) ::close(fd);
    ::close(fd_);
  }
  Mqtt311Broker(const Mqtt311Broker&) = delete;
  Mqtt311Broker& operator=(const Mqtt311Broker&) = delete;
  int port() const { return port_; }
  std::vector<int> levels() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return levels_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The fixed header, the remaining length, "\0\4MQTT" and the level.
      std::string in;
      char buf[512];
      std::size_t level_at = 0;
      while (!stop_) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) != 1) continue;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        std::size_t i = 1;
        while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0x80) != 0) ++i;
        if (i < in.size() && in.size() > i + 7) {
          level_at = i + 7;
          break;
        }
      }
      if (level_at == 0) {
        ::close(c);
        continue;
      }
      const int level = static_cast<unsigned char>(in[level_at]);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        levels_.push_back(level);
      }
      const unsigned char connack[4] = {0x20, 0x02, 0x00,
                                        static_cast<unsigned char>(level == 4 ? 0x00 : 0x01)};
      (void)::write(c, connack, sizeof connack);
      if (level == 4) {
        kept_.push_back(c);  // the rest is never answered; enough for the test
      } else {
        ::close(c);
      }
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> kept_;
  mutable std::mutex mutex_;
  std::vector<int> levels_;
};

// The bridge speaks MQTT 5 first and falls back to 3.1.1, at once and for
// good, when the broker refuses version 5.
TEST_F(MqttBridgeTest, FallsBackToMqtt311WhenTheBrokerRefusesVersion5) {
  Mqtt311Broker broker;
  bridge_ = std::make_unique<BridgeProcess>(dir_, config("", "", broker.port()));
  ASSERT_TRUE(bridge_->wait_log("connected to the broker")) << bridge_->log();
  EXPECT_EQ(broker.levels(), (std::vector<int>{5, 4})) << bridge_->log();
  EXPECT_NE(bridge_->log().find("does not speak MQTT 5"), std::string::npos) << bridge_->log();
}

TEST_F(MqttBridgeTest, CommandsAreCheckedAppliedReadBackAndNeverStoredInFlash) {
  start_broker();
  sim_->command("set wifi 0");
  sim_->command("set lan 0");
  sim_->command("set wwan 0");
  sim_->command("set mdo 0");
  Subscriber sub(broker_->port(), kBase + "/#");
  // A retained command would act again at every reconnection: refused.
  sub.publish(kBase + "/set/lan_wake", "on", true);
  start_bridge("\n[Control]\nAllowControl=yes\n");
  ASSERT_TRUE(sub.wait_for(kBase + "/availability", "online", kWait)) << bridge_->log();
  ASSERT_TRUE(wait_until([&] { return !sub.on(kBase + "/result").empty(); }, kWait));
  const json retained = parse(sub.on(kBase + "/result")[0]);
  EXPECT_EQ(retained["ok"], false);
  EXPECT_NE(retained["message"].get<std::string>().find("retained"), std::string::npos);
  EXPECT_EQ(sim_field(*sim_, "lan"), "0");

  struct Case {
    const char* item;
    const char* payload;
    bool ok;
    const char* field;  // the simulator's field and its value afterwards
    const char* after;
    json value;  // the value read back, as published
  };
  const Case cases[] = {
      {"wifi", "on", true, "wifi", "1", {{"code", 1}, {"value", true}}},
      {"wifi", "maybe", false, "wifi", "1", nullptr},
      {"lan_wake", "ON", true, "lan", "1", {{"code", 1}, {"value", true}}},
      // WWAN: power is bit 1, wake bit 0 of the MCU's byte.
      {"wwan",
       R"({"power": true})",
       true,
       "wwan",
       "2",
       {{"code", {{"power", 1}, {"wake", 0}}}, {"power", true}, {"wake", false}}},
      {"wwan/wake",
       "true",
       true,
       "wwan",
       "3",
       {{"code", {{"power", 1}, {"wake", 1}}}, {"power", true}, {"wake", true}}},
      {"wwan", R"({"power": "yes"})", false, "wwan", "3", nullptr},
      {"wwan", R"({"radio": true})", false, "wwan", "3", nullptr},
      {"digital_outputs", "[true, false, true]", true, "mdo", "5",
       json::array({true, false, true})},
      {"digital_outputs/2", "1", true, "mdo", "7", json::array({true, true, true})},
      {"digital_outputs/1", "off", true, "mdo", "6", json::array({false, true, true})},
      {"digital_outputs", "[true, false]", false, "mdo", "6", nullptr},
      {"digital_outputs/4", "on", false, "mdo", "6", nullptr},
      {"sim", "2", false, "sim_card", "0", nullptr},
  };
  std::size_t answered = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.item) + " " + c.payload);
    sub.publish(kBase + "/set/" + c.item, c.payload);
    ASSERT_TRUE(wait_until([&] { return sub.on(kBase + "/result").size() > answered; }, kWait))
        << bridge_->log();
    const json r = parse(sub.on(kBase + "/result")[answered++]);
    EXPECT_EQ(r["command"], c.item);
    EXPECT_EQ(r["payload"], c.payload);
    EXPECT_EQ(r["ok"], c.ok) << r;
    EXPECT_EQ(sim_field(*sim_, c.field), c.after);
    if (c.ok) {
      EXPECT_EQ(r["code"], 1);
      EXPECT_EQ(r["value"], c.value) << r;
    } else {
      EXPECT_TRUE(r["code"].is_null()) << r;
      EXPECT_EQ(r["message"].get<std::string>().rfind("refused: ", 0), 0u) << r;
    }
  }
  // An MCU that does not accept: the result says so with its code.
  sim_->command("fault result 0 cmd 0x16 count 1");
  sub.publish(kBase + "/set/wifi", "off");
  ASSERT_TRUE(wait_until([&] { return sub.on(kBase + "/result").size() > answered; }, kWait));
  const json refused = parse(sub.on(kBase + "/result")[answered]);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["code"], 0);
  EXPECT_EQ(refused["value"], json({{"code", 1}, {"value", true}}));
  EXPECT_EQ(sim_field(*sim_, "wifi"), "1");

  EXPECT_EQ(sim_field(*sim_, "flash_updates"), "0");
  // Each command is logged.
  EXPECT_NE(bridge_->log().find("command digital_outputs/2 '1': digital_outputs set"),
            std::string::npos);
}

TEST_F(MqttBridgeTest, EventsAreHeldWhileTheBrokerIsAwayAndSentInOrderWhenItIsBack) {
  struct Case {
    int queue_size;
    int events;  // sent while the broker is away
    int first_delivered;
    int dropped;
  };
  const Case cases[] = {{100, 5, 1, 0}, {3, 5, 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("QueueSize=" + std::to_string(c.queue_size));
    // A broker of its own for each case (its persistence starts empty).
    TempDir broker_dir;
    broker_ =
        std::make_unique<Broker>(broker_dir, NORBECK_MOSQUITTO_PATH, NORBECK_MOSQUITTO_PASSWD_PATH);
    // A persistent session: the broker keeps what comes while the test's
    // subscriber is reconnecting.
    auto sub = std::make_unique<Subscriber>(broker_->port(), kBase + "/#", "test-events");
    start_bridge("QueueSize=" + std::to_string(c.queue_size) + "\n");
    ASSERT_TRUE(sub->wait_for(kBase + "/availability", "online", kWait)) << bridge_->log();

    broker_->stop();
    ASSERT_TRUE(bridge_->wait_log("events are kept")) << bridge_->log();
    for (int i = 1; i <= c.events; ++i) send_event(i % 2 ? "shutdown" : "alarm", i, i);
    EXPECT_TRUE(sub->on(kBase + "/event").empty());
    if (c.dropped > 0) {
      EXPECT_TRUE(bridge_->wait_log("oldest events dropped"));
    }

    broker_->start();
    ASSERT_TRUE(sub->wait_subscribed(2, kWait));
    const std::size_t expected = static_cast<std::size_t>(c.events - c.first_delivered + 1);
    ASSERT_TRUE(wait_until([&] { return sub->on(kBase + "/event").size() >= expected; }, kWait))
        << bridge_->log();
    const auto got = sub->on(kBase + "/event");
    ASSERT_EQ(got.size(), expected);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const json e = parse(got[i]);
      const int seq = c.first_delivered + static_cast<int>(i);
      EXPECT_EQ(e["seq"], seq);
      EXPECT_EQ(e["code"], seq);
      EXPECT_EQ(e["kind"], seq % 2 ? "shutdown" : "alarm");
    }
    // The state counts what was dropped.
    EXPECT_TRUE(sub->wait_for(
        kBase + "/state", [&](const Message& m) { return parse(m)["events_dropped"] == c.dropped; },
        kWait));
    bridge_.reset();
    sub.reset();
    broker_.reset();
  }
}

TEST_F(MqttBridgeTest, PasswordFromAFileOnlyTheServiceMayRead) {
  start_broker("fleet", "s3cret word");
  const std::string good = dir_ / "password";
  TempDir::write_file(good, "s3cret word\n");
  ::chmod(good.c_str(), 0600);
  const std::string wrong = dir_ / "wrong-password";
  TempDir::write_file(wrong, "guess\n");
  ::chmod(wrong.c_str(), 0600);
  const std::string shared = dir_ / "shared-password";
  TempDir::write_file(shared, "s3cret word\n");
  ::chmod(shared.c_str(), 0640);

  Subscriber sub(broker_->port(), kBase + "/availability", "", "fleet", "s3cret word");
  {
    start_bridge("", "User=fleet\nPasswordFile=" + good + "\n");
    EXPECT_TRUE(sub.wait_for(kBase + "/availability", "online", kWait)) << bridge_->log();
    bridge_.reset();
  }
  struct Case {
    const char* name;
    std::string broker_keys;
    const char* log;
  };
  const Case refused[] = {
      {"wrong password", "User=fleet\nPasswordFile=" + wrong + "\n", "refused the connection"},
      {"no user", "", "refused the connection"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    start_bridge("", c.broker_keys);
    EXPECT_TRUE(bridge_->wait_log(c.log)) << bridge_->log();
    bridge_.reset();
  }
  // A password file its group may read: refused before anything starts.
  start_bridge("", "User=fleet\nPasswordFile=" + shared + "\n");
  const int status = bridge_->wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(bridge_->log().find("mode 0640"), std::string::npos) << bridge_->log();
  EXPECT_NE(bridge_->log().find("chmod 600 " + shared), std::string::npos) << bridge_->log();
}

// A certificate authority, a broker certificate for 127.0.0.1 and a client
// certificate, made with openssl in the test's directory.
struct Certificates {
  std::string ca, server_cert, server_key, client_cert, client_key;
};
bool make_certificates(const TempDir& dir, Certificates& out) {
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), NORBECK_OPENSSL_PATH);
    ChildProgram p(args, false, dir / "openssl.log");
    const int status = p.wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  out.ca = dir / "ca.crt";
  const std::string ca_key = dir / "ca.key";
  TempDir::write_file(dir / "server.ext", "subjectAltName=IP:127.0.0.1\n");
  if (!run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca_key, "-out", out.ca, "-days", "2", "-subj", "/CN=norbeck test CA"}))
    return false;
  for (const std::string who : {"server", "client"}) {
    const std::string key = dir / (who + ".key"), csr = dir / (who + ".csr"),
                      cert = dir / (who + ".crt");
    std::vector<std::string> sign = {
        "x509", "-req", "-in",   csr, "-CA", out.ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert,   "-days", "2"};
    if (who == "server") {
      sign.push_back("-extfile");
      sign.push_back(dir / "server.ext");
    }
    if (!run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", key, "-out", csr, "-subj",
              "/CN=" + (who == "server" ? std::string("127.0.0.1") : who)}) ||
        !run(sign))
      return false;
    (who == "server" ? out.server_cert : out.client_cert) = cert;
    (who == "server" ? out.server_key : out.client_key) = key;
  }
  return true;
}

TEST_F(MqttBridgeTest, TlsWithTheBrokersCaAndAClientCertificate) {
  Certificates certs;
  ASSERT_TRUE(make_certificates(dir_, certs)) << norbeck::testing::read_file(dir_ / "openssl.log");
  broker_ = std::make_unique<Broker>(
      dir_, NORBECK_MOSQUITTO_PATH, NORBECK_MOSQUITTO_PASSWD_PATH, "", "",
      "cafile " + certs.ca + "\ncertfile " + certs.server_cert + "\nkeyfile " + certs.server_key +
          "\nrequire_certificate true\n");
  Subscriber sub(broker_->port(), kBase + "/availability", "", "", "",
                 Subscriber::Tls{certs.ca, certs.client_cert, certs.client_key});
  start_bridge("", "TLS=yes\nCAFile=" + certs.ca + "\nCertFile=" + certs.client_cert +
                       "\nKeyFile=" + certs.client_key + "\n");
  EXPECT_TRUE(sub.wait_for(kBase + "/availability", "online", kWait)) << bridge_->log();
  bridge_.reset();

  // Without its certificate the broker does not let the bridge in; without
  // the CA the bridge does not trust the broker.  Both are logged.
  const std::string without_cert[] = {"TLS=yes\nCAFile=" + certs.ca + "\n",
                                      "TLS=yes\nCAFile=" + certs.client_cert +
                                          "\nCertFile=" + certs.client_cert +
                                          "\nKeyFile=" + certs.client_key + "\n"};
  for (const std::string& keys : without_cert) {
    SCOPED_TRACE(keys);
    start_bridge("", keys);
    EXPECT_TRUE(bridge_->wait_log("cannot connect to the broker 127.0.0.1:")) << bridge_->log();
    EXPECT_EQ(bridge_->log().find("connected to the broker"), std::string::npos) << bridge_->log();
    bridge_.reset();
  }
}

// A loopback listener that never answers MQTT.  With `full`, its accept
// queue is full from the start (backlog 0 and one connection of its own):
// the kernel drops further connection requests, so a client's TCP connect
// stays pending for minutes.  Otherwise the kernel accepts a client's
// connection, which then waits unanswered in the queue.
class SilentListener {
 public:
  explicit SilentListener(bool full) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, full ? 0 : 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(a.sin_port);
    if (full) {
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (filler_ < 0 || (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
                          errno != EINPROGRESS)) {
        throw std::runtime_error("cannot connect to the test's listener");
      }
      // Established (and so in the queue) once writable.
      pollfd p{filler_, POLLOUT, 0};
      if (::poll(&p, 1, 20000) != 1) throw std::runtime_error("the filler did not connect");
    }
  }
  ~SilentListener() {
    for (const int fd : {fd_, filler_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // Whether a connection request to the port waits for its answer (a socket
  // in SYN-SENT in /proc/net/tcp).
  bool connect_pending() const {
    char remote[16];
    std::snprintf(remote, sizeof remote, ":%04X", static_cast<unsigned>(port_));
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, rem, state;
      fields >> slot >> local >> rem >> state;
      if (rem.size() > 5 && rem.compare(rem.size() - 5, 5, remote) == 0 && state == "02")
        return true;
    }
    return false;
  }
  // Whether a connection waits in the accept queue.
  bool connection_waiting() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Accepts the waiting connection and reads what the client sent until it
  // closed.
  std::string received() const {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return "";
    std::string data;
    char buf[512];
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
    return data;
  }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// The size of the MQTT packet at the start of `data` (fixed header and
// remaining length); 0 when it is incomplete.
std::size_t mqtt_packet_size(const std::string& data) {
  std::size_t remaining = 0, shift = 0, i = 1;
  for (; i < data.size() && i <= 4; ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    remaining |= static_cast<std::size_t>(b & 0x7f) << shift;
    shift += 7;
    if ((b & 0x80) == 0) return 1 + i + remaining <= data.size() ? 1 + i + remaining : 0;
  }
  return 0;
}

TEST_F(MqttBridgeTest, StopsAtOnceWhileTheBrokerDoesNotAnswer) {
  // A stop waits for nothing here (no connection to say "offline" on); the
  // connection attempts it cuts short would last minutes.
  constexpr auto kStopBound = 5s;
  struct Case {
    const char* name;
    bool full;  // the TCP connect stays pending; else no CONNACK comes
  };
  for (const Case& c : {Case{"TCP connect pending", true}, Case{"CONNACK awaited", false}}) {
    SCOPED_TRACE(c.name);
    SilentListener broker(c.full);
    bridge_ = std::make_unique<BridgeProcess>(dir_, config("", "", broker.port()));
    ASSERT_TRUE(wait_until(
        [&] { return c.full ? broker.connect_pending() : broker.connection_waiting(); }, kWait))
        << bridge_->log();
    const auto stop = std::chrono::steady_clock::now();
    bridge_->signal(SIGTERM);
    int status = bridge_->wait_exit(kStopBound);
    const auto took = std::chrono::steady_clock::now() - stop;
    if (status == -1) {
      bridge_->signal(SIGKILL);
      status = bridge_->wait_exit();
    }
    EXPECT_TRUE(took < kStopBound && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, status "
        << status << "\n"
        << bridge_->log();
    EXPECT_NE(bridge_->log().find("stopping (SIGTERM)"), std::string::npos) << bridge_->log();
    if (!c.full) {
      // The bridge sent its CONNECT and nothing after it.
      const std::string sent = broker.received();
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(static_cast<unsigned char>(sent[0]), 0x10) << "not a CONNECT";
      EXPECT_EQ(mqtt_packet_size(sent), sent.size()) << sent.size() << " bytes";
    }
    bridge_.reset();
  }
}

TEST_F(MqttBridgeTest, CheckConfigNamesFileLineAndKey) {
  start_broker();
  struct Case {
    std::string extra;
    std::string error;  // after "<file>:"
  };
  const Case cases[] = {
      {"\n[Control]\nAllowControl=perhaps\n",
       "18: [Control] AllowControl: 'perhaps' is not yes or no"},
      // Topics the broker would refuse (the bridge would publish nothing).
      {"\n[Topics]\nPrefix=fleet\xff\n",
       "18: [Topics] Prefix: 'fleet\\xff' makes the topic 'fleet\\xff/van7/availability', which is "
       "not valid UTF-8 or holds a control character"},
      {"\n[Topics]\nDiscoveryPrefix=ha\xc2\x9b\n",
       "18: [Topics] DiscoveryPrefix: 'ha\\xc2\\x9b' makes the topic"},
  };
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string path = config(c.extra);
    // --check-config says so, and so does a start.
    for (const bool check_only : {true, false}) {
      std::vector<std::string> args = {NORBECK_MQTT_PATH, "--config", path, "--log-target=stderr"};
      if (check_only) args.emplace_back("--check-config");
      const std::string log = dir_ / ("check-" + std::to_string(++runs) + ".log");
      ChildProgram run(args, false, log);
      int status = -1;
      wait_until([&] { return run.ended(&status); }, kWait);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      const std::string out = norbeck::testing::read_file(log);
      EXPECT_NE(out.find(path + ":" + c.error), std::string::npos) << out;
    }
  }
}

// Home Assistant saying "online" 1,000 times: the discovery configs go again
// at most once every 5 s, and the bridge's memory stays where it was.
TEST_F(MqttBridgeTest, OnlineStormRepublishesTheConfigsAFewTimesInBoundedMemory) {
  constexpr int kOnlines = 1000;
  constexpr auto kInterval = 5s;  // documented: at most one set of configs in this time
  start_broker();
  Subscriber sub(broker_->port(), "homeassistant/#");
  Subscriber results(broker_->port(), kBase + "/result");
  start_bridge();
  const auto configs = [&] {
    std::size_t n = 0;
    for (const Message& m : sub.messages()) {
      n += m.topic.size() > 7 && m.topic.compare(m.topic.size() - 7, 7, "/config") == 0;
    }
    return n;
  };
  // The last of the first set: the removal of a switch (control is off).
  ASSERT_TRUE(sub.wait_for("homeassistant/switch/van7/digital_output_3/config", "", kWait))
      << bridge_->log();
  const auto first_set_at = std::chrono::steady_clock::now();
  const std::size_t set = configs();
  ASSERT_GT(set, 10u);
  const long peak_before = norbeck::testing::proc_status_kb(bridge_->pid(), "VmHWM");
  ASSERT_GT(peak_before, 0);

  for (int i = 0; i < kOnlines; ++i) sub.publish("homeassistant/status", "online");
  // A command after them: its result comes once the bridge has taken every
  // "online" (one connection's messages keep their order).
  sub.publish(kBase + "/set/wifi", "on");
  ASSERT_TRUE(results.wait_for(
      kBase + "/result", [](const Message&) { return true; }, 120s))
      << bridge_->log();
  const auto storm = std::chrono::steady_clock::now() - first_set_at;
  // The last "online" is answered with one more set.
  EXPECT_TRUE(wait_until([&] { return configs() >= 2 * set; }, kInterval + kWait))
      << configs() << " configs, " << set << " in a set";
  std::this_thread::sleep_for(norbeck::testing::kLoadMargin);
  // The first set, one per interval while the storm lasted, and the last.
  const auto intervals = static_cast<std::size_t>(storm / kInterval) + 1;
  EXPECT_LE(configs(), set * (2 + intervals))
      << configs() << " configs, " << set << " in a set, the storm lasted "
      << std::chrono::duration_cast<std::chrono::milliseconds>(storm).count() << " ms";
  const long peak_after = norbeck::testing::proc_status_kb(bridge_->pid(), "VmHWM");
  const long bound_kb = (norbeck::testing::kSanitizedBuild ? 128 : 32) * 1024;
  EXPECT_LT(peak_after - peak_before, bound_kb)
      << "peak RSS " << peak_before << " kB before, " << peak_after << " kB after";
}

}  // namespace
