// The fleet's broker layout (bench/fleet/broker/fleet.acl) against Debian's
// mosquitto started by the test: a user per vehicle (user name = NodeId),
// the shipped ACL file and `use_username_as_clientid`.  A vehicle publishes
// only under its own node id and reads only its own commands; consumers read
// everything; and the real bridge, logged in as its vehicle, gets all its
// topics through (availability and its will, state, events, discovery,
// commands and results).
#include <mosquitto.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt_support.h"
#include "service_process.h"

#ifndef NORBECK_FLEET_ACL
#  error "NORBECK_FLEET_ACL must name the fleet's ACL file"
#endif

namespace {

using namespace std::chrono_literals;
using norbeck::testing::ChildProgram;
using norbeck::testing::free_port;
using norbeck::testing::port_accepts;
using norbeck::testing::read_file;
using norbeck::testing::SimProgram;
using norbeck::testing::TempDir;
using norbeck::testing::wait_until;

// Generous: the machine may be loaded and the build instrumented.
constexpr auto kWait = 30s;
const char* const kPassword = "fleet-secret";

// A client logged in as `user`, subscribed to `topics` (QoS 1), recording
// every message and how often its connection was lost.
class Client {
 public:
  Client(int port, const std::string& user, const std::vector<std::string>& topics,
         const std::string& client_id = "")
      : topics_(topics) {
    mosquitto_lib_init();
    const std::string id = client_id.empty() ? user + "-client" : client_id;
    mosq_ = mosquitto_new(id.c_str(), true, this);
    if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
    mosquitto_username_pw_set(mosq_, user.c_str(), kPassword);
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
      auto* c = static_cast<Client*>(self);
      if (rc != 0) return;
      for (const std::string& t : c->topics_) mosquitto_subscribe(m, nullptr, t.c_str(), 1);
      const std::lock_guard<std::mutex> lock(c->mutex_);
      ++c->connects_;
    });
    mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int) {
      auto* c = static_cast<Client*>(self);
      const std::lock_guard<std::mutex> lock(c->mutex_);
      ++c->disconnects_;
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* c = static_cast<Client*>(self);
      const std::lock_guard<std::mutex> lock(c->mutex_);
      ++c->subacks_;
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* c = static_cast<Client*>(self);
      const std::lock_guard<std::mutex> lock(c->mutex_);
      c->messages_.emplace_back(m->topic, m->payloadlen > 0
                                              ? std::string(static_cast<const char*>(m->payload),
                                                            static_cast<std::size_t>(m->payloadlen))
                                              : std::string());
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      throw std::runtime_error("cannot connect as " + user);
    }
    const std::size_t want = topics_.size();
    if (!wait_until(
            [&] {
              const std::lock_guard<std::mutex> lock(mutex_);
              return connects_ > 0 && subacks_ >= static_cast<int>(want);
            },
            kWait)) {
      throw std::runtime_error(user + " did not connect and subscribe");
    }
  }
  ~Client() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void publish(const std::string& topic, const std::string& payload, bool retain = false) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
  }
  // Every message received, as (topic, payload).
  std::vector<std::pair<std::string, std::string>> messages() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  bool has(const std::string& topic, const std::string& payload = "") const {
    for (const auto& [t, p] : messages()) {
      if (t == topic && (payload.empty() || p == payload)) return true;
    }
    return false;
  }
  bool wait_for(const std::string& topic, const std::string& payload = "") const {
    return wait_until([&] { return has(topic, payload); }, kWait);
  }
  int disconnects() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return disconnects_;
  }

 private:
  std::vector<std::string> topics_;
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> messages_;
  int connects_ = 0, disconnects_ = 0, subacks_ = 0;
};

// mosquitto with a user per vehicle, a consumer and an operator, and the
// fleet's ACL file as shipped.
class FleetAclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string passwords = dir_ / "fleet.passwd";
    bool first = true;
    for (const char* user : {"v1", "v2", "fleet-consumer", "fleet-operator"}) {
      std::vector<std::string> args = {NORBECK_MOSQUITTO_PASSWD_PATH, "-b"};
      if (first) args.emplace_back("-c");
      args.insert(args.end(), {passwords, user, kPassword});
      ChildProgram make(args, false, dir_ / "mosquitto_passwd.log");
      ASSERT_EQ(make.wait(), 0) << read_file(dir_ / "mosquitto_passwd.log");
      first = false;
    }
    ::chmod(passwords.c_str(), 0600);
    port_ = free_port();
    std::string text = "listener " + std::to_string(port_) +
                       " 127.0.0.1\nallow_anonymous false\npassword_file " + passwords +
                       "\nacl_file " + NORBECK_FLEET_ACL +
                       "\nuse_username_as_clientid true\nlog_dest stderr\nlog_type all\n";
    if (::geteuid() == 0) text += "user root\n";
    TempDir::write_file(dir_ / "broker.conf", text);
    broker_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{NORBECK_MOSQUITTO_PATH, "-c", dir_ / "broker.conf"}, false,
        dir_ / "broker.log");
    ASSERT_TRUE(wait_until([&] { return port_accepts(port_) || broker_->ended(); }, kWait) &&
                !broker_->ended())
        << read_file(dir_ / "broker.log");
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProgram> broker_;
};

TEST_F(FleetAclTest, AVehiclePublishesOnlyAsItselfAndReadsOnlyItsOwnCommands) {
  Client consumer(port_, "fleet-consumer", {"norbeck/#", "homeassistant/#"});
  Client operator_(port_, "fleet-operator", {"norbeck/+/result"});
  // Each vehicle tries to read every vehicle's commands.
  Client v1(port_, "v1", {"norbeck/+/set/#", "norbeck/v2/set/#"});
  Client v2(port_, "v2", {"norbeck/+/set/#"});

  // (topic, allowed) for what v1 publishes, in this order; a marker last:
  // the broker takes one client's messages in order, so once the marker is
  // in, whatever of these it would pass on is in too.
  const struct {
    const char* topic;
    bool allowed;
  } cases[] = {
      {"norbeck/v1/availability", true},
      {"norbeck/v1/state", true},
      {"norbeck/v1/event", true},
      {"norbeck/v1/result", true},
      {"homeassistant/sensor/v1/supply_voltage/config", true},
      {"norbeck/v2/availability", false},
      {"norbeck/v2/state", false},
      {"norbeck/v2/event", false},
      {"norbeck/v2/result", false},
      {"homeassistant/sensor/v2/supply_voltage/config", false},
      {"norbeck/v2/set/wifi", false},
      {"norbeck/v1/set/wifi", false},  // no vehicle commands itself
      {"norbeck/v1/other", false},
      {"norbeck/v1", false},
      {"fleet/v1/event", false},
  };
  for (const auto& c : cases) v1.publish(c.topic, std::string("from v1 to ") + c.topic);
  v1.publish("norbeck/v1/event", "marker");
  ASSERT_TRUE(consumer.wait_for("norbeck/v1/event", "marker"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(consumer.has(c.topic, std::string("from v1 to ") + c.topic), c.allowed);
  }
  EXPECT_FALSE(v2.has("norbeck/v2/set/wifi"));

  // Commands: the operator's reach only their vehicle; a consumer's none.
  consumer.publish("norbeck/v1/set/wifi", "from the consumer");
  consumer.publish("norbeck/v2/set/wifi", "from the consumer");
  operator_.publish("norbeck/v1/set/wifi", "on");
  operator_.publish("norbeck/v2/set/digital_outputs/2", "off");
  ASSERT_TRUE(v1.wait_for("norbeck/v1/set/wifi", "on"));
  ASSERT_TRUE(v2.wait_for("norbeck/v2/set/digital_outputs/2", "off"));
  // Each vehicle got exactly its own command, once.
  EXPECT_EQ(v1.messages(),
            (std::vector<std::pair<std::string, std::string>>{{"norbeck/v1/set/wifi", "on"}}));
  EXPECT_EQ(v2.messages(), (std::vector<std::pair<std::string, std::string>>{
                               {"norbeck/v2/set/digital_outputs/2", "off"}}));
}

TEST_F(FleetAclTest, AVehicleCannotTakeOverAnothersSessionByItsClientId) {
  Client consumer(port_, "fleet-consumer", {"norbeck/#"});
  Client v2(port_, "v2", {"norbeck/v2/set/#"}, "norbeck-mqtt-v2");
  // v1 asks for v2's client id: the broker uses v1's user name instead, so v2
  // stays connected and v1 still publishes only as itself.
  Client v1(port_, "v1", {}, "norbeck-mqtt-v2");
  v1.publish("norbeck/v2/event", "spoofed");
  v1.publish("norbeck/v1/event", "marker");
  ASSERT_TRUE(consumer.wait_for("norbeck/v1/event", "marker"));
  EXPECT_FALSE(consumer.has("norbeck/v2/event"));
  EXPECT_EQ(v2.disconnects(), 0);
  Client operator_(port_, "fleet-operator", {});
  operator_.publish("norbeck/v2/set/wifi", "on");
  EXPECT_TRUE(v2.wait_for("norbeck/v2/set/wifi", "on"));
}

// Consumers share the load with a shared subscription: each event goes to
// one member of the group, and the ACL's read access covers the group's
// topic.  (Each member logs in as a user of its own: with
// use_username_as_clientid, two processes of one user would take each
// other's session.)
TEST_F(FleetAclTest, SharedSubscribersSplitTheEventsWithinTheirAcl) {
  Client first(port_, "fleet-consumer", {"$share/archivers/norbeck/+/event"});
  Client second(port_, "fleet-operator", {"$share/archivers/norbeck/+/event"});
  Client v1(port_, "v1", {});
  constexpr int kEvents = 20;
  for (int i = 1; i <= kEvents; ++i) v1.publish("norbeck/v1/event", std::to_string(i));
  const auto total = [&] { return first.messages().size() + second.messages().size(); };
  ASSERT_TRUE(wait_until([&] { return total() >= std::size_t{kEvents}; }, kWait)) << total();
  std::map<std::string, int> seen;
  for (const Client* c : {&first, &second}) {
    for (const auto& [t, p] : c->messages()) {
      EXPECT_EQ(t, "norbeck/v1/event");
      ++seen[p];
    }
  }
  EXPECT_EQ(seen.size(), std::size_t{kEvents});  // each once, none lost
  for (const auto& [payload, n] : seen) EXPECT_EQ(n, 1) << payload;
  EXPECT_FALSE(first.messages().empty());
  EXPECT_FALSE(second.messages().empty());
}

// The real bridge, logged in as its vehicle: everything it publishes passes
// the ACL (the broker denies nothing), and so do its command subscription
// and its last will.
TEST_F(FleetAclTest, TheBridgeGetsAllItsTopicsThroughAsItsVehicle) {
  Client consumer(port_, "fleet-consumer", {"norbeck/#", "homeassistant/#"});
  Client operator_(port_, "fleet-operator", {"norbeck/v1/result"});
  SimProgram sim(NORBECK_MCU_SIM_PATH, dir_ / "com");
  sim.command("set version 42");
  TempDir::write_file(dir_ / "v1.password", std::string(kPassword) + "\n");
  ::chmod((dir_ / "v1.password").c_str(), 0600);
  TempDir::write_file(dir_ / "bridge.conf",
                      "[Device]\nPort=" + dir_ / "com" +
                          "\n[Broker]\nHost=127.0.0.1\nPort=" + std::to_string(port_) +
                          "\nUser=v1\nPasswordFile=" + dir_ / "v1.password" +
                          "\nReconnectMinSec=1\nReconnectMaxSec=2\n[Topics]\nNodeId=v1\n"
                          "[Publish]\nPollSec=1\n[Control]\nAllowControl=yes\n");
  auto bridge = std::make_unique<ChildProgram>(
      std::vector<std::string>{NORBECK_MQTT_PATH, "--config", dir_ / "bridge.conf",
                               "--log-target=stderr"},
      false, dir_ / "bridge.log");
  const auto logs = [&] { return read_file(dir_ / "bridge.log") + read_file(dir_ / "broker.log"); };

  ASSERT_TRUE(consumer.wait_for("norbeck/v1/availability", "online")) << logs();
  ASSERT_TRUE(consumer.wait_for("norbeck/v1/state")) << logs();
  ASSERT_TRUE(consumer.wait_for("homeassistant/sensor/v1/supply_voltage/config")) << logs();
  // Control is on: the switches come, and the binary sensors of the other
  // setting are removed (empty retained messages, also under the ACL).
  ASSERT_TRUE(consumer.wait_for("homeassistant/switch/v1/wifi/config")) << logs();
  ASSERT_TRUE(
      wait_until([&] { return consumer.has("homeassistant/binary_sensor/v1/wifi/config"); }, kWait))
      << logs();
  sim.command("event alarm 3");
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& [t, p] : consumer.messages()) {
          if (t == "norbeck/v1/event" && p.find("\"seq\":1") != std::string::npos) return true;
        }
        return false;
      },
      kWait))
      << logs();
  operator_.publish("norbeck/v1/set/wifi", "on");
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& [t, p] : operator_.messages()) {
          if (t == "norbeck/v1/result" && p.find("\"ok\":true") != std::string::npos) return true;
        }
        return false;
      },
      kWait))
      << logs();
  // Gone without a word: the broker publishes its will.
  ::kill(bridge->pid(), SIGKILL);
  bridge.reset();
  EXPECT_TRUE(consumer.wait_for("norbeck/v1/availability", "offline")) << logs();
  const std::string broker_log = read_file(dir_ / "broker.log");
  EXPECT_EQ(broker_log.find("Denied"), std::string::npos) << broker_log;
}

}  // namespace
