// norbeckctl through norbeckd: the service holds the simulator's line, the
// program finds the service by its socket, and the shutdown verbs and the
// event history go over the control socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ctl_run.h"
#include "mcu_sim/simulator.h"
#include "service_process.h"
#include "wait.h"

#ifndef NORBECKD_PATH
#  error "NORBECKD_PATH must name the norbeckd program"
#endif

namespace norbeck {
namespace {

using nlohmann::json;
using namespace cli_test;
using testing::ServiceProcess;
using testing::TempDir;

class NorbeckctlServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_ / "norbeckd.sock";
    control_ = dir_ / "control.sock";
    config_ = dir_ / "norbeckd.conf";
    // A long grace time: a shutdown test stays pending until it is cancelled
    // (an 18 h power-off delay, so that the service need not shorten it).
    sim_.update([](sim::McuState& s) { s.delay_option = 7; });
    TempDir::write_file(
        config_,
        "[Device]\nPort=" + sim_.slave_path() +
            "\nPollInterval=0.2\n[Shutdown]\nGraceSec=600\nCommand=" + dir_ / "no-such-command" +
            "\n[Hooks]\nDirectory=" + dir_ / "hooks.d" +
            "\n[History]\nPath=" + dir_ / "history.jsonl" + "\n[Control]\nPath=" + control_ + "\n");
    service_ = std::make_unique<ServiceProcess>(NORBECKD_PATH, dir_.path(), config_, socket_);
    ASSERT_TRUE(service_->wait_ready()) << service_->log();
    // The service has the line once its status says so.
    ASSERT_TRUE(testing::wait_until(
        [&] {
          const Result r = ctl({"--json", "shutdown", "status"});
          return r.exit_code == 0 && json::parse(r.out).value("link", "") == "up";
        },
        std::chrono::seconds(30)))
        << service_->log();
  }
  void TearDown() override {
    if (service_) {
      EXPECT_EQ(service_->stop(), 0) << service_->log();
    }
  }
  // norbeckctl as a program that finds the service by itself.
  Result ctl(std::vector<std::string> args, RunOptions opt = {}) {
    args.insert(args.begin(), NORBECKCTL_PATH);
    opt.env.push_back("NORBECK_SOCKET=" + socket_);
    opt.env.push_back("NORBECK_CONTROL_SOCKET=" + control_);
    return run_program(args, opt);
  }

  TempDir dir_;
  sim::Simulator sim_;
  std::string socket_, control_, config_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(NorbeckctlServiceTest, ValuesAndSettingsThroughTheService) {
  sim_.update([](sim::McuState& s) { s.mdo = 0b100; });
  const Result status = ctl({"--json", "status"});
  ASSERT_EQ(status.exit_code, 0) << describe(status);
  EXPECT_EQ(schema_problems(status.out, "status"), "") << status.out;
  const json doc = json::parse(status.out);
  EXPECT_EQ(doc.at("via"), "service");
  EXPECT_EQ(doc.at("rule"), "service-socket");
  EXPECT_EQ(doc.at("port"), socket_);
  EXPECT_EQ(doc.at("values").at("supply_voltage_mv"), 12000);

  const Result set = ctl({"set", "do", "2=on"});
  EXPECT_EQ(set.exit_code, 0) << describe(set);
  EXPECT_EQ(sim_.state().mdo, 0b110);

  // The port itself is the service's: opened directly it is busy, and the
  // message names norbeckd.
  const Result direct = ctl({"--port", sim_.slave_path(), "get", "wifi"});
  EXPECT_EQ(direct.exit_code, 5) << describe(direct);
  EXPECT_NE(direct.err.find("pid " + std::to_string(service_->pid()) + " (norbeckd)"),
            std::string::npos)
      << direct.err;

  const Result check = ctl({"--json", "check"});
  EXPECT_EQ(check.exit_code, 0) << describe(check);
  EXPECT_EQ(schema_problems(check.out, "check"), "") << check.out;
  const json c = json::parse(check.out);
  EXPECT_EQ(c.at("service").at("answers"), true);
  EXPECT_EQ(c.at("control").at("answers"), true);
  EXPECT_EQ(c.at("control").at("state"), "idle");
  EXPECT_EQ(c.at("mcu").at("mcu_version"), 5);
}

TEST_F(NorbeckctlServiceTest, ShutdownVerbsOverTheControlSocket) {
  const Result status = ctl({"--json", "shutdown", "status"});
  ASSERT_EQ(status.exit_code, 0) << describe(status);
  EXPECT_EQ(schema_problems(status.out, "shutdown_status"), "") << status.out;
  EXPECT_EQ(json::parse(status.out).at("state"), "idle");

  if (::geteuid() != 0) {
    const Result denied = ctl({"shutdown", "test", "1"});
    EXPECT_EQ(denied.exit_code, 4) << describe(denied);
    GTEST_SKIP() << "cancel and test need root or norbeckd's admin group; checked the refusal only";
  }
  const Result nothing = ctl({"shutdown", "cancel"});
  EXPECT_EQ(nothing.exit_code, 1) << describe(nothing);
  EXPECT_NE(nothing.err.find("(not-pending)"), std::string::npos) << nothing.err;

  const Result test = ctl({"--json", "shutdown", "test", "1"});
  ASSERT_EQ(test.exit_code, 0) << describe(test);
  EXPECT_EQ(schema_problems(test.out, "shutdown_reply"), "") << test.out;
  const json started = json::parse(test.out);
  EXPECT_EQ(started.at("state"), "pending");
  EXPECT_EQ(started.at("dry_run"), true);
  const Result pending = ctl({"shutdown", "status"});
  EXPECT_NE(pending.out.find("state               shutdown-pending "), std::string::npos)
      << pending.out;
  EXPECT_NE(pending.out.find("shutdown            pending: power-button-off (code 1), a dry run"),
            std::string::npos)
      << pending.out;
  // One test at a time: a second one is refused (exit 1) while this one runs.
  const Result second = ctl({"shutdown", "test", "input-voltage-low"});
  EXPECT_EQ(second.exit_code, 1) << describe(second);

  const Result cancel = ctl({"--json", "shutdown", "cancel"});
  EXPECT_EQ(cancel.exit_code, 0) << describe(cancel);
  EXPECT_EQ(json::parse(cancel.out).at("state"), "idle");
}

// The summary above the values, and a MCU that stops answering while
// norbeckd keeps its line: status ends after about one time-out, exit 6.
TEST_F(NorbeckctlServiceTest, StatusSummaryAndSilentMcu) {
  const Result online = ctl({"status"});
  ASSERT_EQ(online.exit_code, 0) << describe(online);
  EXPECT_NE(online.out.find("state               online\n"), std::string::npos) << online.out;
  EXPECT_NE(online.out.find("source              through norbeckd (" + control_), std::string::npos)
      << online.out;

  sim::Fault drop;
  drop.kind = sim::FaultKind::kDrop;
  drop.count = -1;
  sim_.inject(drop);
  const auto start = std::chrono::steady_clock::now();
  const Result silent = ctl({"--json", "status"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(silent.exit_code, 6) << describe(silent);
  // About one time-out (1000 ms), where one per value took 15 s; the bound
  // is far from both, for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(8)) << describe(silent);
  EXPECT_EQ(schema_problems(silent.out, "status"), "") << silent.out;
  const json doc = json::parse(silent.out);
  EXPECT_EQ(doc.at("state"), "mcu-silent");
  EXPECT_NE(doc.at("error").at("message").get<std::string>().find("the MCU does not answer"),
            std::string::npos)
      << silent.out;
  sim_.clear_faults();
}

// reload: a file with an error is refused with the service's own words
// (exit 1) and the configuration in force is kept; a good file is taken.
TEST_F(NorbeckctlServiceTest, Reload) {
  if (::geteuid() != 0) {
    const Result denied = ctl({"reload"});
    EXPECT_EQ(denied.exit_code, 4) << describe(denied);
    GTEST_SKIP() << "reload needs root or norbeckd's admin group; checked the refusal only";
  }
  const std::string good = testing::read_file(config_);
  TempDir::write_file(config_, good + "[Shutdown]\nGraceSec=soon\n");
  const Result bad = ctl({"reload"});
  EXPECT_EQ(bad.exit_code, 1) << describe(bad);
  EXPECT_NE(bad.err.find("norbeckctl: norbeckd: " + config_ + ":"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("GraceSec"), std::string::npos) << bad.err;
  const Result bad_json = ctl({"--json", "reload"});
  EXPECT_EQ(bad_json.exit_code, 1) << describe(bad_json);
  EXPECT_EQ(schema_problems(bad_json.out, "error"), "") << bad_json.out;

  TempDir::write_file(config_, good);
  const Result ok = ctl({"reload"});
  EXPECT_EQ(ok.exit_code, 0) << describe(ok);
  EXPECT_EQ(ok.out, "reloaded: norbeckd read its configuration again\n");
}

TEST_F(NorbeckctlServiceTest, EventHistoryAndFollow) {
  // An alarm goes into the history; `events` prints it as a JSON line.
  sim_.send_event(0x03, 1);
  Result events;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        events = ctl({"events"});
        return events.out.find("\"kind\":\"alarm\"") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << describe(events);
  EXPECT_EQ(events.exit_code, 0);
  EXPECT_EQ(schema_problems(events.out, "history_entry", true), "") << events.out;
  std::uint64_t last = 0;
  for (std::size_t pos = 0, nl; (nl = events.out.find('\n', pos)) != std::string::npos;
       pos = nl + 1) {
    last = json::parse(events.out.substr(pos, nl - pos)).at("seq").get<std::uint64_t>();
  }
  // --since: only the entries after it (the service may add its own, such as
  // the ignition's, at any time).
  const Result after = ctl({"events", "--since", std::to_string(last - 1)});
  EXPECT_EQ(after.exit_code, 0) << describe(after);
  ASSERT_FALSE(after.out.empty());
  for (std::size_t pos = 0, nl; (nl = after.out.find('\n', pos)) != std::string::npos;
       pos = nl + 1) {
    EXPECT_GE(json::parse(after.out.substr(pos, nl - pos)).at("seq").get<std::uint64_t>(), last);
  }

  // --follow: new entries as they come, until interrupted.
  testing::ChildProgram follow(
      {NORBECKCTL_PATH, "events", "--follow", "--since", std::to_string(last)}, true,
      dir_ / "follow.err", {"NORBECK_SOCKET=" + socket_, "NORBECK_CONTROL_SOCKET=" + control_});
  follow.close_input();
  sim_.send_event(0x03, 2);
  std::string lines;
  bool seen = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!seen && std::chrono::steady_clock::now() < until) {
    std::string line;
    if (!follow.read_line(line, std::chrono::seconds(1))) continue;
    lines += line + "\n";
    const json entry = json::parse(line);
    seen = entry.at("kind") == "alarm" && entry.at("reason") == "voltage-high";
  }
  EXPECT_TRUE(seen) << lines << testing::read_file(dir_ / "follow.err");
  EXPECT_EQ(schema_problems(lines, "history_entry", true), "") << lines;
  follow.signal(SIGINT);
  const int status = follow.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
}

}  // namespace
}  // namespace norbeck
