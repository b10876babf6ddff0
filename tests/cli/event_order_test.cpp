// Every consumer of the MCU's events keeps the MCU's order, end to end:
// norbeckctl on the port (the library's callbacks), norbeckd's history, and
// norbeckctl through the service (following the history, and reading it).
// The MCU reports events in bursts, several frames in one write (a shutdown
// with its alarm, runs of ten mixed events, several runs back to back),
// while every core is busy with other work; each consumer must show every
// event once, in the order sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "busy_cores.h"
#include "ctl_run.h"
#include "mcu_sim/simulator.h"
#include "service_process.h"
#include "timing.h"
#include "wait.h"

#ifndef NORBECKD_PATH
#  error "NORBECKD_PATH must name the norbeckd program"
#endif

namespace norbeck {
namespace {

using nlohmann::json;
using namespace cli_test;
using testing::ChildProgram;
using testing::ServiceProcess;
using testing::TempDir;

constexpr std::uint8_t kShutdown = 0x02;
constexpr std::uint8_t kAlarm = 0x03;

// One event as the MCU sends it: command and code.
using Event = std::pair<std::uint8_t, std::uint8_t>;

// Bursts written one after the other without waiting for any consumer: each
// burst is one write of `per_write` event frames, the kinds taken in turn
// from `kinds` (S shutdown, A alarm).
struct BurstCase {
  const char* name;
  int writes;
  int per_write;
  const char* kinds;
};
const BurstCase kCases[] = {
    {"shutdown+alarm pairs", 20, 2, "SA"},
    {"runs of 10 mixed events", 6, 10, "SAASASSAAS"},
    {"five runs of 10 in one write", 1, 50, "ASSASAASSA"},
};

// The bursts of every case.  Codes count up from 10 (never a shutdown code
// the service acts on: 1, 2, 3, 6), so that each event is told apart from
// every other and a reordered, lost or repeated one shows.
std::vector<std::vector<Event>> bursts_of(const BurstCase& c, int& next_code) {
  std::vector<std::vector<Event>> bursts;
  const std::string kinds = c.kinds;
  for (int w = 0; w < c.writes; ++w) {
    std::vector<Event> burst;
    for (int i = 0; i < c.per_write; ++i) {
      const char k = kinds[static_cast<std::size_t>(i) % kinds.size()];
      burst.emplace_back(k == 'S' ? kShutdown : kAlarm, static_cast<std::uint8_t>(next_code++));
    }
    bursts.push_back(burst);
  }
  return bursts;
}

std::string text(const std::vector<Event>& events) {
  std::ostringstream out;
  for (const auto& [cmd, code] : events) out << (cmd == kShutdown ? 'S' : 'A') << +code << ' ';
  return out.str();
}

// (kind, code) of an event line or history entry; false for another kind.
bool event_of(const json& e, Event& out) {
  const std::string kind = e.value("kind", "");
  if (kind != "shutdown" && kind != "alarm") return false;
  out = {kind == "shutdown" ? kShutdown : kAlarm, e.at("code").get<std::uint8_t>()};
  return true;
}

// Reads JSON lines of `program` until `count` events came (other lines are
// skipped); fewer when a line does not come within the bound.
std::vector<Event> read_events(ChildProgram& program, std::size_t count) {
  std::vector<Event> got;
  std::string line;
  while (got.size() < count && program.read_line(line, testing::kEventWait)) {
    Event e;
    if (event_of(json::parse(line), e)) got.push_back(e);
  }
  return got;
}

// Sends each case's bursts while every core is busy and checks that
// `consumer` (reading `count` events) sees exactly those events in order.
template <class Consumer>
void check_cases(sim::Simulator& sim, Consumer consumer) {
  int next_code = 10;
  for (const BurstCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto bursts = bursts_of(c, next_code);
    std::vector<Event> sent;
    {
      const testing::BusyCores busy;
      for (const auto& burst : bursts) {
        ASSERT_TRUE(sim.send_events(burst));
        sent.insert(sent.end(), burst.begin(), burst.end());
      }
      const std::vector<Event> got = consumer(sent.size());
      EXPECT_EQ(text(got), text(sent)) << "(S shutdown, A alarm; code)";
    }
  }
  EXPECT_EQ(sim.dropped_bytes(), 0u);
}

TEST(ConsumerEventOrder, NorbeckctlOnThePort) {
  TempDir dir;
  sim::Simulator sim;
  const std::string err = dir / "events.err";
  ChildProgram follow(
      {NORBECKCTL_PATH, "--port", sim.slave_path(), "events", "--follow", "--direct"}, true, err,
      {"NORBECK_SOCKET=" + (dir / "none.sock"), "NORBECK_CONTROL_SOCKET=" + (dir / "none.sock")});
  follow.close_input();
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::read_file(err).find("watching events") != std::string::npos; },
      std::chrono::seconds(30)))
      << testing::read_file(err);

  check_cases(sim, [&](std::size_t n) { return read_events(follow, n); });

  follow.signal(SIGINT);
  const int status = follow.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  // Nothing was dropped, so norbeckctl did not warn.
  EXPECT_EQ(testing::read_file(err).find("dropped"), std::string::npos) << testing::read_file(err);
}

TEST(ConsumerEventOrder, NorbeckdHistoryAndNorbeckctlThroughTheService) {
  TempDir dir;
  sim::Simulator sim;
  const std::string socket = dir / "norbeckd.sock";
  const std::string control = dir / "control.sock";
  const std::string config = dir / "norbeckd.conf";
  TempDir::write_file(config, "[Device]\nPort=" + sim.slave_path() +
                                  "\nPollInterval=0.2\n[Shutdown]\nCommand=/bin/true\n[Hooks]\n"
                                  "Directory=" +
                                  dir / "hooks.d" + "\n[History]\nPath=" + dir / "history.jsonl" +
                                  "\n[Control]\nPath=" + control + "\n");
  ServiceProcess service(NORBECKD_PATH, dir.path(), config, socket);
  ASSERT_TRUE(service.wait_ready()) << service.log();
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), NORBECKCTL_PATH);
    RunOptions opt;
    opt.env = {"NORBECK_SOCKET=" + socket, "NORBECK_CONTROL_SOCKET=" + control};
    return run_program(args, opt);
  };
  json status;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const Result r = ctl({"--json", "shutdown", "status"});
        if (r.exit_code != 0) return false;
        status = json::parse(r.out);
        return status.value("link", "") == "up";
      },
      std::chrono::seconds(30)))
      << service.log();
  const std::uint64_t since = status.at("last_seq").get<std::uint64_t>();

  // Following the history while the events come.
  const std::string err = dir / "follow.err";
  ChildProgram follow({NORBECKCTL_PATH, "events", "--follow", "--since", std::to_string(since)},
                      true, err, {"NORBECK_SOCKET=" + socket, "NORBECK_CONTROL_SOCKET=" + control});
  follow.close_input();
  std::vector<Event> all;
  check_cases(sim, [&](std::size_t n) {
    const std::vector<Event> got = read_events(follow, n);
    all.insert(all.end(), got.begin(), got.end());
    return got;
  });
  follow.signal(SIGINT);
  (void)follow.wait();

  // The history as norbeckctl reads it afterwards: the same events, in the
  // same order.
  const Result history = ctl({"events", "--since", std::to_string(since)});
  ASSERT_EQ(history.exit_code, 0) << describe(history);
  std::vector<Event> recorded;
  std::istringstream lines(history.out);
  for (std::string line; std::getline(lines, line);) {
    Event e;
    if (event_of(json::parse(line), e)) recorded.push_back(e);
  }
  EXPECT_EQ(text(recorded), text(all));

  const Result after = ctl({"--json", "shutdown", "status"});
  ASSERT_EQ(after.exit_code, 0) << describe(after);
  EXPECT_EQ(json::parse(after.out).value("events_dropped", json()), json(0)) << after.out;
  EXPECT_EQ(service.stop(), 0) << service.log();
}

// A hook that holds up the alarm hooks: 300 alarms in one write fill the
// hooks' queue (256), the rest of their hooks are dropped and counted in the
// status's events_dropped, while the history keeps all 300 in order.
TEST(ConsumerEventOrder, NorbeckdCountsTheEventsWhoseHooksItDropped) {
  TempDir dir;
  sim::Simulator sim;
  const std::string socket = dir / "norbeckd.sock";
  const std::string control = dir / "control.sock";
  const std::string config = dir / "norbeckd.conf";
  const std::string hooks = dir / "hooks.d";
  ASSERT_EQ(::mkdir(hooks.c_str(), 0755), 0);
  // The first alarm's hook waits for the test; each alarm's hook that runs
  // leaves its code.
  const std::string hook = hooks + "/10-hold";
  TempDir::write_file(
      hook, "#!/bin/sh\n[ \"$NORBECK_EVENT\" = alarm ] || exit 0\necho \"$NORBECK_CODE\" >> '" +
                dir / "hooked" + "'\nif mkdir '" + dir / "first" +
                "' 2>/dev/null; then\n  while [ ! -e '" + dir / "release" +
                "' ]; do sleep 0.05; done\nfi\n");
  ::chmod(hook.c_str(), 0755);
  TempDir::write_file(config, "[Device]\nPort=" + sim.slave_path() +
                                  "\nPollInterval=0\n[Shutdown]\nCommand=/bin/true\n"
                                  "HookTimeoutSec=120\n");
  ServiceProcess service(NORBECKD_PATH, dir.path(), config, socket);
  ASSERT_TRUE(service.wait_ready()) << service.log();
  auto status = [&] {
    RunOptions opt;
    opt.env = {"NORBECK_SOCKET=" + socket, "NORBECK_CONTROL_SOCKET=" + control};
    const Result r = run_program({NORBECKCTL_PATH, "--json", "shutdown", "status"}, opt);
    return r.exit_code == 0 ? json::parse(r.out) : json();
  };
  json s;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        s = status();
        return s.is_object() && s.value("link", "") == "up";
      },
      std::chrono::seconds(30)))
      << service.log();
  EXPECT_EQ(s.value("events_dropped", json()), json(0)) << s;
  const std::uint64_t since = s.at("last_seq").get<std::uint64_t>();

  std::vector<Event> sent;
  for (int i = 0; i < 300; ++i) sent.emplace_back(kAlarm, static_cast<std::uint8_t>(i % 256));
  ASSERT_TRUE(sim.send_events(sent));
  ASSERT_TRUE(testing::wait_until(
      [&] {
        s = status();
        return s.is_object() && s.at("last_seq").get<std::uint64_t>() >= since + 300;
      },
      std::chrono::seconds(30)))
      << s << service.log();
  // One hook run holds, 256 wait: the hooks of at least 43 alarms are
  // dropped (more if the hooks of the service's own entries still ran).
  const std::uint64_t dropped = s.at("events_dropped").get<std::uint64_t>();
  EXPECT_GE(dropped, 43u) << s;
  EXPECT_LE(dropped, 300u - 1u) << s;
  TempDir::write_file(dir / "release", "");

  // Every alarm either had its hook run or is counted.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return testing::occurrences(testing::read_file(dir / "hooked"), "\n") + dropped >= 300;
      },
      std::chrono::seconds(120)))
      << service.log();
  EXPECT_EQ(testing::occurrences(testing::read_file(dir / "hooked"), "\n") + dropped, 300u);
  EXPECT_NE(service.log().find("hooks for " + std::to_string(dropped) + " events were dropped"),
            std::string::npos)
      << service.log();

  // The history has all 300, in order.
  RunOptions opt;
  opt.env = {"NORBECK_SOCKET=" + socket, "NORBECK_CONTROL_SOCKET=" + control};
  const Result history =
      run_program({NORBECKCTL_PATH, "events", "--since", std::to_string(since)}, opt);
  ASSERT_EQ(history.exit_code, 0) << describe(history);
  std::vector<Event> recorded;
  std::istringstream lines(history.out);
  for (std::string line; std::getline(lines, line);) {
    Event e;
    if (event_of(json::parse(line), e)) recorded.push_back(e);
  }
  EXPECT_EQ(text(recorded), text(sent));
  EXPECT_EQ(service.stop(), 0) << service.log();
}

}  // namespace
}  // namespace norbeck
