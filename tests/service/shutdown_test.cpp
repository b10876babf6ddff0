// norbeckd acting on the MCU's events, end to end: the simulator program,
// the service in the foreground with a short grace time, a shutdown command
// that records its calls, hooks, the history file and the control socket.
//
// What must never happen is proven against a barrier: a test shutdown
// (shutdown-test, a dry run) started after the provocation, with the same
// grace time, has run its whole path; a shutdown the provocation had wrongly
// set up would have run its command by then.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-journal.h>

#include "event_names.h"
#include "frame_codec.h"
#include "frame_reader.h"
#include "service_process.h"
#include "timing.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using norbeck::testing::occurrences;
using norbeck::testing::read_file;
using norbeck::testing::ServiceProcess;
using norbeck::testing::SimProgram;
using norbeck::testing::TempDir;
using norbeck::testing::wait_until;

// Generous bounds for a loaded two-core machine; the waits end as soon as
// what they wait for has happened.
constexpr auto kWait = 20s;

// The simulator's power-off delay code 7 (18 h): a long grace time fits.
constexpr const char* kLongPowerOffDelay = "set delay_option 7";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// A connection to the control socket.
class ControlClient {
 public:
  explicit ControlClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ControlClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  bool send_raw(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // One reply line as JSON; null on time-out or end of connection.
  json read(std::chrono::milliseconds limit = kWait) {
    std::string line;
    if (!read_line(line, limit)) return nullptr;
    return json::parse(line, nullptr, false);
  }
  bool read_line(std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  json request(const json& req) {
    send_raw(req.dump() + "\n");
    return read();
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

struct Options {
  std::string grace = "1.5";
  std::string extra;  // more configuration lines
};

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = dir_ / "com";
    config_ = dir_ / "norbeckd.conf";
    socket_ = dir_ / "norbeckd.sock";
    control_ = dir_ / "control.sock";
    calls_ = dir_ / "calls";
    hooks_ = dir_ / "hooks.d";
    ASSERT_EQ(::mkdir(hooks_.c_str(), 0755), 0);
    // The shutdown command: records its arguments, one call per line.
    write_script(dir_ / "record-call", "#!/bin/sh\necho \"$*\" >> '" + calls_ + "'\n");
    sim_ = std::make_unique<SimProgram>(NORBECK_MCU_SIM_PATH, link_);
  }
  void TearDown() override {
    // A clean exit: a sanitizer's finding ends the service otherwise.
    if (service_) {
      EXPECT_EQ(service_->stop(), 0) << service_->log();
    }
    service_.reset();
    sim_.reset();
  }
  static void write_script(const std::string& path, const std::string& text) {
    TempDir::write_file(path, text);
    ::chmod(path.c_str(), 0755);
  }
  // The test's settings in a drop-in, read after the sandbox that
  // ServiceProcess writes.
  void configure(const Options& s) {
    ::mkdir((config_ + ".d").c_str(), 0755);
    TempDir::write_file(config_, "# see norbeckd.conf.d\n");
    TempDir::write_file(dropin(), "[Device]\nPort=" + link_ +
                                      "\nPollInterval=0.2\n[Shutdown]\nGraceSec=" + s.grace +
                                      "\nHookTimeoutSec=2\nCommand=" + dir_ / "record-call" +
                                      " '<reason>' code=<code>\n[Ignition]\nDebounceSec=0.4\n"
                                      "[Hooks]\nDirectory=" +
                                      hooks_ + "\n[History]\nPath=" + dir_ / "history.jsonl" +
                                      "\n[Control]\nPath=" + control_ + "\n" + s.extra);
  }
  // Starts the service and waits until it has the line and both levels: the
  // ignition and the supply voltage come in two replies, the ignition's
  // first.
  void start(const Options& s = Options()) {
    configure(s);
    start_again();
  }
  void start_again(std::vector<std::string> extra_args = {}) {
    service_ = std::make_unique<ServiceProcess>(NORBECKD_PATH, dir_.path(), config_, socket_,
                                                std::move(extra_args));
    ASSERT_TRUE(service_->wait_ready()) << service_->log();
    ASSERT_TRUE(wait_until(
        [&] {
          const json st = status();
          return st.is_object() && st["link"] == "up" && st["ignition"].is_boolean() &&
                 st["supply_voltage_mv"].is_number();
        },
        kWait))
        << service_->log();
  }
  json status() {
    ControlClient c(control_);
    if (!c.connected()) return nullptr;
    return c.request({{"cmd", "status"}});
  }
  json request(const json& req) {
    ControlClient c(control_);
    return c.request(req);
  }
  std::vector<json> history() {
    std::vector<json> entries;
    ControlClient c(control_);
    c.send_raw("{\"cmd\":\"events\",\"since\":0}\n");
    for (;;) {
      const json r = c.read();
      if (!r.is_object() || r.contains("end")) break;
      entries.push_back(r["event"]);
    }
    return entries;
  }
  // Waits for a history entry of this kind whose detail contains `detail`.
  bool wait_entry(const std::string& kind, const std::string& detail = "",
                  std::chrono::milliseconds limit = kWait) {
    return wait_until(
        [&] {
          for (const json& e : history()) {
            if (e["kind"] != kind) continue;
            if (detail.empty() || (e["detail"].is_string() && e["detail"].get<std::string>().find(
                                                                  detail) != std::string::npos))
              return true;
          }
          return false;
        },
        limit);
  }
  std::size_t count_entries(const std::string& kind) {
    std::size_t n = 0;
    for (const json& e : history()) n += e["kind"] == kind;
    return n;
  }
  std::string dropin() const { return config_ + ".d/50-test.conf"; }
  std::vector<std::string> calls() { return lines_of(read_file(calls_)); }
  // A dry run with the same grace time has gone its whole way.
  void barrier() {
    const std::size_t done_before = count_test_finished();
    const json r = request({{"cmd", "shutdown-test"}, {"code", 1}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    ASSERT_TRUE(wait_until([&] { return count_test_finished() > done_before; }, kWait))
        << service_->log();
  }
  std::size_t count_test_finished() {
    std::size_t n = 0;
    for (const json& e : history())
      n += e["kind"] == "decision" && e["detail"].is_string() &&
           e["detail"].get<std::string>().rfind("test finished", 0) == 0;
    return n;
  }
  // The requests the MCU received, decoded (class, command).
  std::vector<std::pair<int, int>> mcu_requests() {
    const std::string answer = sim_->command("received");
    std::vector<std::pair<int, int>> out;
    const auto colon = answer.find(':');
    if (colon == std::string::npos) return out;
    std::istringstream in(answer.substr(colon + 1));
    std::string hex;
    norbeck::FrameReader reader;
    while (in >> hex) {
      if (reader.feed(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16))) == norbeck::kFrameOk)
        out.emplace_back(reader.frame().cls, reader.frame().cmd);
    }
    return out;
  }
  void expect_no_flash_write() {
    for (const auto& r : mcu_requests())
      EXPECT_FALSE(r.first == 0x03 && r.second == 0x20) << "the MCU's flash was written";
  }
  std::size_t ignition_polls() {
    std::size_t n = 0;
    for (const auto& r : mcu_requests()) n += r.first == 0x02 && r.second == 0x0A;
    return n;
  }

  TempDir dir_;
  std::string link_, config_, socket_, control_, calls_, hooks_;
  std::unique_ptr<SimProgram> sim_;
  std::unique_ptr<ServiceProcess> service_;
};

// ---------------------------------------------------------------------------
// What happens.

TEST_F(ShutdownTest, AShutdownEventRunsHooksThenTheCommandOnceAtTheDeadline) {
  write_script(hooks_ + "/10-note", "#!/bin/sh\necho \"$NORBECK_EVENT\" >> '" + dir_ / "order" +
                                        "'\necho hook says hello\n");
  start();
  const auto sent = std::chrono::steady_clock::now();
  sim_->command("event shutdown 2");
  ASSERT_TRUE(wait_until([&] { return calls().size() == 1; }, kWait)) << service_->log();
  // Not before the grace time.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1500ms);
  EXPECT_EQ(calls(), std::vector<std::string>{"input-voltage-low code=2"});
  EXPECT_EQ(status()["state"], "committed");
  // Those of shutdown-now ran before the command.
  const auto at_command = lines_of(read_file(dir_ / "order"));
  EXPECT_NE(std::find(at_command.begin(), at_command.end(), "shutdown-now"), at_command.end())
      << read_file(dir_ / "order");
  // The other events' hooks ran in the order of the events.  Those of
  // shutdown-now start at once, without waiting for the ones before, which
  // may still run on a slow machine.
  ASSERT_TRUE(wait_until([&] { return lines_of(read_file(dir_ / "order")).size() >= 5; }, kWait))
      << read_file(dir_ / "order");
  auto order = lines_of(read_file(dir_ / "order"));
  order.erase(std::remove(order.begin(), order.end(), "shutdown-now"), order.end());
  const std::vector<std::string> expected = {"mcu-connected", "ignition-on", "shutdown",
                                             "shutdown-pending"};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(lines_of(read_file(dir_ / "order")).size(), 5u) << read_file(dir_ / "order");
  EXPECT_TRUE(service_->wait_log("hook 10-note: hook says hello")) << service_->log();
  ASSERT_TRUE(wait_entry("decision", "shutdown command done")) << service_->log();
  // Later events change nothing: the command never runs twice.
  sim_->command("event shutdown 6");
  sim_->command("event shutdown 1");
  ASSERT_TRUE(wait_until([&] { return count_entries("shutdown") == 3; }, kWait));
  ASSERT_TRUE(wait_until(
      [&] {
        std::size_t n = 0;
        for (const json& e : history())
          n += e["detail"].is_string() &&
               e["detail"].get<std::string>().find("already under way") != std::string::npos;
        return n == 2;
      },
      kWait));
  EXPECT_EQ(calls().size(), 1u);
  expect_no_flash_write();
}

TEST_F(ShutdownTest, DirectPowerOffRunsAtOnceAndALaterEventNeverExtendsTheDeadline) {
  sim_->command(kLongPowerOffDelay);  // room for the 30 s of grace
  start({"30", ""});
  sim_->command("event shutdown 2");
  ASSERT_TRUE(wait_until([&] { return status()["state"] == "pending"; }, kWait));
  const double deadline = status()["deadline_unix"].get<double>();
  sim_->command("event shutdown 1");  // would be 30 s later
  ASSERT_TRUE(wait_entry("decision", "deadline kept")) << service_->log();
  EXPECT_EQ(status()["deadline_unix"].get<double>(), deadline);
  EXPECT_EQ(status()["reason"], "input-voltage-low");
  sim_->command("event shutdown 6");  // direct power off: now
  ASSERT_TRUE(wait_until([&] { return calls().size() == 1; }, kWait)) << service_->log();
  EXPECT_EQ(calls()[0], "direct-power-off code=6");
  EXPECT_LT(status()["deadline_unix"].get<double>(), deadline);
}

TEST_F(ShutdownTest, IgnitionBackOnCancelsACancellableShutdown) {
  start({"3", "[Ignition]\nOff=poweroff\nGraceSec=3\n"});
  sim_->command("set ignition 0");
  ASSERT_TRUE(wait_until([&] { return status()["state"] == "pending"; }, kWait)) << service_->log();
  EXPECT_EQ(status()["reason"], "ignition-off");
  sim_->command("set ignition 1");
  ASSERT_TRUE(wait_entry("shutdown-cancelled")) << service_->log();
  EXPECT_EQ(status()["state"], "idle");
  barrier();
  EXPECT_TRUE(calls().empty());
}

TEST_F(ShutdownTest, AfterTheLineReturnsTheLevelsAreReadAgainAndTheGapLogged) {
  start({"1.5", "[Ignition]\nOff=poweroff\nGraceSec=1.5\n"});
  sim_->quit();
  ASSERT_TRUE(wait_until([&] { return status()["link"] == "down"; }, kWait));
  ASSERT_TRUE(wait_entry("mcu-lost"));
  // The ignition went off while nobody watched.
  sim_ = std::make_unique<SimProgram>(NORBECK_MCU_SIM_PATH, link_);
  sim_->command("set ignition 0");
  ASSERT_TRUE(wait_until([&] { return calls().size() == 1; }, kWait)) << service_->log();
  EXPECT_EQ(calls()[0], "ignition-off code=none");
  EXPECT_TRUE(service_->wait_log("may have been missed"));
  EXPECT_EQ(count_entries("mcu-connected"), 2u);
}

// ---------------------------------------------------------------------------
// What must never happen.

TEST_F(ShutdownTest, NoShutdownOnAlarmsUnknownCodesOrSingleReadings) {
  // The off reading below lasts one poll (0.2 s) or a few on a slow
  // machine, never the 3 s of debounce.
  start({"1.5", "[Ignition]\nOff=poweroff\nGraceSec=1.5\nDebounceSec=3\n"});
  for (const char* event :
       {"event alarm 1", "event alarm 2", "event alarm 9", "event shutdown 0", "event shutdown 4",
        "event shutdown 5", "event shutdown 7", "event shutdown 255"})
    sim_->command(event);
  // One low voltage reading, one ignition-off reading between on readings.
  sim_->command("set voltage 6000");
  std::size_t polls = ignition_polls();
  sim_->command("set ignition 0");
  ASSERT_TRUE(wait_until([&] { return ignition_polls() >= polls + 1; }, kWait));
  sim_->command("set ignition 1");
  sim_->command("set voltage 12000");
  ASSERT_TRUE(wait_until([&] { return count_entries("alarm") == 3; }, kWait));
  ASSERT_TRUE(wait_until([&] { return count_entries("shutdown") == 5; }, kWait));
  barrier();
  EXPECT_TRUE(calls().empty()) << service_->log();
  EXPECT_EQ(count_entries("shutdown-pending"), 1u);  // the barrier's own
  EXPECT_EQ(count_entries("ignition-off"), 0u);
  expect_no_flash_write();
}

// An event-class frame as the line carries it, in the simulator's "raw"
// notation: start byte, escaped payload and CRC, end byte.
std::string event_frame_hex(std::uint8_t cmd, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> payload;
  payload.reserve(data.size() + 4);
  for (const std::uint8_t x : {std::uint8_t{0x00}, norbeck::kClassEvent, cmd}) payload.push_back(x);
  for (const std::uint8_t x : data) payload.push_back(x);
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

TEST_F(ShutdownTest, EventFramesOfAWrongLengthOrKindAreNeverActedOn) {
  write_script(hooks_ + "/10-note",
               "#!/bin/sh\necho \"$NORBECK_EVENT $NORBECK_CODE\" >> '" + dir_ / "hooked" + "'\n");
  sim_->command(kLongPowerOffDelay);  // room for the 30 s of grace
  start({"30", ""});
  // Shutdown and alarm with every wrong data length (one byte is right), up
  // to one that nearly fills a frame; other event commands with one byte.
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> frames;
  for (const std::uint8_t cmd : {norbeck::kEventShutdown, norbeck::kEventAlarm}) {
    for (std::size_t len = 0; len <= 16; ++len)
      if (len != 1) frames.emplace_back(cmd, std::vector<std::uint8_t>(len, 0x01));
    for (const std::size_t len :
         {std::size_t{100}, std::size_t{255}, std::size_t{256}, std::size_t{1000}})
      frames.emplace_back(cmd, std::vector<std::uint8_t>(len, 0x06));
  }
  for (const int cmd : {0x00, 0x01, 0x04, 0x05, 0x7F, 0xF1, 0xFF})
    frames.emplace_back(static_cast<std::uint8_t>(cmd), std::vector<std::uint8_t>{0x06});
  for (const auto& f : frames) {
    const std::string answer = sim_->command("raw " + event_frame_hex(f.first, f.second));
    ASSERT_EQ(answer.rfind("ok", 0), 0u) << answer;
  }
  // A valid event after them is acted on, and only it.
  sim_->command("event shutdown 1");
  ASSERT_TRUE(wait_until([&] { return status()["state"] == "pending"; }, kWait)) << service_->log();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto lines = lines_of(read_file(dir_ / "hooked"));
        return std::find(lines.begin(), lines.end(), "shutdown-pending 1") != lines.end();
      },
      kWait));
  EXPECT_EQ(status()["reason"], "power-button-off");
  EXPECT_EQ(count_entries("shutdown"), 1u);
  EXPECT_EQ(count_entries("alarm"), 0u);
  EXPECT_EQ(count_entries("shutdown-pending"), 1u);
  std::vector<std::string> hooked;
  for (const std::string& line : lines_of(read_file(dir_ / "hooked")))
    if (line.rfind("mcu-", 0) != 0 && line.rfind("ignition-", 0) != 0) hooked.push_back(line);
  EXPECT_EQ(hooked, (std::vector<std::string>{"shutdown 1", "shutdown-pending 1"}));
  EXPECT_TRUE(calls().empty());
}

TEST_F(ShutdownTest, NoShutdownOnLinkLoss) {
  start();
  sim_->quit();
  ASSERT_TRUE(wait_entry("mcu-lost"));
  sim_ = std::make_unique<SimProgram>(NORBECK_MCU_SIM_PATH, link_);
  ASSERT_TRUE(wait_until([&] { return count_entries("mcu-connected") == 2; }, kWait));
  barrier();
  EXPECT_TRUE(calls().empty()) << service_->log();
  expect_no_flash_write();
}

TEST_F(ShutdownTest, NoShutdownOnTheServicesStopRestartOrCrashAndNoFlagOnDisk) {
  start();
  // A shutdown pending when the service stops (SIGTERM), and again when it
  // is killed: nothing after the restart brings it back.
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "killed" : "stopped");
    sim_->command("event shutdown 1");
    ASSERT_TRUE(wait_until([&] { return status()["state"] == "pending"; }, kWait));
    if (hard) {
      service_->kill_hard();
    } else {
      EXPECT_EQ(service_->stop(), 0);
    }
    start_again();
    EXPECT_EQ(status()["state"], "idle");
    barrier();
    EXPECT_TRUE(calls().empty()) << service_->log();
  }
  // The state directory holds the history and nothing else.
  for (const char* name : {"history.jsonl.tmp"}) {
    struct stat st {};
    EXPECT_NE(::stat((dir_ / name).c_str(), &st), 0) << name;
  }
  expect_no_flash_write();
}

TEST_F(ShutdownTest, HooksThatBlockOrFailNeitherHoldUpNorVetoTheShutdown) {
  // Ignores SIGTERM: needs SIGKILL.
  write_script(hooks_ + "/10-block",
               "#!/bin/sh\ntrap '' TERM\nif [ \"$1\" = shutdown-now ]; then sleep 600; fi\n");
  write_script(hooks_ + "/20-fail", "#!/bin/sh\necho failing >&2\nexit 3\n");
  start();
  const auto sent = std::chrono::steady_clock::now();
  sim_->command("event shutdown 3");
  ASSERT_TRUE(wait_until([&] { return calls().size() == 1; }, kWait)) << service_->log();
  // Grace 1.5 s + hook time-out 2 s: the command does not wait for the
  // blocking hook beyond the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 15s);
  EXPECT_EQ(calls()[0], "input-voltage-high code=3");
  EXPECT_TRUE(service_->wait_log("hook 10-block: still running after 2 s; ending it"))
      << service_->log();
  EXPECT_TRUE(service_->wait_log("hook 20-fail: failing"));
  EXPECT_TRUE(service_->wait_log("hook 20-fail (shutdown) ended with status 3"));
  // SIGTERM ignored: SIGKILL follows.
  EXPECT_TRUE(service_->wait_log("hook 10-block (shutdown-now) ended with signal 9"))
      << service_->log();
}

// ---------------------------------------------------------------------------
// Hooks.

TEST_F(ShutdownTest, HooksGetTheirEnvironmentAndUnsafeOrLeftoverFilesAreSkipped) {
  const std::string env_file = dir_ / "env";
  const std::string dump_env =
      "#!/bin/sh\n[ \"$NORBECK_EVENT\" = shutdown ] || exit 0\n"
      "{ echo \"ARG=$1\"; env | grep '^NORBECK_' | sort; echo \"PATH=$PATH\"; "
      "[ -t 0 ] || cat; echo \"NAME=$NORBECK_HOOK\"; } >> '" +
      env_file + "'\n";
  write_script(hooks_ + "/50-env", dump_env);
  for (const char* name : {"60-env~", "60-env.dpkg-old", "60-env.dpkg-new", ".60-hidden"})
    write_script(hooks_ + "/" + name, dump_env);
  write_script(hooks_ + "/70-group-writable", dump_env);
  ::chmod((hooks_ + "/70-group-writable").c_str(), 0775);
  write_script(hooks_ + "/71-not-executable", dump_env);
  ::chmod((hooks_ + "/71-not-executable").c_str(), 0644);
  write_script(hooks_ + "/72-other-owner", dump_env);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((hooks_ + "/72-other-owner").c_str(), 65534, 65534), 0);
  }
  start();
  sim_->command("event shutdown 1");
  ASSERT_TRUE(wait_until([&] { return calls().size() == 1; }, kWait)) << service_->log();
  ASSERT_TRUE(
      wait_until([&] { return read_file(env_file).find("NAME=") != std::string::npos; }, kWait));
  const std::string env = read_file(env_file);
  const auto lines = lines_of(env);
  // Only 50-env ran (72-other-owner only when the test could give it away).
  EXPECT_EQ(norbeck::testing::read_file(env_file).find("NAME=5"), env.rfind("NAME="));
  if (root) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "NAME=50-env"), 1) << env;
  }
  EXPECT_NE(env.find("ARG=shutdown\n"), std::string::npos) << env;
  for (const std::string& want : std::vector<std::string>{
           "NORBECK_EVENT=shutdown", "NORBECK_CODE=1", "NORBECK_REASON=power-button-off",
           "NORBECK_SUPPLY_MV=12000", "NORBECK_IGNITION=on",
           "NORBECK_DEADLINE=", "NORBECK_PORT=" + link_, "NORBECK_HOOK=50-env",
           "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << env;
  for (const char* prefix : {"NORBECK_SEQ=", "NORBECK_TIME=20"}) {
    EXPECT_NE(env.find(std::string("\n") + prefix), std::string::npos) << prefix << "\n" << env;
  }
  // Nothing of the test's own environment.
  EXPECT_EQ(env.find("NOTIFY_SOCKET"), std::string::npos);
  const std::string log = service_->log();
  EXPECT_NE(log.find("70-group-writable skipped: writable by its group or by others"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("71-not-executable skipped: not executable"), std::string::npos);
  EXPECT_NE(log.find("60-env~ skipped: an editor's or the package manager's leftover"),
            std::string::npos);
  EXPECT_NE(log.find("60-env.dpkg-old skipped"), std::string::npos);
  if (root) {
    EXPECT_NE(log.find("72-other-owner skipped: owned by uid 65534"), std::string::npos) << log;
  }
}

// ---------------------------------------------------------------------------
// The log: structured fields in the journal when there is one to read back,
// the same messages on standard error otherwise.

constexpr const char* kJournalctl = "/usr/bin/journalctl";

// journalctl's entries (JSON) for the field matches given.
std::vector<json> journal(const std::vector<std::string>& matches) {
  std::vector<std::string> args = {kJournalctl, "--no-pager", "-o", "json"};
  args.insert(args.end(), matches.begin(), matches.end());
  norbeck::testing::ChildProgram j(args, true);
  j.close_input();
  std::vector<json> entries;
  std::string line;
  while (j.read_line(line, 10s)) {
    json e = json::parse(line, nullptr, false);
    if (e.is_object()) entries.push_back(std::move(e));
  }
  j.wait();
  return entries;
}

// Whether an entry this process sends can be read back (journald running
// and readable by this user).
bool journal_readable() {
  if (::access(kJournalctl, X_OK) != 0) return false;
  const std::string marker =
      std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  if (sd_journal_send("MESSAGE=norbeckd test probe", ("NORBECK_TEST_PROBE=" + marker).c_str(),
                      nullptr) < 0)
    return false;
  return wait_until([&] { return !journal({"NORBECK_TEST_PROBE=" + marker}).empty(); }, 5s);
}

TEST_F(ShutdownTest, LogEntriesCarryTheEventsFields) {
  const bool to_journal = journal_readable();
  configure(Options());
  start_again(to_journal ? std::vector<std::string>{"--log-target=journal"}
                         : std::vector<std::string>{});
  sim_->command("event shutdown 1");
  ASSERT_TRUE(wait_until([&] { return calls().size() == 1; }, kWait)) << service_->log();
  if (!to_journal) {
    // Standard error: the same messages, without the fields.
    const std::string log = service_->log();
    for (const char* line :
         {"norbeckd: warning: shutdown event from the MCU: power-button-off (code 1)\n",
          "norbeckd: warning: shutdown pending: power-button-off (code 1); powering off at 20",
          "norbeckd: warning: shutting down: power-button-off; running the hooks",
          "norbeckd: warning: running the shutdown command: "})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    return;
  }
  const std::string pid = "_PID=" + std::to_string(service_->pid());
  std::vector<json> pending;
  ASSERT_TRUE(wait_until(
      [&] {
        pending = journal({pid, "NORBECKD_EVENT=shutdown-pending"});
        return !pending.empty();
      },
      kWait));
  const json& e = pending.front();
  EXPECT_EQ(e["SYSLOG_IDENTIFIER"], "norbeckd");
  EXPECT_EQ(e["PRIORITY"], "4");
  EXPECT_EQ(e["NORBECKD_REASON"], "power-button-off");
  EXPECT_EQ(e["NORBECKD_CODE"], "1");
  EXPECT_EQ(e["NORBECKD_STATE"], "pending");
  EXPECT_EQ(e["NORBECKD_SUPPLY_MV"], "12000");
  EXPECT_EQ(e["NORBECKD_IGNITION"], "on");
  EXPECT_EQ(e["NORBECKD_DEADLINE"].get<std::string>().substr(0, 2), "20");
  EXPECT_GT(std::stoul(e["NORBECKD_SEQ"].get<std::string>()), 0u);
  EXPECT_FALSE(journal({pid, "NORBECKD_EVENT=shutdown"}).empty());
  EXPECT_FALSE(journal({pid, "NORBECKD_EVENT=shutdown-now"}).empty());
  EXPECT_FALSE(
      journal({pid, "NORBECKD_COMMAND=" + dir_ / "record-call" + " power-button-off code=1"})
          .empty());
}

// ---------------------------------------------------------------------------
// History.

TEST_F(ShutdownTest, TheHistorySurvivesARestartKeepsCountingAndStaysBounded) {
  // A history from before: 1,100 lines (written by an older run).
  {
    std::ofstream out(dir_ / "history.jsonl");
    for (int i = 1; i <= 1100; ++i) {
      out << json{{"seq", i},
                  {"time", "2026-12-14T10:00:00+00:00"},
                  {"kind", "alarm"},
                  {"code", 1},
                  {"reason", "voltage-low"},
                  {"supply_voltage_mv", 11000},
                  {"ignition", true},
                  {"deadline", nullptr},
                  {"detail", nullptr}}
                 .dump()
          << "\n";
    }
    out << "not an entry\n";
  }
  start();
  sim_->command("event alarm 2");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto h = history();
        return !h.empty() && h.back()["kind"] == "alarm" && h.back()["code"] == 2;
      },
      kWait));
  auto h = history();
  ASSERT_EQ(h.size(), 1000u);
  const std::uint64_t last = h.back()["seq"];
  EXPECT_GT(last, 1100u);
  EXPECT_EQ(h.back()["reason"], "voltage-high");
  EXPECT_EQ(h.back()["supply_voltage_mv"], 12000);
  EXPECT_EQ(h.front()["seq"].get<std::uint64_t>(), last - 999);
  EXPECT_EQ(status()["last_seq"], last);
  // The file follows within a moment: the last 1,000 entries.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto lines = lines_of(read_file(dir_ / "history.jsonl"));
        return lines.size() == 1000u && json::parse(lines.back())["seq"] == last &&
               json::parse(lines.front())["seq"] == last - 999;
      },
      kWait));

  EXPECT_EQ(service_->stop(), 0);
  start_again();
  h = history();
  // The old entries are back, and numbering goes on from them.
  ASSERT_GE(h.size(), 1000u);
  EXPECT_EQ(h.size(), 1000u);
  bool found = false;
  for (const json& e : h) found = found || (e["seq"] == last && e["code"] == 2);
  EXPECT_TRUE(found);
  EXPECT_GT(h.back()["seq"].get<std::uint64_t>(), last);
  // Each line of the file is an entry.
  for (const std::string& line : lines_of(read_file(dir_ / "history.jsonl"))) {
    const json e = json::parse(line, nullptr, false);
    ASSERT_TRUE(e.is_object()) << line;
    for (const char* key : {"seq", "time", "kind", "code", "reason", "supply_voltage_mv",
                            "ignition", "deadline", "detail"})
      EXPECT_TRUE(e.contains(key)) << key << " in " << line;
  }
}

// A history file of these entries (kind "decision") and lines, as an older
// run or a crash left it.
void write_history(const std::string& path, const std::vector<std::uint64_t>& seqs,
                   const std::string& tail = "") {
  std::ofstream out(path);
  for (const std::uint64_t seq : seqs) {
    out << json{{"seq", seq},
                {"time", "2026-12-14T10:00:00+00:00"},
                {"kind", "decision"},
                {"code", nullptr},
                {"reason", nullptr},
                {"supply_voltage_mv", nullptr},
                {"ignition", nullptr},
                {"deadline", nullptr},
                {"detail", "from before"}}
               .dump()
        << "\n";
  }
  out << tail;
}

// The numbers of the file's lines, in order; a line that is not an entry
// fails the test.
std::vector<std::uint64_t> file_seqs(const std::string& path) {
  std::vector<std::uint64_t> seqs;
  for (const std::string& line : lines_of(read_file(path))) {
    const json e = json::parse(line, nullptr, false);
    EXPECT_TRUE(e.is_object() && e["seq"].is_number_unsigned()) << line;
    if (e.is_object() && e["seq"].is_number_unsigned()) seqs.push_back(e["seq"]);
  }
  return seqs;
}

bool strictly_increasing(const std::vector<std::uint64_t>& v) {
  return std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end();
}

// The history's id names the numbering: the same across restarts while the
// numbers go on (also for a mark written before there were ids), in status
// and in the events' end line; new when the numbering starts again.
TEST_F(ShutdownTest, TheHistoryIdStaysWhileTheNumberingGoesOn) {
  const std::string history_file = dir_ / "history.jsonl";
  // A mark of an older service: its line only, no id.
  TempDir::write_file(history_file + ".seq", "00000000000000000040\n");
  start();
  const json first = status();
  const std::string id = first["history_id"];
  ASSERT_EQ(id.size(), 36u) << first;
  EXPECT_GT(first["last_seq"].get<std::uint64_t>(), 40u);
  {
    ControlClient c(control_);
    c.send_raw("{\"cmd\":\"events\",\"since\":0}\n");
    json r;
    do {
      r = c.read();
    } while (r.is_object() && !r.contains("end"));
    EXPECT_EQ(r["history_id"], id) << r;
  }
  EXPECT_EQ(service_->stop(), 0);
  start_again();
  EXPECT_EQ(status()["history_id"], id);

  // A new numbering: a new id.
  EXPECT_EQ(service_->stop(), 0);
  ASSERT_EQ(::unlink(history_file.c_str()), 0);
  ASSERT_EQ(::unlink((history_file + ".seq").c_str()), 0);
  start_again();
  const json fresh = status();
  EXPECT_LT(fresh["last_seq"].get<std::uint64_t>(), 40u) << fresh;
  EXPECT_EQ(fresh["history_id"].get<std::string>().size(), 36u) << fresh;
  EXPECT_NE(fresh["history_id"], id);
}

TEST_F(ShutdownTest, HistoryFollowsNoLinkPlantedAtItsNames) {
  // What root must never write to.
  const std::string target = dir_ / "precious";
  TempDir::write_file(target, "precious\n");
  struct Case {
    const char* name;
    bool history_used;  // the history is written (else refused, in memory only)
  };
  const Case cases[] = {
      {"history.jsonl.tmp", true},  // the temporary file's name before
      {"history.jsonl", false},
      {"history.jsonl.seq", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = dir_ / ("state" + std::to_string(i++));
    ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(target.c_str(), (state + "/" + c.name).c_str()), 0);
    start({"1.5", "[History]\nPath=" + state + "/history.jsonl\n"});
    sim_->command("event alarm 1");
    ASSERT_TRUE(wait_until([&] { return count_entries("alarm") == 1; }, kWait));
    // A test shutdown writes the history at once, the stop again.
    barrier();
    EXPECT_EQ(service_->stop(), 0);
    const std::string log = service_->log();
    service_.reset();
    EXPECT_EQ(read_file(target), "precious\n");
    struct stat st {};
    ASSERT_EQ(::lstat((state + "/" + c.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    if (c.history_used) {
      EXPECT_NE(read_file(state + "/history.jsonl").find("\"kind\":\"alarm\""), std::string::npos)
          << log;
    } else {
      EXPECT_NE(log.find("is a symbolic link; the history is kept in memory only"),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("cannot write the history"), std::string::npos) << log;
    }
  }
}

TEST_F(ShutdownTest, HistoryDirectoryThatOthersCanChangeIsRefused) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t parent_mode;
    mode_t mode;
    uid_t owner;          // 0: the test's own
    const char* problem;  // in the message about the refused directory; empty: used
    bool parent;          // the message names the parent
  };
  const Case cases[] = {
      {"group-writable", 0755, 0775, 0,
       "is writable by its group or by others and not sticky (mode 0775)", false},
      {"world-writable", 0755, 0777, 0,
       "is writable by its group or by others and not sticky (mode 0777)", false},
      {"world-writable parent", 0777, 0755, 0,
       "is writable by its group or by others and not sticky (mode 0777)", true},
      {"sticky", 0755, 01777, 0, "", false},
      {"sticky parent", 01777, 0755, 0, "", false},
      {"owned by another user", 0755, 0755, 65534,
       "belongs to uid 65534, not to root or the service's user", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && !root) continue;
    const std::string parent = dir_ / ("parent" + std::to_string(i++));
    const std::string state = parent + "/state";
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    ASSERT_EQ(::chmod(state.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(state.c_str(), c.owner, c.owner), 0);
    }
    const std::string path = state + "/history.jsonl";
    start({"1.5", "[History]\nPath=" + path + "\n"});
    sim_->command("event alarm 1");
    ASSERT_TRUE(wait_until([&] { return count_entries("alarm") == 1; }, kWait));
    barrier();
    EXPECT_EQ(service_->stop(), 0);
    const std::string log = service_->log();
    service_.reset();
    struct stat st {};
    if (*c.problem == '\0') {
      EXPECT_NE(read_file(path).find("\"kind\":\"alarm\""), std::string::npos) << log;
      EXPECT_EQ(log.find("not using the history " + path), std::string::npos) << log;
    } else {
      EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the history was written";
      EXPECT_NE(::lstat((path + ".seq").c_str(), &st), 0) << "the mark was written";
      const std::string message = "not using the history " + path + ": the directory " +
                                  (c.parent ? parent : state) + " " + c.problem +
                                  "; the history is kept in memory only. Give [History] Path";
      EXPECT_NE(log.find(message), std::string::npos) << message << "\n" << log;
    }
  }
}

TEST_F(ShutdownTest, NumberingGoesOnAboveEveryNumberInTheFileAndNeverWraps) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::string history_file = dir_ / "history.jsonl";
  // A last line cut short: its number, 7, is taken.
  write_history(history_file, {1, 2}, "{\"seq\":7,\"time\":\"2026-12-14T1");
  start();
  sim_->command("event alarm 1");
  ASSERT_TRUE(wait_until([&] { return count_entries("alarm") == 1; }, kWait));
  std::uint64_t lowest_new = kMax;
  for (const json& e : history())
    if (e["kind"] != "decision") lowest_new = std::min(lowest_new, e["seq"].get<std::uint64_t>());
  EXPECT_EQ(lowest_new, 8u);
  EXPECT_EQ(service_->stop(), 0);

  // The last number there is: entries are no longer numbered or listed, the
  // numbering never starts again at 0.
  write_history(history_file, {1, kMax});
  start_again();
  sim_->command("event alarm 1");
  ASSERT_TRUE(service_->wait_log("alarm from the MCU: voltage-low")) << service_->log();
  EXPECT_TRUE(
      service_->wait_log("the history's numbers are used up (the last is "
                         "18446744073709551615); new entries are neither numbered nor "
                         "kept. Move " +
                         history_file + " and " + history_file + ".seq aside"))
      << service_->log();
  EXPECT_EQ(status()["last_seq"], kMax);
  std::vector<std::uint64_t> seqs;
  for (const json& e : history()) seqs.push_back(e["seq"]);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, kMax}));
  EXPECT_EQ(service_->stop(), 0);
  service_.reset();
  EXPECT_EQ(file_seqs(history_file), (std::vector<std::uint64_t>{1, kMax}));
}

// A tmpfs of 1 MiB over `dir`, unmounted when the test ends.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& dir) : dir_(dir) {
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
    error_ = mounted_ ? "" : std::strerror(errno);
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Fills it until not one more byte fits.
  void fill() {
    const int fd =
        ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
  }
  void free_space() { ::unlink((dir_ + "/filler").c_str()); }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

TEST_F(ShutdownTest, AFullDiskLosesNoEntryAndNoNumberIsUsedTwice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs as a full disk";
  const std::string state = dir_ / "state";
  ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
  SmallTmpfs disk(state);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs on " << state << ": " << disk.error();
  const std::string history_file = state + "/history.jsonl";
  const std::string metrics = state + "/norbeck.prom";
  start({"1.5", "[History]\nPath=" + history_file + "\n[Metrics]\nTextfilePath=" + metrics +
                    "\nIntervalSec=1\n"});
  ASSERT_TRUE(wait_until([&] { return !file_seqs(history_file).empty(); }, kWait));
  ASSERT_TRUE(wait_until([&] { return !read_file(metrics).empty(); }, kWait));

  // Full: the entries stay in memory, each failure is logged once.
  disk.fill();
  for (const char* event : {"event alarm 1", "event alarm 2", "event alarm 1", "event alarm 2"})
    sim_->command(event);
  ASSERT_TRUE(wait_until([&] { return count_entries("alarm") == 4; }, kWait));
  ASSERT_TRUE(service_->wait_log("cannot write the history " + history_file)) << service_->log();
  ASSERT_TRUE(service_->wait_log("cannot write the metrics file " + metrics)) << service_->log();
  EXPECT_LT(file_seqs(history_file).back(), status()["last_seq"].get<std::uint64_t>());
  // Several metrics intervals and history retries later, still one message each.
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(occurrences(service_->log(), "cannot write the metrics file"), 1u) << service_->log();
  EXPECT_EQ(occurrences(service_->log(), "cannot write the history"), 1u) << service_->log();

  // Space again: every entry reaches the file, without a new event.
  disk.free_space();
  const std::uint64_t last = status()["last_seq"];
  ASSERT_TRUE(wait_until(
      [&] {
        const auto seqs = file_seqs(history_file);
        return !seqs.empty() && seqs.back() == last;
      },
      kWait))
      << service_->log();
  std::vector<std::uint64_t> in_memory;
  for (const json& e : history()) in_memory.push_back(e["seq"]);
  EXPECT_EQ(file_seqs(history_file), in_memory);
  EXPECT_TRUE(strictly_increasing(in_memory));
  EXPECT_TRUE(service_->wait_log("the history " + history_file + " is written again"))
      << service_->log();
  EXPECT_TRUE(service_->wait_log("metrics file " + metrics + " written again")) << service_->log();

  // Full again when the service stops: those entries never reach the file,
  // and their numbers are not handed out after the restart.
  disk.fill();
  sim_->command("event alarm 1");
  sim_->command("event alarm 1");
  ASSERT_TRUE(wait_until([&] { return count_entries("alarm") == 6; }, kWait));
  const std::uint64_t last_unwritten = status()["last_seq"];
  EXPECT_EQ(service_->stop(), 0);
  EXPECT_LT(file_seqs(history_file).back(), last_unwritten);
  disk.free_space();
  start_again();
  sim_->command("event alarm 2");
  ASSERT_TRUE(wait_until([&] { return file_seqs(history_file).size() > in_memory.size(); }, kWait));
  const auto after = file_seqs(history_file);
  EXPECT_TRUE(strictly_increasing(after));
  // Every entry of this run is numbered above every number of the last.
  for (const json& e : history()) {
    const std::uint64_t seq = e["seq"];
    if (std::find(in_memory.begin(), in_memory.end(), seq) == in_memory.end()) {
      EXPECT_GT(seq, last_unwritten) << e.dump();
    }
  }
}

// ---------------------------------------------------------------------------
// The control socket.

TEST_F(ShutdownTest, ControlSocketStatusEventsCancelAndTest) {
  sim_->command(kLongPowerOffDelay);  // room for the 30 s of grace
  start({"30", ""});
  json st = status();
  EXPECT_EQ(st["ok"], true);
  EXPECT_EQ(st["state"], "idle");
  EXPECT_EQ(st["port"], link_);
  EXPECT_EQ(st["supply_voltage_mv"], 12000);
  EXPECT_EQ(st["ignition"], true);
  EXPECT_EQ(st["mcu_version"], 5);
  EXPECT_EQ(st["library_version"], "1.0");
  EXPECT_TRUE(st["reason"].is_null() && st["deadline"].is_null() && st["code"].is_null());
  // Grace 30 s + hooks + budget fit in the MCU's 18 h power-off delay.
  EXPECT_EQ(st["warnings"], json::array());

  // A follower sees new entries as they come.
  ControlClient follower(control_);
  follower.send_raw("{\"cmd\":\"events\",\"since\":" + std::to_string(st["last_seq"].get<int>()) +
                    ",\"follow\":true}\n");
  EXPECT_EQ(request({{"cmd", "shutdown-cancel"}})["error"]["code"], "not-pending");
  sim_->command("event shutdown 2");
  json e = follower.read();
  EXPECT_EQ(e["event"]["kind"], "shutdown");
  EXPECT_EQ(e["event"]["seq"], st["last_seq"].get<int>() + 1);
  e = follower.read();
  EXPECT_EQ(e["event"]["kind"], "shutdown-pending");
  st = status();
  EXPECT_EQ(st["state"], "pending");
  EXPECT_EQ(st["reason"], "input-voltage-low");
  EXPECT_EQ(st["code"], 2);
  EXPECT_TRUE(st["deadline"].is_string());
  const double left =
      st["deadline_unix"].get<double>() -
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(left, 10);
  EXPECT_LE(left, 30.5);
  EXPECT_EQ(request({{"cmd", "shutdown-test"}, {"code", 1}})["error"]["code"], "busy");
  const json cancelled = request({{"cmd", "shutdown-cancel"}});
  EXPECT_EQ(cancelled, (json{{"ok", true}, {"state", "idle"}}));
  EXPECT_EQ(follower.read()["event"]["kind"], "shutdown-cancelled");

  const json test = request({{"cmd", "shutdown-test"}, {"code", 3}});
  EXPECT_EQ(test["ok"], true);
  EXPECT_EQ(test["state"], "pending");
  EXPECT_EQ(test["dry_run"], true);
  EXPECT_TRUE(test["deadline"].is_string());
  EXPECT_EQ(request({{"cmd", "shutdown-cancel"}})["ok"], true);
  EXPECT_TRUE(calls().empty());

  // Reload: good and bad files.
  EXPECT_EQ(request({{"cmd", "reload"}}), (json{{"ok", true}}));
  TempDir::write_file(dropin(), read_file(dropin()) + "[Shutdown]\nGraceSec=soon\n");
  const json bad = request({{"cmd", "reload"}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_NE(bad["error"]["message"].get<std::string>().find("[Shutdown] GraceSec"),
            std::string::npos)
      << bad.dump();
  EXPECT_NE(bad["error"]["message"].get<std::string>().find(dropin() + ":"), std::string::npos);
}

TEST_F(ShutdownTest, MalformedAndOversizedRequestsGetErrorObjects) {
  start();
  struct Case {
    std::string line;
    const char* code;
  } cases[] = {
      {"not json", "bad-request"},
      {"[1,2]", "bad-request"},
      {"{}", "bad-request"},
      {"{\"cmd\":5}", "bad-request"},
      {"{\"cmd\":\"reboot\"}", "unknown-command"},
      {"{\"cmd\":\"events\",\"since\":-1}", "bad-request"},
      {"{\"cmd\":\"events\",\"follow\":\"yes\"}", "bad-request"},
      {"{\"cmd\":\"shutdown-test\"}", "bad-request"},
      {"{\"cmd\":\"shutdown-test\",\"code\":256}", "bad-request"},
      {"{\"cmd\":\"status\"", "bad-request"},
      {std::string("{\"cmd\":\"\xff\xfe\"}"), "bad-request"},
      {std::string("\0\0\0", 3), "bad-request"},
  };
  ControlClient c(control_);
  for (const Case& k : cases) {
    ASSERT_TRUE(c.send_raw(k.line + "\n"));
    const json r = c.read();
    ASSERT_TRUE(r.is_object()) << k.line;
    EXPECT_EQ(r["ok"], false) << k.line;
    EXPECT_EQ(r["error"]["code"], k.code) << k.line << ": " << r.dump();
    EXPECT_TRUE(r["error"]["message"].is_string());
  }
  // Still answering on the same connection.
  EXPECT_EQ(c.request({{"cmd", "status"}})["ok"], true);
  // Over 4096 bytes, with or without the end of the line: an error, closed.
  for (const bool newline : {true, false}) {
    ControlClient big(control_);
    big.send_raw("{\"cmd\":\"status\",\"x\":\"" + std::string(5000, 'a') + "\"}" +
                 (newline ? "\n" : ""));
    const json r = big.read();
    EXPECT_EQ(r["error"]["code"], "too-long") << r.dump();
    std::string rest;
    EXPECT_FALSE(big.read_line(rest, kWait));
    EXPECT_TRUE(big.closed());
  }
  EXPECT_EQ(status()["ok"], true);
  EXPECT_TRUE(service_->running());
}

// Reading for the socket's group, the rest for root and [Control] AdminGroup.
TEST_F(ShutdownTest, ControlSocketPermissions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (uid 65534)";
  const group* g = ::getgrgid(65534);
  if (g == nullptr) GTEST_SKIP() << "no group 65534";
  const std::string group_name = g->gr_name;
  // The directory must let uid 65534 reach the socket.
  ::chmod(dir_.path().c_str(), 0755);
  struct Case {
    const char* admin_group;
    const char* expected;  // the cancel's error code, or "not-pending" once allowed
  } cases[] = {{"norbeck-no-such-group", "permission-denied"}, {nullptr, "not-pending"}};
  for (const Case& k : cases) {
    const std::string admin = k.admin_group ? k.admin_group : group_name;
    SCOPED_TRACE("AdminGroup=" + admin);
    start({"1.5", "[Socket]\nGroup=" + group_name + "\n[Control]\nAdminGroup=" + admin + "\n"});
    struct stat st {};
    ASSERT_EQ(::stat(control_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, 65534u);
    // A child as uid/gid 65534 asks for the status and a cancel.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(9);
      ControlClient c(control_);
      std::string text;
      if (c.connected()) {
        text = c.request({{"cmd", "status"}}).dump() + "\n" +
               c.request({{"cmd", "shutdown-cancel"}}).dump() + "\n" +
               c.request({{"cmd", "reload"}}).dump() + "\n";
      }
      (void)!::write(out[1], text.data(), text.size());
      _exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(json::parse(lines[0])["ok"], true);
    EXPECT_EQ(json::parse(lines[1])["error"]["code"], k.expected) << lines[1];
    if (k.admin_group) {
      EXPECT_EQ(json::parse(lines[2])["error"]["code"], "permission-denied");
    } else {
      EXPECT_EQ(json::parse(lines[2])["ok"], true);
    }
    EXPECT_EQ(service_->stop(), 0);
    service_.reset();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// In the field: an MCU that falls silent, a dry run, a grace time that fits
// the MCU's power-off delay.

TEST_F(ShutdownTest, ASilentMcuIsToldKeepsItsValuesAsStaleAndRecoversByItself) {
  write_script(hooks_ + "/10-note",
               "#!/bin/sh\necho \"$NORBECK_EVENT\" >> '" + dir_ / "hooked" + "'\n");
  const std::string metrics = dir_ / "norbeck.prom";
  start({"1.5", "[Metrics]\nTextfilePath=" + metrics + "\nIntervalSec=1\n"});
  json st = status();
  EXPECT_EQ(st["mcu"], "answering");
  EXPECT_EQ(st["stale"], false);
  EXPECT_EQ(st["poll_interval_ms"], 200);
  EXPECT_TRUE(st["mcu_silent_since"].is_null());
  EXPECT_TRUE(st["values_time"].is_string());
  EXPECT_EQ(st["last_event"]["seq"], st["last_seq"]);

  // The line stays open; no request gets an answer.  Three polls of two
  // requests and the metrics' two requests between them, each waiting its
  // 1000 ms.
  const auto quiet = std::chrono::steady_clock::now();
  sim_->command("fault drop count -1");
  const auto bound = 3 * (4 * 1000ms + 200ms) + norbeck::testing::kLoadMargin;
  ASSERT_TRUE(wait_until([&] { return status()["mcu"] == "silent"; }, bound + 5s))
      << service_->log();
  EXPECT_LE(std::chrono::steady_clock::now() - quiet, bound);
  st = status();
  EXPECT_EQ(st["link"], "up");
  EXPECT_EQ(st["stale"], true);
  EXPECT_TRUE(st["mcu_silent_since"].is_string());
  // The last values are kept, with their age.
  EXPECT_EQ(st["supply_voltage_mv"], 12000);
  EXPECT_EQ(st["ignition"], true);
  EXPECT_GE(st["values_age_ms"].get<long long>(), 3 * 1000);
  EXPECT_EQ(st["last_event"]["kind"], "mcu-silent");
  EXPECT_EQ(status()["values_time"], st["values_time"]);
  ASSERT_TRUE(wait_until(
      [&] { return read_file(dir_ / "hooked").find("mcu-silent") != std::string::npos; }, kWait));
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string m = read_file(metrics);
        return m.find("\nnorbeck_mcu_silent 1\n") != std::string::npos &&
               m.find("\nnorbeck_values_age_seconds ") != std::string::npos;
      },
      kWait))
      << read_file(metrics);
  EXPECT_EQ(service_->log().find("MCU silent: "), service_->log().rfind("MCU silent: "));

  // Clients asking the silent MCU (each with its queue full) hold nothing
  // up: the service still answers, and their requests go as they time out.
  {
    std::vector<int> clients;
    std::uint8_t frame[norbeck::kSendBufferSize];
    const std::size_t n = norbeck::encode_frame(norbeck::kClassQuery, 0x0A, nullptr, 0, frame);
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, socket_.c_str(), sizeof a.sun_path - 1);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      clients.push_back(fd);
      for (int r = 0; r < 4; ++r)
        ASSERT_EQ(::send(fd, frame, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    }
    EXPECT_EQ(status()["mcu"], "silent");
    for (const int fd : clients) ::close(fd);
  }

  // Silence is no reason to shut down; what the MCU does say still counts.
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(status()["state"], "idle");
  sim_->command("event shutdown 2");
  ASSERT_TRUE(wait_until([&] { return calls().size() == 1; }, kWait)) << service_->log();

  // It answers again: told once, fresh values.
  sim_->command("fault clear");
  ASSERT_TRUE(wait_until([&] { return status()["mcu"] == "answering"; }, kWait)) << service_->log();
  st = status();
  EXPECT_EQ(st["stale"], false);
  EXPECT_TRUE(st["mcu_silent_since"].is_null());
  EXPECT_LT(st["values_age_ms"].get<long long>(), 3 * 1000);
  EXPECT_EQ(count_entries("mcu-silent"), 1u);
  EXPECT_EQ(count_entries("mcu-answering"), 1u);
  EXPECT_TRUE(service_->wait_log("MCU answering: ")) << service_->log();
  ASSERT_TRUE(wait_until(
      [&] { return read_file(dir_ / "hooked").find("mcu-answering") != std::string::npos; },
      kWait));
  ASSERT_TRUE(wait_until(
      [&] { return read_file(metrics).find("\nnorbeck_mcu_silent 0\n") != std::string::npos; },
      kWait))
      << read_file(metrics);
}

TEST_F(ShutdownTest, DryRunRunsTheHooksButNeverTheCommand) {
  write_script(hooks_ + "/10-note", "#!/bin/sh\necho \"$NORBECK_EVENT dry=$NORBECK_DRY_RUN\" >> '" +
                                        dir_ / "hooked" + "'\n");
  configure(Options());
  start_again({"--dry-run"});
  EXPECT_EQ(status()["dry_run"], true);
  sim_->command("event shutdown 6");  // direct power off: at once
  ASSERT_TRUE(wait_entry("decision", "would run: " + dir_ / "record-call")) << service_->log();
  EXPECT_TRUE(service_->wait_log("would run: " + dir_ / "record-call" + " direct-power-off code=6"))
      << service_->log();
  ASSERT_TRUE(wait_until(
      [&] { return read_file(dir_ / "hooked").find("shutdown-now dry=1") != std::string::npos; },
      kWait))
      << read_file(dir_ / "hooked");
  EXPECT_NE(read_file(dir_ / "hooked").find("mcu-connected dry=1"), std::string::npos);
  EXPECT_EQ(status()["state"], "committed");
  // A test now is refused as busy (the CLI's "refused").
  EXPECT_EQ(request({{"cmd", "shutdown-test"}, {"code", 1}})["error"]["code"], "busy");
  EXPECT_TRUE(calls().empty());
}

// The grace time of the MCU's shutdown events is shortened so that the hooks
// and the shutdown end before the MCU cuts the power.
TEST_F(ShutdownTest, TheGraceTimeFitsTheMcusPowerOffDelay) {
  struct Case {
    const char* name;
    int delay_option;      // the MCU's power-off delay code (0: 20 s, the factory setting)
    std::string shutdown;  // [Shutdown] lines; empty: the defaults
    double grace;          // the grace time in force
    const char* warning;   // in the status; empty: none
  };
  const Case cases[] = {
      {"defaults, factory delay", 0, "", 4, ""},
      {"too long for 20 s", 0, "GraceSec=10\nHookTimeoutSec=4\nShutdownBudgetSec=10\n", 6,
       "shortened from 10 s to 6 s"},
      {"nothing left", 0, "GraceSec=10\nHookTimeoutSec=10\nShutdownBudgetSec=30\n", 0,
       "even so the power would be cut"},
      {"fits in 60 s", 1, "GraceSec=30\nHookTimeoutSec=4\nShutdownBudgetSec=10\n", 30, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->command("set delay_option " + std::to_string(c.delay_option));
    configure(Options());
    // Only the test's paths and command: everything else as shipped.
    TempDir::write_file(
        dropin(), "[Device]\nPort=" + link_ + "\nPollInterval=0.2\n[Shutdown]\nCommand=" +
                      dir_ / "record-call" + "\n" + c.shutdown + "[Hooks]\nDirectory=" + hooks_ +
                      "\n[History]\nPath=" + dir_ / "history.jsonl" +
                      "\n[Control]\nPath=" + control_ + "\n");
    start_again({"--dry-run"});
    json st;
    ASSERT_TRUE(wait_until(
        [&] {
          st = status();
          return st["warnings"].size() == (*c.warning != '\0' ? 1u : 0u);
        },
        kWait))
        << st.dump();
    if (*c.warning != '\0') {
      EXPECT_NE(st["warnings"][0].get<std::string>().find(c.warning), std::string::npos)
          << st["warnings"][0];
    }
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_EQ(request({{"cmd", "shutdown-test"}, {"code", 1}})["ok"], true);
    const double after =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    json pending;
    for (const json& e : history())
      if (e["kind"] == "shutdown-pending") pending = e;
    const bool shortened = std::string(c.warning).find("shortened") != std::string::npos ||
                           std::string(c.warning).find("even so") != std::string::npos;
    EXPECT_EQ(
        pending["detail"].get<std::string>().find("grace time shortened") != std::string::npos,
        shortened)
        << pending.dump();
    if (c.grace > 0) {
      const json now = status();
      ASSERT_TRUE(now["deadline_unix"].is_number()) << now.dump();
      EXPECT_LE(now["deadline_unix"].get<double>() - after, c.grace + 0.01);
      EXPECT_GE(now["deadline_unix"].get<double>() - before, c.grace - 0.01);
      request({{"cmd", "shutdown-cancel"}});
    }
    EXPECT_EQ(service_->stop(), 0);
    service_.reset();
  }
  EXPECT_TRUE(calls().empty());
}

// The gap the service tells at a connection: none at its very first start;
// after a restart from the history's last entry, over the downtime.
TEST_F(ShutdownTest, TheLoggedGapCoversTheDowntimeAndIsNeverEmpty) {
  start();
  EXPECT_TRUE(service_->wait_log("the first connection; the history has no earlier entry"))
      << service_->log();
  EXPECT_EQ(service_->log().find("may have been missed"), std::string::npos) << service_->log();
  const json before = history().back();
  ASSERT_EQ(service_->stop(), 0);
  // Down for more than the second the times are written in.
  std::this_thread::sleep_for(1100ms);
  start_again();
  ASSERT_TRUE(wait_entry("mcu-connected", "may have been missed")) << service_->log();
  std::string detail;
  for (const json& e : history())
    if (e["kind"] == "mcu-connected") detail = e["detail"].get<std::string>();
  const std::string from = before["time"].get<std::string>();
  EXPECT_EQ(detail.rfind("events between " + from + " and ", 0), 0u) << detail;
  const std::string to =
      detail.substr(std::string("events between " + from + " and ").size(), from.size());
  EXPECT_GT(to, from) << detail;  // the same offset: RFC 3339 texts sort as times
}
