// norbeckctl end to end: the program against the simulator on a
// pseudo-terminal (in this process), its output checked and its JSON
// validated against cli/norbeckctl.schema.json by python3-jsonschema.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ctl_run.h"
#include "mcu_sim/simulator.h"
#include "service_process.h"
#include "timing.h"
#include "wait.h"

namespace norbeck {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using sim::McuState;
using testing::TempDir;
using namespace cli_test;

constexpr std::uint8_t kQuery = 0x02;
constexpr std::uint8_t kControl = 0x03;

class NorbeckctlTest : public ::testing::Test {
 protected:
  // norbeckctl on the simulator's port; norbeckd's sockets point into an
  // empty directory, so that a service running on this machine stays out.
  Result ctl(std::vector<std::string> args, RunOptions opt = {}) {
    args.insert(args.begin(), {NORBECKCTL_PATH, "--port", sim_.slave_path()});
    return ctl_raw(std::move(args), std::move(opt));
  }
  // A verb that only reads, run again while it ends in a time-out (exit 6;
  // five runs at most): any call times out when the machine stalls the
  // program or the simulator for a second.
  Result ctl_read(const std::vector<std::string>& args) {
    Result r = ctl(args);
    for (int run = 1; run < 5 && r.exit_code == 6; ++run) r = ctl(args);
    return r;
  }
  Result ctl_raw(std::vector<std::string> args, RunOptions opt = {}) {
    for (const std::string& d : {"NORBECK_SOCKET=" + (dir_ / "no-norbeckd.sock"),
                                 "NORBECK_CONTROL_SOCKET=" + (dir_ / "no-control.sock")}) {
      const std::string name = d.substr(0, d.find('=') + 1);
      bool given = false;
      for (const std::string& e : opt.env) given = given || e.rfind(name, 0) == 0;
      if (!given) opt.env.push_back(d);
    }
    return run_program(args, opt);
  }
  // `events --follow` on the simulator's port, its standard error in
  // `err_file`; nullptr (with a failure) when it does not start watching.
  std::unique_ptr<testing::ChildProgram> follow_events(const std::string& err_file) {
    auto follow = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{NORBECKCTL_PATH, "--port", sim_.slave_path(), "events",
                                 "--follow"},
        true, err_file,
        std::vector<std::string>{"NORBECK_SOCKET=" + (dir_ / "none.sock"),
                                 "NORBECK_CONTROL_SOCKET=" + (dir_ / "none.sock")});
    follow->close_input();
    const bool watching = testing::wait_until(
        [&] { return testing::read_file(err_file).find("watching events") != std::string::npos; },
        std::chrono::seconds(30));
    EXPECT_TRUE(watching) << testing::read_file(err_file);
    return watching ? std::move(follow) : nullptr;
  }
  std::size_t controls_received() const {
    std::size_t n = 0;
    for (const sim::Request& r : sim_.requests()) n += r.cls == kControl ? 1 : 0;
    return n;
  }

  TempDir dir_;
  sim::Simulator sim_;
};

// Every verb that reads, in text and JSON, its JSON valid.
TEST_F(NorbeckctlTest, QueriesInTextAndJson) {
  sim_.update([](McuState& s) {
    s.voltage_10mv = 2431;
    s.alarm[0] = 6;
    s.alarm[1] = 30;
    s.alarm[2] = 5;
    s.power_type = 2;
    s.mdi = 0b101;
    s.sim_card = 1;
  });
  struct Case {
    std::vector<std::string> args;
    std::string text;        // the whole standard output in text
    std::string definition;  // the schema definition of the --json output
    std::string json_path;   // a JSON pointer and the value there, "" for none
    json json_value;
  };
  const Case cases[] = {
      {{"get", "supply-voltage"}, "24310\n", "get", "/value", 24310},
      {{"get", "supply_voltage_mv"}, "24310\n", "get", "/item", "supply_voltage_mv"},
      {{"get", "wake-alarm"}, "06:30:05\n", "get", "/value", "06:30:05"},
      {{"get", "ignition"}, "on\n", "get", "/value/value", true},
      {{"get", "power-type"}, "24V\n", "get", "/value/code", 2},
      {{"get", "delay"},
       "off=20 off-enabled=off on=10 on-enabled=off\n",
       "get",
       "/value/power_off_s",
       20},
      {{"get", "di"}, "1=on 2=off 3=on\n", "get", "/value", json::array({true, false, true})},
      {{"get", "sim"}, "2\n", "get", "/value/value", 2},
      {{"get", "mcu-version"}, "5\n", "get", "/value", 5},
      {{"get", "library-version"}, "1.0\n", "get", "/value", "1.0"},
      {{"status"}, "", "status", "/values/supply_voltage_mv", 24310},
      {{"version"}, "", "version", "/mcu_version", 5},
      {{"check"}, "", "check", "/mcu/mcu_version", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const Result text = ctl_read(c.args);
    EXPECT_EQ(text.exit_code, 0) << describe(text);
    if (!c.text.empty()) {
      EXPECT_EQ(text.out, c.text);
    }
    std::vector<std::string> json_args = c.args;
    json_args.insert(json_args.begin(), "--json");
    const Result j = ctl_read(json_args);
    EXPECT_EQ(j.exit_code, 0) << describe(j);
    EXPECT_EQ(schema_problems(j.out, c.definition), "") << j.out;
    const json doc = json::parse(j.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << j.out;
    if (!c.json_path.empty()) {
      EXPECT_EQ(doc.at(json::json_pointer(c.json_path)), c.json_value) << j.out;
    }
  }
  const Result status = ctl({"status"});
  EXPECT_NE(status.out.find("supply-voltage      24310 mV\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("wake-alarm          06:30:05\n"), std::string::npos) << status.out;
}

// Every control: the MCU's state after `set`, `rtc` and `save`.
TEST_F(NorbeckctlTest, ControlsChangeTheMcuState) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const McuState&)> holds;
  };
  const Case cases[] = {
      {{"set", "wifi", "on"}, [](const McuState& s) { return s.wifi == 1; }},
      {{"set", "lan-wake", "yes"}, [](const McuState& s) { return s.lan == 1; }},
      {{"set", "rtc-wake", "true"}, [](const McuState& s) { return s.rtc == 1; }},
      {{"set", "os-control", "auto-reboot"}, [](const McuState& s) { return s.os_control == 1; }},
      {{"set", "battery-protection", "3"},
       [](const McuState& s) { return s.startup_shutdown == 3; }},
      {{"set", "sim", "2"}, [](const McuState& s) { return s.sim_card == 1; }},
      {{"set", "boot-mode", "bios"}, [](const McuState& s) { return s.boot_mode == 1; }},
      {{"set", "wake-alarm", "06:30:05"},
       [](const McuState& s) { return s.alarm[0] == 6 && s.alarm[1] == 30 && s.alarm[2] == 5; }},
      {{"rtc", "set", "12:34:56"},
       [](const McuState& s) { return s.clock[0] == 12 && s.clock[1] == 34 && s.clock[2] == 56; }},
      {{"save"}, [](const McuState& s) { return s.flash_updates == 1; }},
  };
  for (const bool as_json : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "") +
                   (as_json ? " --json" : ""));
      sim_.set_state(McuState{});
      std::vector<std::string> args = c.args;
      if (as_json) args.insert(args.begin(), "--json");
      const Result r = ctl(args);
      EXPECT_EQ(r.exit_code, 0) << describe(r);
      EXPECT_TRUE(c.holds(sim_.state())) << describe(r);
      if (as_json) {
        const std::string def = c.args[0] == "save" ? "save" : c.args[0] == "rtc" ? "rtc" : "set";
        EXPECT_EQ(schema_problems(r.out, def), "") << r.out;
      }
      if (c.args[0] != "save") {
        EXPECT_EQ(sim_.state().flash_updates, 0u) << "a flash write nobody asked for";
      }
      if (c.args[0] == "set") {
        EXPECT_NE(r.err.find("'norbeckctl save'"), std::string::npos) << "no reminder: " << r.err;
      }
    }
  }
  const Result sync = ctl({"rtc", "sync"});
  EXPECT_EQ(sync.exit_code, 0) << describe(sync);
  EXPECT_EQ(sim_.requests().back().cls, kControl);
  EXPECT_EQ(sim_.requests().back().cmd, 0x09);
}

// Settings of several fields: the fields not given keep their values.
TEST_F(NorbeckctlTest, PartialSettingsKeepTheOtherFields) {
  sim_.update([](McuState& s) { s.mdo = 0b101; });
  struct Step {
    std::vector<std::string> args;
    std::string get;  // the item read back
    std::string expect;
  };
  const Step steps[] = {
      {{"set", "do", "2=on"}, "do", "1=on 2=on 3=on\n"},
      {{"set", "do", "1=off"}, "do", "1=off 2=on 3=on\n"},
      {{"set", "do", "3=0", "1=1"}, "do", "1=on 2=on 3=off\n"},
      {{"set", "delay", "off=5min", "off-enabled=yes", "on=30s", "on-enabled=no"},
       "delay",
       "off=300 off-enabled=on on=30 on-enabled=off\n"},
      {{"set", "delay", "on=1h"}, "delay", "off=300 off-enabled=on on=3600 on-enabled=off\n"},
      {{"set", "delay", "off-enabled=off", "off=18h"},
       "delay",
       "off=64800 off-enabled=off on=3600 on-enabled=off\n"},
      {{"set", "wwan", "power=on"}, "wwan", "power=on wake=off\n"},
      {{"set", "wwan", "wake=on"}, "wwan", "power=on wake=on\n"},
      {{"set", "wwan", "power=off"}, "wwan", "power=off wake=on\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[1] + " " + s.args[2]);
    const Result set = ctl(s.args);
    ASSERT_EQ(set.exit_code, 0) << describe(set);
    const Result get = ctl({"get", s.get});
    EXPECT_EQ(get.out, s.expect) << describe(get);
  }
  EXPECT_EQ(sim_.state().mdo, 0b011);
}

// config dump | config apply --dry-run: nothing differs and nothing is
// written; a changed file writes exactly what changed and saves once.
TEST_F(NorbeckctlTest, ConfigDumpAndApply) {
  sim_.update([](McuState& s) {
    s.wifi = 1;
    s.mdo = 0b010;
    s.alarm[0] = 7;
  });
  const Result dump = ctl({"config", "dump"});
  ASSERT_EQ(dump.exit_code, 0) << describe(dump);
  EXPECT_EQ(schema_problems(dump.out, "config_dump"), "") << dump.out;

  sim_.clear_log();
  RunOptions in;
  in.input = dump.out;
  const Result dry = ctl({"config", "apply", "--dry-run", "-"}, in);
  EXPECT_EQ(dry.exit_code, 0) << describe(dry);
  EXPECT_EQ(dry.out, "no changes\n");
  const Result dry_json = ctl({"--json", "config", "apply", "--dry-run", "-"}, in);
  EXPECT_EQ(schema_problems(dry_json.out, "config_apply"), "") << dry_json.out;
  EXPECT_EQ(json::parse(dry_json.out).at("changes"), json::array());
  const Result same = ctl({"config", "apply", "--save", "-"}, in);
  EXPECT_EQ(same.exit_code, 0) << describe(same);
  EXPECT_EQ(controls_received(), 0u) << "an unchanged file wrote or saved something";

  json changed = json::parse(dump.out);
  changed["wifi"] = false;
  changed["delay"] = {{"power_off_s", "1h"}};  // one field only; the others stay
  changed["digital_outputs"] = {true, nullptr, false};
  const std::string file = dir_ / "settings.json";
  TempDir::write_file(file, changed.dump());
  const Result preview = ctl({"--json", "config", "apply", "--dry-run", file});
  EXPECT_EQ(preview.exit_code, 0) << describe(preview);
  EXPECT_EQ(schema_problems(preview.out, "config_apply"), "") << preview.out;
  EXPECT_EQ(json::parse(preview.out).at("changes").size(), 3u) << preview.out;
  EXPECT_EQ(controls_received(), 0u);
  EXPECT_EQ(sim_.state().wifi, 1);

  const Result apply = ctl({"config", "apply", "--save", file});
  EXPECT_EQ(apply.exit_code, 0) << describe(apply);
  EXPECT_NE(apply.out.find("wifi: on -> off"), std::string::npos) << apply.out;
  EXPECT_NE(apply.out.find("delay off: 20s -> 1h"), std::string::npos) << apply.out;
  EXPECT_NE(apply.out.find("do 1: off -> on"), std::string::npos) << apply.out;
  const McuState s = sim_.state();
  EXPECT_EQ(s.wifi, 0);
  EXPECT_EQ(s.mdo, 0b011);
  EXPECT_EQ(s.flash_updates, 1u);
  EXPECT_EQ(controls_received(), 4u) << "wifi, delay, do and one flash write";
  const Result again = ctl({"config", "apply", "--save", file});
  EXPECT_EQ(again.out, "no changes\n");
  EXPECT_EQ(sim_.state().flash_updates, 1u);
  const Result delay = ctl({"get", "delay"});
  EXPECT_EQ(delay.out, "off=3600 off-enabled=off on=10 on-enabled=off\n");
}

// Usage errors and values out of range: exit 2, a message naming what is
// allowed, and nothing sent to the MCU.
TEST_F(NorbeckctlTest, BadValuesExitTwoWithoutSending) {
  const std::string bad_file = dir_ / "bad.json";
  TempDir::write_file(bad_file, R"({"wifi": "maybe"})");
  const std::string unknown_file = dir_ / "unknown.json";
  TempDir::write_file(unknown_file, R"({"wifi": true, "speed": 3})");
  const std::string not_json = dir_ / "broken.json";
  TempDir::write_file(not_json, R"({"wifi": )");
  // Hostile settings files: a number beyond a double, a value nested 100,000
  // deep (once a crash while the message was made), echoes of 100 kB.
  const std::string huge_number = dir_ / "huge-number.json";
  TempDir::write_file(huge_number, R"({"delay": {"power_off_s": 1e400}})");
  const std::string deep = dir_ / "deep.json";
  TempDir::write_file(
      deep, "{\"os_control\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
  const std::string long_key = dir_ / "long-key.json";
  TempDir::write_file(long_key, "{\"" + std::string(100000, 'k') + "\": 1}");
  const std::string long_value = dir_ / "long-value.json";
  TempDir::write_file(long_value, "{\"wifi\": \"" + std::string(100000, 'v') + "\"}");
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string input = {};  // standard input
  };
  const Case cases[] = {
      {{"set", "delay", "off=7min"}, "allowed: 20s, 1min, 5min, 10min, 30min, 1h, 6h, 18h"},
      {{"set", "delay", "on=20s"}, "allowed: 10s, 30s, 1min, 5min, 10min, 15min, 30min, 1h"},
      {{"set", "delay", "off=5min", "off=1h"}, "given twice"},
      {{"set", "delay", "sideways=1"}, "keys: off, off-enabled, on, on-enabled"},
      {{"set", "wifi", "maybe"}, "allowed: on, off"},
      {{"set", "wifi", "on", "off"}, "takes one value"},
      {{"set", "sim", "3"}, "allowed: 1, 2"},
      {{"set", "do", "4=on"}, "keys: 1, 2, 3"},
      {{"set", "do", "on"}, "not KEY=VALUE"},
      {{"set", "wake-alarm", "24:00:00"}, "HH:MM:SS"},
      {{"set", "os-control", "sometimes"}, "none (0), auto-reboot (1)"},
      {{"set", "supply-voltage", "12000"}, "read-only"},
      {{"set", "nothing", "on"}, "unknown setting 'nothing'"},
      {{"get", "nothing"}, "unknown value 'nothing'"},
      {{"rtc", "set", "12:60:00"}, "HH:MM:SS"},
      {{"shutdown", "test", "256"}, "0..255"},
      {{"config", "apply", bad_file}, "wifi: invalid value \"maybe\""},
      {{"config", "apply", unknown_file}, "unknown setting 'speed'"},
      {{"config", "apply", not_json}, "not valid JSON"},
      {{"status", "--bogus"}, "--bogus"},
      {{"frobnicate"}, "unknown verb 'frobnicate'"},
      {{"events", "--count", "0"}, "count"},
      {{"events", "--since", "-1"}, "'-1' is not a sequence number"},
      {{"events", "--since", "18446744073709551616"}, "is not a sequence number"},
      {{"config", "apply", huge_number}, "a number is out of range"},
      {{"config", "apply", deep}, "nested deeper than 32 levels"},
      {{"config", "apply", dir_.path()}, dir_.path() + " is a directory"},
      {{"config", "apply", "/dev/zero"}, "/dev/zero is larger than 1 MiB"},
      // One byte over: the program reads all of it before it stops.
      {{"config", "apply", "-"},
       "standard input is larger than 1 MiB",
       std::string((std::size_t{1} << 20) + 1, ' ')},
      {{"config", "apply", long_key}, "unknown setting '" + std::string(64, 'k') + "... (100000"},
      {{"config", "apply", long_value}, "invalid value \"" + std::string(63, 'v') + "... (100002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "") + " " +
                 (c.args.size() > 2 ? c.args[2].substr(0, 80) : ""));
    RunOptions opt;
    opt.input = c.input;
    const Result r = ctl(c.args, opt);
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
    // What a message echoes is bounded.
    EXPECT_LT(r.err.size(), 1000u) << describe(r);
    std::vector<std::string> json_args = c.args;
    json_args.insert(json_args.begin(), "--json");
    const Result j = ctl(json_args, opt);
    EXPECT_EQ(j.exit_code, 2) << describe(j);
    EXPECT_EQ(schema_problems(j.out, "error"), "") << j.out;
  }
  EXPECT_EQ(controls_received(), 0u);
}

// What the MCU answers decides the exit code: refusals 1, no answer 6.
TEST_F(NorbeckctlTest, McuResultsGiveTheirExitCodes) {
  struct Case {
    sim::Fault fault;
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  sim::Fault result0;
  result0.kind = sim::FaultKind::kResultByte;
  result0.value = 0;
  sim::Fault result7 = result0;
  result7.value = 7;
  sim::Fault drop;
  drop.kind = sim::FaultKind::kDrop;
  drop.count = -1;
  sim::Fault drop_wifi = drop;
  drop_wifi.cls = kQuery;
  drop_wifi.cmd = 0x16;
  const Case cases[] = {
      {result0, {"set", "wifi", "on"}, 1, "the MCU refused"},
      {result7, {"set", "wifi", "on"}, 1, "(result 7)"},
      {result0, {"save"}, 1, "the MCU refused"},
      {drop, {"get", "mcu-version"}, 6, "no answer from the MCU within 1000 ms"},
      {drop, {"set", "wifi", "on"}, 6, "may or may not have taken effect"},
      {drop_wifi, {"status"}, 6, "some values could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    sim_.clear_faults();
    sim_.inject(c.fault);
    const Result r = ctl(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
  }
  // The status of a partial failure: the failed item null and listed.
  sim_.clear_faults();
  sim_.inject(drop_wifi);
  const Result j = ctl({"--json", "status"});
  EXPECT_EQ(j.exit_code, 6) << describe(j);
  EXPECT_EQ(schema_problems(j.out, "status"), "") << j.out;
  const json doc = json::parse(j.out);
  EXPECT_EQ(doc.at("ok"), false);
  EXPECT_TRUE(doc.at("values").at("wifi").is_null());
  EXPECT_EQ(doc.at("values").at("supply_voltage_mv"), 12000);
  ASSERT_EQ(doc.at("errors").size(), 1u);
  EXPECT_EQ(doc.at("errors")[0].at("item"), "wifi");
  EXPECT_EQ(doc.at("errors")[0].at("code"), -4);
  // The MCU answered before: online, and the values after the one without
  // an answer are not asked (a time-out each).
  EXPECT_EQ(doc.at("state"), "online");
  EXPECT_EQ(doc.at("not_read"), json({"lan_wake", "sim", "digital_outputs", "digital_inputs"}));
  EXPECT_EQ(doc.at("source").at("via"), "serial");
  EXPECT_TRUE(doc.at("last_event").is_null());
}

// A silent MCU (the line open, no answers at all) ends `status` at the time-out
// of the first query instead of waiting one time-out per value.
TEST_F(NorbeckctlTest, SilentMcuEndsStatusAtTheFirstQuery) {
  sim::Fault drop;
  drop.kind = sim::FaultKind::kDrop;
  drop.count = -1;
  sim_.inject(drop);
  for (const bool json_mode : {false, true}) {
    SCOPED_TRACE(json_mode ? "--json" : "text");
    sim_.clear_log();
    const auto start = Clock::now();
    const Result r = ctl(json_mode ? std::vector<std::string>{"--json", "status"}
                                   : std::vector<std::string>{"status"});
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.exit_code, 6) << describe(r);
    // One query, one time-out of 1000 ms; all fifteen would take 15 s.  The
    // bound is far from both, for a loaded machine.
    EXPECT_EQ(sim_.requests().size(), 1u);
    EXPECT_LT(took, std::chrono::seconds(8));
    if (!json_mode) {
      EXPECT_NE(r.err.find("the MCU does not answer on " + sim_.slave_path()), std::string::npos)
          << r.err;
      EXPECT_NE(r.out.find("state               mcu-silent\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("source              directly from " + sim_.slave_path() + "\n"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find("mcu-version"), std::string::npos) << "values printed: " << r.out;
      continue;
    }
    EXPECT_EQ(schema_problems(r.out, "status"), "") << r.out;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc.at("ok"), false);
    EXPECT_EQ(doc.at("state"), "mcu-silent");
    EXPECT_EQ(doc.at("error").at("code"), "no-answer");
    EXPECT_EQ(doc.at("errors").size(), 1u);
    EXPECT_EQ(doc.at("not_read").size(), 14u);
  }
}

// A Connect() that fails is explained: what is wrong and how to fix it.
TEST_F(NorbeckctlTest, ConnectFailuresAreDiagnosed) {
  const std::string plain = dir_ / "plain-file";
  TempDir::write_file(plain, "");
  struct Case {
    std::string port;
    int exit_code;
    std::string message;
  };
  const Case cases[] = {
      {dir_ / "ttyNONE", 3, "does not exist; set --port or NORBECK_PORT"},
      {plain, 3, "is not a character device"},
      {"/dev/null", 3, "is not a serial port"},
      // A socket nobody listens on, named by --port: no service.
      {dir_ / "stale.sock", 3, "nothing listens on"},
  };
  {
    // A socket file left behind by a service that has stopped.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string stale = dir_ / "stale.sock";
    std::strncpy(a.sun_path, stale.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    for (const char* verb : {"status", "check"}) {
      const Result r = ctl_raw({NORBECKCTL_PATH, "--port", c.port, verb});
      EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
    }
    const Result j = ctl_raw({NORBECKCTL_PATH, "--json", "--port", c.port, "get", "wifi"});
    EXPECT_EQ(j.exit_code, c.exit_code);
    EXPECT_EQ(schema_problems(j.out, "error"), "") << j.out;
    EXPECT_EQ(json::parse(j.out).at("error").at("code"), "no-device");
  }
  // NORBECK_PORT works as --port does; without either, the default port
  // is named with the service that was looked for.
  const Result env =
      ctl_raw({NORBECKCTL_PATH, "get", "wifi"}, {"", {"NORBECK_PORT=" + (dir_ / "x")}});
  EXPECT_EQ(env.exit_code, 3);
  EXPECT_NE(env.err.find(dir_ / "x"), std::string::npos) << env.err;
  if (::access("/dev/ttyS4", F_OK) != 0) {
    const Result def = ctl_raw({NORBECKCTL_PATH, "get", "wifi"});
    EXPECT_EQ(def.exit_code, 3) << describe(def);
    EXPECT_NE(def.err.find("/dev/ttyS4 does not exist (the default port; no norbeckd socket at " +
                           (dir_ / "no-norbeckd.sock") + ")"),
              std::string::npos)
        << def.err;
  }
}

// Another process holds the port: exit 5 naming it.
TEST_F(NorbeckctlTest, PortHeldByAnotherProcess) {
  // The lock every program using the library takes on the port.
  const int fd = ::open(sim_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string holder = "pid " + std::to_string(::getpid()) + " (";
  for (const char* verb : {"status", "check"}) {
    const Result r = ctl({verb});
    EXPECT_EQ(r.exit_code, 5) << describe(r);
    EXPECT_NE(r.err.find("is in use by " + holder), std::string::npos) << describe(r);
  }
  const Result j = ctl({"--json", "check"});
  EXPECT_EQ(schema_problems(j.out, "check"), "") << j.out;
  EXPECT_EQ(json::parse(j.out).at("locked_by")[0].at("pid"), ::getpid()) << j.out;
  ::close(fd);
  EXPECT_EQ(ctl({"get", "wifi"}).exit_code, 0);
}

// A port this user may not open: exit 4 naming the group to join.  As
// root, the program runs as uid/gid 65534; otherwise the port's mode is
// taken away from its owner.
TEST_F(NorbeckctlTest, PortWithoutPermission) {
  const bool root = ::geteuid() == 0;
  const group* dialout = ::getgrnam("dialout");
  std::string expect = "permission denied on " + sim_.slave_path();
  if (root && dialout != nullptr) {
    ASSERT_EQ(::chown(sim_.slave_path().c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(::chmod(sim_.slave_path().c_str(), 0660), 0);
    expect = "add the user to group dialout";
  } else if (!root) {
    ASSERT_EQ(::chmod(sim_.slave_path().c_str(), 0), 0);
  }
  RunOptions opt;
  opt.drop = root;
  const Result r = ctl({"get", "wifi"}, opt);
  if (r.exit_code == kCannotDrop) {
    GTEST_SKIP() << "cannot drop privileges to uid/gid " << kUnprivilegedId
                 << " here (setgroups/setgid/setuid refused)";
  }
  if (r.exit_code == kCannotExec) {
    GTEST_SKIP() << "uid " << kUnprivilegedId << " cannot run " << NORBECKCTL_PATH
                 << " (make the build directory readable and searchable by other users)";
  }
  EXPECT_EQ(r.exit_code, 4) << describe(r);
  EXPECT_NE(r.err.find(expect), std::string::npos) << describe(r);
  ::chmod(sim_.slave_path().c_str(), 0600);
}

// Events as JSON Lines while they come; Ctrl-C ends with 130.
TEST_F(NorbeckctlTest, FollowEventsAndInterrupt) {
  const std::string err_file = dir_ / "events.err";
  const auto started = follow_events(err_file);
  ASSERT_TRUE(started);
  testing::ChildProgram& follow = *started;
  // Each event is sent after the previous one was printed: the output
  // while events come one by one (bursts in one write are in
  // event_order_test.cpp).
  const std::pair<std::uint8_t, std::uint8_t> sent[] = {{0x02, 1}, {0x03, 2}, {0x02, 9}, {0x02, 6}};
  const json expected[] = {
      {{"kind", "shutdown"}, {"code", 1}, {"reason", "power-button-off"}},
      {{"kind", "alarm"}, {"code", 2}, {"reason", "voltage-high"}},
      {{"kind", "shutdown"}, {"code", 9}, {"reason", nullptr}},
      {{"kind", "shutdown"}, {"code", 6}, {"reason", "direct-power-off"}},
  };
  std::string lines;
  for (std::size_t i = 0; i < std::size(sent); ++i) {
    sim_.send_event(sent[i].first, sent[i].second);
    std::string line;
    ASSERT_TRUE(follow.read_line(line, std::chrono::seconds(30))) << "event " << i;
    lines += line + "\n";
    const json e = json::parse(line);
    EXPECT_EQ(e.at("seq"), i + 1);
    for (const auto& [key, value] : expected[i].items()) EXPECT_EQ(e.at(key), value) << line;
  }
  EXPECT_EQ(schema_problems(lines, "event", true), "") << lines;
  follow.signal(SIGINT);
  const int status = follow.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 130);

  // Interrupted while waiting for an answer: 130, and with --json still one
  // JSON document.
  sim::Fault drop;
  drop.kind = sim::FaultKind::kDrop;
  drop.count = -1;
  sim_.inject(drop);
  // The call gives up after 1000 ms (exit 6); a machine that delays the
  // signal that long makes the program end that way before it is
  // interrupted, and the interruption is tried again.
  std::string interrupted;
  int get_status = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    sim_.clear_log();
    testing::ChildProgram waiting(
        {NORBECKCTL_PATH, "--json", "--port", sim_.slave_path(), "get", "mcu-version"}, true,
        dir_ / "get.err",
        {"NORBECK_SOCKET=" + (dir_ / "none.sock"),
         "NORBECK_CONTROL_SOCKET=" + (dir_ / "none.sock")});
    waiting.close_input();
    ASSERT_TRUE(sim_.wait_for_requests(1, std::chrono::seconds(30)));
    waiting.signal(SIGINT);
    ASSERT_TRUE(waiting.read_line(interrupted, std::chrono::seconds(30)));
    get_status = waiting.wait();
    ASSERT_TRUE(WIFEXITED(get_status));
    if (WEXITSTATUS(get_status) != 6) break;
  }
  EXPECT_EQ(WEXITSTATUS(get_status), 130) << interrupted;
  EXPECT_EQ(schema_problems(interrupted, "error"), "") << interrupted;
  EXPECT_EQ(json::parse(interrupted).at("error").at("code"), "interrupted");
  sim_.clear_faults();

  // --count and --timeout end it by themselves.
  const Result none = ctl({"events", "--follow", "--timeout", "0.3"});
  EXPECT_EQ(none.exit_code, 0) << describe(none);
  EXPECT_EQ(none.out, "");
  // Without norbeckd there is no history to print.
  const Result history = ctl({"events"});
  EXPECT_EQ(history.exit_code, 3) << describe(history);
  EXPECT_NE(history.err.find("use --follow"), std::string::npos) << history.err;
}

// A stand-in for norbeckd's control socket: answers each request line with
// what `answer` gives (lines), then keeps the connection until the client
// closes it.
class FakeControl {
 public:
  using Answer = std::function<std::vector<json>(const json& request)>;
  FakeControl(const std::string& path, Answer answer) : path_(path), answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 8) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeControl() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::unlink(path_.c_str());
  }
  FakeControl(const FakeControl&) = delete;
  FakeControl& operator=(const FakeControl&) = delete;
  std::vector<json> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string buffer;
      bool open = true;
      while (open) {
        pollfd q[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(q, 2, -1) < 0) continue;
        if (q[1].revents != 0) break;
        char buf[4096];
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        buffer.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
          const json request = json::parse(buffer.substr(0, nl));
          buffer.erase(0, nl + 1);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
          }
          for (const json& reply : answer_(request)) {
            const std::string line = reply.dump() + "\n";
            if (::send(c, line.data(), line.size(), MSG_NOSIGNAL) < 0) open = false;
          }
        }
      }
      ::close(c);
    }
  }

  std::string path_;
  Answer answer_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<json> requests_;
};

// shutdown status|cancel|test and the event history over the control
// socket, against a stand-in that speaks its protocol.
// Events coming faster than norbeckctl's output is read: it keeps the
// newest 4096, drops the oldest, and says how many it dropped; the events
// it prints keep their order, and every number missing from them is one it
// reported dropped.
TEST_F(NorbeckctlTest, FollowEventsDropsTheOldestWhenItsOutputStalls) {
  const std::string err_file = dir_ / "flood.err";
  const auto started = follow_events(err_file);
  ASSERT_TRUE(started);
  testing::ChildProgram& follow = *started;
  // Full bursts while nobody reads norbeckctl's output, far more than its
  // queue and the pipe hold.  Each burst is taken off the line before the
  // next is sent, however slow the machine, and the pauses let the library
  // hand the events on; what the library still drops only makes fewer reach
  // norbeckctl.
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> burst(sim::kMaxEventBurst, {0x02, 1});
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(sim_.send_events(burst));
    ASSERT_TRUE(
        testing::wait_until([&] { return sim_.queued_bytes() == 0; }, 30 * testing::kLoadMargin))
        << "the library did not take burst " << i << " off the line";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Read until a marker sent once the output flows again comes out.
  std::vector<std::uint64_t> seqs;
  std::string line;
  while (follow.read_line(line, std::chrono::seconds(2)))
    seqs.push_back(json::parse(line).at("seq"));
  sim_.send_event(0x03, 2);
  bool marker = false;
  while (!marker && follow.read_line(line, std::chrono::seconds(30))) {
    const json e = json::parse(line);
    seqs.push_back(e.at("seq"));
    marker = e.at("kind") == "alarm";
  }
  ASSERT_TRUE(marker) << seqs.size() << " events read";
  follow.signal(SIGINT);
  const int status = follow.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;

  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end(), std::greater_equal<>()), seqs.end())
      << "order lost";
  // "norbeckctl dropped N events", once a second and at the end.
  const std::string err = testing::read_file(err_file);
  const std::string what = "warning: norbeckctl dropped ";
  std::uint64_t warned = 0;
  for (auto at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) {
    warned += std::stoull(err.substr(at + what.size()));
  }
  EXPECT_GT(warned, 0u) << err << seqs.size() << " events read, the last numbered " << seqs.back()
                        << "; the simulator dropped " << sim_.dropped_bytes() << " bytes";
  EXPECT_EQ(warned, seqs.back() - seqs.size()) << err;
  EXPECT_NE(err.find("(its queue of 4096 waiting events was full)"), std::string::npos) << err;
}

TEST_F(NorbeckctlTest, ControlSocketClient) {
  const json status_reply = {{"ok", true},
                             {"link", "up"},
                             {"port", "/dev/ttyS4"},
                             {"state", "idle"},
                             {"reason", nullptr},
                             {"code", nullptr},
                             {"deadline", nullptr},
                             {"deadline_unix", nullptr},
                             {"supply_voltage_mv", 12000},
                             {"ignition", true},
                             {"last_seq", 2},
                             {"warnings", json::array()},
                             {"mcu_version", 5},
                             {"library_version", "1.0"}};
  const json history[] = {
      {{"seq", 1},
       {"time", "2026-12-15T10:00:00+01:00"},
       {"kind", "ignition-off"},
       {"code", nullptr},
       {"reason", nullptr},
       {"supply_voltage_mv", 12100},
       {"ignition", false},
       {"deadline", nullptr},
       {"detail", nullptr}},
      {{"seq", 2},
       {"time", "2026-12-15T10:00:05+01:00"},
       {"kind", "shutdown"},
       {"code", 2},
       {"reason", "input-voltage-low"},
       {"supply_voltage_mv", 10400},
       {"ignition", false},
       {"deadline", nullptr},
       {"detail", nullptr}},
  };
  std::atomic<bool> admin{true};
  const std::string path = dir_ / "control.sock";
  FakeControl control(path, [&](const json& r) -> std::vector<json> {
    const std::string cmd = r.value("cmd", "");
    const auto error = [](const char* code, const char* message) {
      return std::vector<json>{{{"ok", false}, {"error", {{"code", code}, {"message", message}}}}};
    };
    if (cmd == "status") return {status_reply};
    if ((cmd == "shutdown-cancel" || cmd == "shutdown-test") && !admin) {
      return error("permission-denied", "only root or group norbeck-admin may do this");
    }
    if (cmd == "shutdown-cancel") return error("not-pending", "no shutdown is pending");
    if (cmd == "shutdown-test") {
      return {{{"ok", true},
               {"state", "pending"},
               {"deadline", "2026-12-15T10:05:00+01:00"},
               {"dry_run", true}}};
    }
    if (cmd == "events") {
      std::vector<json> out;
      for (const json& h : history) {
        if (h.at("seq").get<int>() > r.value("since", 0))
          out.push_back({{"ok", true}, {"event", h}});
      }
      out.push_back({{"ok", true}, {"end", true}, {"last_seq", 2}});
      return out;
    }
    return error("unknown-command", "unknown command");
  });
  RunOptions env;
  env.env = {"NORBECK_CONTROL_SOCKET=" + path};

  const Result status = ctl({"--json", "shutdown", "status"}, env);
  EXPECT_EQ(status.exit_code, 0) << describe(status);
  EXPECT_EQ(json::parse(status.out), status_reply);
  EXPECT_EQ(schema_problems(status.out, "shutdown_status"), "") << status.out;
  const Result text = ctl({"shutdown", "status"}, env);
  EXPECT_NE(text.out.find("state               online\n"
                          "shutdown            idle\n"
                          "line                up (/dev/ttyS4)\n"),
            std::string::npos)
      << text.out;

  const Result cancel = ctl({"shutdown", "cancel"}, env);
  EXPECT_EQ(cancel.exit_code, 1) << describe(cancel);
  EXPECT_NE(cancel.err.find("no shutdown is pending (not-pending)"), std::string::npos);
  const Result test = ctl({"--json", "shutdown", "test", "2"}, env);
  EXPECT_EQ(test.exit_code, 0) << describe(test);
  EXPECT_EQ(schema_problems(test.out, "shutdown_reply"), "") << test.out;
  admin = false;
  const Result denied = ctl({"--json", "shutdown", "test", "2"}, env);
  EXPECT_EQ(denied.exit_code, 4) << describe(denied);
  EXPECT_EQ(schema_problems(denied.out, "error"), "") << denied.out;

  // The history comes from norbeckd when the library goes through it: any
  // socket named as the port stands for norbeckd's data socket here.
  env.env.push_back("NORBECK_SOCKET=" + (dir_ / "no-norbeckd.sock"));
  const Result events = ctl_raw({NORBECKCTL_PATH, "--port", path, "events", "--since", "1"}, env);
  EXPECT_EQ(events.exit_code, 0) << describe(events);
  EXPECT_EQ(events.out, history[1].dump() + "\n");
  EXPECT_EQ(schema_problems(events.out, "history_entry", true), "") << events.out;

  const std::vector<json> sent = control.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), (json{{"cmd", "events"}, {"since", 1}, {"follow", false}}));
  const json expect_test = {{"cmd", "shutdown-test"}, {"code", 2}};
  EXPECT_NE(std::find(sent.begin(), sent.end(), expect_test), sent.end());

  // No service: exit 3 naming the socket.
  const Result none = ctl({"shutdown", "status"});
  EXPECT_EQ(none.exit_code, 3) << describe(none);
  EXPECT_NE(none.err.find("norbeckd does not answer on " + (dir_ / "no-control.sock")),
            std::string::npos)
      << none.err;
}

// The state word, a silent MCU seen by norbeckd, reload, and the refusals
// of shutdown test, against a stand-in whose replies the cases change.
TEST_F(NorbeckctlTest, ControlSocketStatesAndRefusals) {
  std::mutex mutex;
  json status_reply = {{"ok", true},
                       {"link", "up"},
                       {"port", "/dev/ttyS4"},
                       {"state", "idle"},
                       {"reason", nullptr},
                       {"code", nullptr},
                       {"deadline", nullptr},
                       {"deadline_unix", nullptr},
                       {"dry_run", false},
                       {"supply_voltage_mv", 12000},
                       {"ignition", true},
                       {"last_seq", 2},
                       {"warnings", json::array()},
                       {"mcu_version", 5},
                       {"library_version", "1.0"}};
  std::vector<json> refusal;  // the reply to reload and shutdown-test; ok when empty
  const auto set_status = [&](const json& changes) {
    std::lock_guard<std::mutex> lock(mutex);
    status_reply.update(changes);
  };
  const auto set_refusal = [&](const char* code, const char* message) {
    std::lock_guard<std::mutex> lock(mutex);
    refusal.clear();
    if (code != nullptr) {
      refusal.push_back({{"ok", false}, {"error", {{"code", code}, {"message", message}}}});
    }
  };
  const std::string path = dir_ / "control.sock";
  FakeControl control(path, [&](const json& r) -> std::vector<json> {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string cmd = r.value("cmd", "");
    if (cmd == "status") return {status_reply};
    if (!refusal.empty()) return refusal;
    if (cmd == "reload") return {{{"ok", true}}};
    return {{{"ok", true}, {"state", "pending"}, {"deadline", nullptr}, {"dry_run", true}}};
  });
  RunOptions env;
  env.env = {"NORBECK_CONTROL_SOCKET=" + path};

  // The word of `shutdown status`, by the rule's order.
  struct StateCase {
    json changes;
    std::string line;
  };
  const StateCase states[] = {
      {{{"mcu", "answering"}, {"stale", false}}, "online"},
      {{{"mcu", "silent"}, {"stale", true}}, "mcu-silent"},
      {{{"state", "pending"}, {"deadline_unix", 4102444800.0}}, "shutdown-pending "},
      {{{"state", "committed"}}, "committed"},
      {{{"link", "down"}, {"mcu", nullptr}}, "no-line"},
  };
  for (const StateCase& c : states) {
    set_status(c.changes);
    const Result r = ctl({"shutdown", "status"}, env);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.out.find("state               " + c.line), std::string::npos) << c.changes << "\n"
                                                                              << r.out;
  }

  // norbeckd says the MCU is silent: `status` through it ends at once with
  // exit 6, without asking the values.
  set_status({{"link", "up"},
              {"state", "idle"},
              {"mcu", "silent"},
              {"stale", true},
              {"mcu_silent_since", "2026-12-15T10:00:00+01:00"},
              {"values_age_ms", 65000},
              {"poll_interval_ms", 1000},
              {"last_event", nullptr}});
  const Result silent = ctl_raw({NORBECKCTL_PATH, "--port", path, "status"}, env);
  EXPECT_EQ(silent.exit_code, 6) << describe(silent);
  EXPECT_NE(silent.err.find("the MCU does not answer: norbeckd reports it silent since "
                            "2026-12-15T10:00:00+01:00; its last values are 65 s old"),
            std::string::npos)
      << silent.err;
  EXPECT_NE(silent.out.find("state               mcu-silent\n"
                            "last event          none\n"
                            "source              through norbeckd (" +
                            path + "), polled every 1.0 s, last poll 65 s ago\n"),
            std::string::npos)
      << silent.out;
  const Result silent_json = ctl_raw({NORBECKCTL_PATH, "--json", "--port", path, "status"}, env);
  EXPECT_EQ(silent_json.exit_code, 6) << describe(silent_json);
  EXPECT_EQ(schema_problems(silent_json.out, "status"), "") << silent_json.out;
  EXPECT_EQ(json::parse(silent_json.out).at("source").at("values_age_ms"), 65000);

  // reload, and shutdown test by the reason's name.
  struct VerbCase {
    std::vector<std::string> args;
    const char* refusal_code;
    const char* refusal_message;
    int exit_code;
    std::string message;
  };
  const VerbCase verbs[] = {
      {{"reload"}, nullptr, nullptr, 0, ""},
      {{"reload"},
       "internal",
       "/etc/norbeck/norbeckd.conf:12: [Shutdown] GraceSec: 'soon' is not a number of seconds",
       1,
       "norbeckd: /etc/norbeck/norbeckd.conf:12: [Shutdown] GraceSec: 'soon' is not a number of "
       "seconds"},
      {{"reload"}, "permission-denied", "'reload' is for root", 4, "'reload' is for root"},
      {{"shutdown", "test", "input-voltage-low"}, nullptr, nullptr, 0, ""},
      {{"shutdown", "test", "busy-reason"}, nullptr, nullptr, 2, "input-voltage-low (2)"},
      {{"shutdown", "test", "6"}, "busy", "a shutdown is committed", 1, "(busy)"},
      // A service that says bad-request to a test while a shutdown is under
      // way: its status tells it from a request it did not understand.
      {{"shutdown", "test", "1"},
       "bad-request",
       "a shutdown is already committed; no test now",
       1,
       "no test now"},
  };
  set_status({{"state", "committed"}});
  for (const VerbCase& c : verbs) {
    SCOPED_TRACE(c.args.back() + (c.refusal_code != nullptr ? c.refusal_code : ""));
    set_refusal(c.refusal_code, c.refusal_message);
    const Result r = ctl(c.args, env);
    EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
  }
  set_refusal(nullptr, nullptr);
  const Result reloaded = ctl({"--json", "reload"}, env);
  EXPECT_EQ(reloaded.exit_code, 0) << describe(reloaded);
  EXPECT_EQ(schema_problems(reloaded.out, "reload"), "") << reloaded.out;
  const std::vector<json> sent = control.requests();
  EXPECT_NE(std::find(sent.begin(), sent.end(), json{{"cmd", "shutdown-test"}, {"code", 2}}),
            sent.end());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), json{{"cmd", "reload"}}), 4);
  // With nothing under way the same bad-request is a fault of the request.
  set_status({{"state", "idle"}});
  set_refusal("bad-request", "\"code\" is the MCU's shutdown code, 0 to 255");
  const Result bad = ctl({"shutdown", "test", "1"}, env);
  EXPECT_EQ(bad.exit_code, 7) << describe(bad);
}

TEST_F(NorbeckctlTest, HelpVersionAndExitCodeTable) {
  const Result help = ctl_raw({NORBECKCTL_PATH, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* line : {"  5    port busy (held by another process and no norbeckd)\n",
                           "  130  interrupted\n", "config", "shutdown", "events"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
  for (const char* verb : {"status", "get", "set", "rtc", "save", "version", "events", "config",
                           "check", "shutdown", "reload"}) {
    const Result r = ctl_raw({NORBECKCTL_PATH, verb, "--help"});
    EXPECT_EQ(r.exit_code, 0) << verb;
    EXPECT_NE(r.out.find(std::string("Usage: norbeckctl ") + verb), std::string::npos)
        << verb << ": " << r.out;
  }
  const Result version = ctl_raw({NORBECKCTL_PATH, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("norbeckctl 1.", 0), 0u) << version.out;
}

}  // namespace
}  // namespace norbeck
