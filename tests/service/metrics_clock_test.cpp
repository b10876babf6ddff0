// norbeckd's metrics file and MCU clock end to end: the simulator
// (norbeck-mcu-sim) on a pseudo-terminal, the service in the foreground on
// it, each test in a temporary directory of its own.  The file is checked
// by promtool and the Python client's parser as well as value by value.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "norbeck_version.h"
#include "service_process.h"
#include "time_zone.h"

#ifndef NORBECKD_PATH
#  error "NORBECKD_PATH must name norbeckd"
#endif

namespace {

using namespace std::chrono_literals;
using norbeck::testing::occurrences;
using norbeck::testing::read_file;
using norbeck::testing::ServiceProcess;
using norbeck::testing::SimProgram;
using norbeck::testing::TempDir;
using norbeck::testing::TimeZone;
using norbeck::testing::wait_until;

// Bounds for what the service does on its own: generous, for a loaded
// machine; a passing run takes a fraction.
constexpr auto kWait = 20s;

// The samples of a metrics file: "name{labels}" -> value, as written.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// One field of the simulator's `show` line.
std::string show_field(SimProgram& sim, const std::string& name) {
  const std::string line = sim.command("show");
  const std::size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// Seconds of the day of "HH:MM:SS".
int seconds_of(const std::string& hms) {
  unsigned h = 99, m = 99, s = 99;
  if (std::sscanf(hms.c_str(), "%u:%u:%u", &h, &m, &s) != 3) return -1;
  return static_cast<int>(h * 3600 + m * 60 + s);
}

// Whether the time of day `value` ("HH:MM:SS") lies between `before` and
// `after` (seconds of the day, read around the set), across midnight too,
// with a second to spare each side for the rounding to whole seconds.
bool within(const std::string& value, int before, int after) {
  const int v = seconds_of(value);
  if (v < 0) return false;
  const int span = ((after - before) % 86400 + 86400) % 86400;
  const int from_before = ((v - before + 1) % 86400 + 86400) % 86400;
  return from_before <= span + 2;
}

int local_seconds_now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

// One request on the service's control socket and its one-line reply; empty
// when there is none within kWait.
std::string control_request(const std::string& path, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  std::string reply;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, (request + "\n").data(), request.size() + 1, MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size() + 1)) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  return reply.substr(0, reply.find('\n'));
}

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class MetricsClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = dir_ / "com";
    config_ = dir_ / "norbeckd.conf";
    socket_ = dir_ / "norbeckd.sock";
    metrics_ = dir_ / "norbeck.prom";
    sim_ = std::make_unique<SimProgram>(NORBECK_MCU_SIM_PATH, link_);
  }
  void TearDown() override {
    // Whatever happened, the MCU's flash was never written.
    if (sim_) {
      EXPECT_EQ(show_field(*sim_, "flash_updates"), "0");
    }
    if (service_) {
      EXPECT_EQ(service_->stop(), 0) << service_->log();
    }
    service_.reset();
    sim_.reset();
  }
  void start(const std::string& extra_config) {
    TempDir::write_file(config_, "[Device]\nPort=" + link_ + "\n" + extra_config);
    service_ = std::make_unique<ServiceProcess>(NORBECKD_PATH, dir_.path(), config_, socket_);
    ASSERT_TRUE(service_->wait_ready()) << service_->log();
  }
  std::string metrics_config(const std::string& path, int interval = 1) const {
    return "[Metrics]\nTextfilePath=" + path + "\nIntervalSec=" + std::to_string(interval) + "\n";
  }
  // Waits until the metrics file has `sample` with `value` ("" for: left out).
  bool wait_sample(const std::string& sample, const std::string& value) {
    return wait_until(
        [&] {
          const auto s = samples(read_file(metrics_));
          const auto it = s.find(sample);
          return value.empty() ? it == s.end() && !s.empty() : it != s.end() && it->second == value;
        },
        kWait);
  }
  // Waits until one version of the metrics file has every sample with its
  // value (a round may lose a value to a reply that came late).
  bool wait_samples(const std::map<std::string, std::string>& expected) {
    return wait_until(
        [&] {
          auto s = samples(read_file(metrics_));
          for (const auto& e : expected)
            if (s.count(e.first) == 0 || s[e.first] != e.second) return false;
          return true;
        },
        kWait);
  }
  std::string metrics_text() const { return read_file(metrics_); }

  TempDir dir_;
  std::string link_, config_, socket_, metrics_;
  std::unique_ptr<SimProgram> sim_;
  std::unique_ptr<ServiceProcess> service_;
};

// ---------------------------------------------------------------------------
// Metrics.

TEST_F(MetricsClockTest, MetricsFileFollowsTheMcuAndParses) {
  sim_->command("set version 42");
  sim_->command("set voltage 12340");
  sim_->command("set ignition 1");
  sim_->command("set mdi 5");  // lines 1 and 3
  sim_->command("set mdo 2");  // line 2
  start(metrics_config(metrics_));

  const std::string version =
      std::to_string(NORBECK_VERSION_MAJOR) + "." + std::to_string(NORBECK_VERSION_MINOR);
  EXPECT_TRUE(wait_samples({
      {"norbeck_up", "1"},
      {"norbeck_supply_voltage_volts", "12.340"},
      {"norbeck_ignition_on", "1"},
      {"norbeck_digital_input{line=\"1\"}", "1"},
      {"norbeck_digital_input{line=\"2\"}", "0"},
      {"norbeck_digital_input{line=\"3\"}", "1"},
      {"norbeck_digital_output{line=\"1\"}", "0"},
      {"norbeck_digital_output{line=\"2\"}", "1"},
      {"norbeck_digital_output{line=\"3\"}", "0"},
      {"norbeck_info{mcu_version=\"42\",library_version=\"" + version + "\"}", "1"},
  })) << metrics_text()
      << service_->log();
  // Counted from the start (a loaded machine may make a reply late).
  EXPECT_EQ(samples(metrics_text()).count("norbeck_link_errors_total"), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(metrics_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The file follows the MCU.
  sim_->command("set voltage 11800");
  sim_->command("set ignition 0");
  sim_->command("set mdi 2");
  EXPECT_TRUE(wait_samples({{"norbeck_supply_voltage_volts", "11.800"},
                            {"norbeck_digital_input{line=\"1\"}", "0"},
                            {"norbeck_digital_input{line=\"2\"}", "1"},
                            {"norbeck_ignition_on", "0"}}))
      << metrics_text();

  // Events are counted by kind and code (codes that order no shutdown).
  sim_->command("event alarm 1");
  sim_->command("event alarm 1");
  sim_->command("event alarm 2");
  sim_->command("event shutdown 77");
  EXPECT_TRUE(wait_samples({{"norbeck_events_total{kind=\"alarm\",code=\"1\"}", "2"},
                            {"norbeck_events_total{kind=\"alarm\",code=\"2\"}", "1"},
                            {"norbeck_events_total{kind=\"shutdown\",code=\"77\"}", "1"},
                            {"norbeck_events_total{kind=\"shutdown\",code=\"1\"}", "0"}}))
      << metrics_text();

  // Real parsers accept the file as the service wrote it (a version with
  // every value in it).
  std::string text;
  EXPECT_TRUE(wait_until(
      [&] {
        text = metrics_text();
        return samples(text)["norbeck_supply_voltage_volts"] == "11.800";
      },
      kWait));
  const std::string copy = dir_ / "copy";
  TempDir::write_file(copy, text);
#ifdef NORBECK_PROMTOOL
  EXPECT_EQ(std::system((std::string(NORBECK_PROMTOOL) + " check metrics < " + copy).c_str()), 0)
      << read_file(copy);
#endif
  const std::string parsed = dir_ / "parsed";
  if (std::system(NORBECK_SYSTEM_PYTHON " -c 'import prometheus_client' 2>/dev/null") == 0) {
    ASSERT_EQ(std::system((std::string(NORBECK_SYSTEM_PYTHON) + " " + NORBECK_PARSE_METRICS +
                           " < " + copy + " > " + parsed)
                              .c_str()),
              0);
    EXPECT_NE(read_file(parsed).find("norbeck_supply_voltage_volts{} 11.8\n"), std::string::npos)
        << read_file(parsed);
    EXPECT_NE(read_file(parsed).find("family norbeck_events counter\n"), std::string::npos);
  }
  // No temporary file stays behind in the directory.
  if (DIR* d = ::opendir(dir_.path().c_str())) {
    while (dirent* e = ::readdir(d))
      EXPECT_NE(std::string(e->d_name).rfind(".norbeck.prom.", 0), 0u) << e->d_name;
    ::closedir(d);
  }
}

TEST_F(MetricsClockTest, WithoutPollingTheFileReadsEveryValueItself) {
  sim_->command("set version 42");
  sim_->command("set voltage 12340");
  sim_->command("set ignition 1");
  sim_->command("set mdi 5");
  // PollInterval=0: the service polls nothing, so the ignition action cannot
  // act (logged at start), but the metrics file still reads every value.
  start("PollInterval=0\n[Ignition]\nOff=poweroff\n" + metrics_config(metrics_));
  EXPECT_TRUE(service_->wait_log(config_ + ":5: [Ignition] Off=poweroff can never act: " + config_ +
                                 ":3: [Device] PollInterval=0"))
      << service_->log();
  EXPECT_TRUE(wait_samples({
      {"norbeck_up", "1"},
      {"norbeck_supply_voltage_volts", "12.340"},
      {"norbeck_ignition_on", "1"},
      {"norbeck_digital_input{line=\"1\"}", "1"},
      {"norbeck_info{mcu_version=\"42\",library_version=\"" +
           std::to_string(NORBECK_VERSION_MAJOR) + "." + std::to_string(NORBECK_VERSION_MINOR) +
           "\"}",
       "1"},
  })) << metrics_text()
      << service_->log();
  sim_->command("set voltage 11800");
  sim_->command("set ignition 0");
  EXPECT_TRUE(
      wait_samples({{"norbeck_supply_voltage_volts", "11.800"}, {"norbeck_ignition_on", "0"}}))
      << metrics_text();
}

TEST_F(MetricsClockTest, ShutdownPendingAndItsDeadlineFollowThePolicy) {
  sim_->command("set delay_option 7");  // an 18 h power-off delay: the 600 s of grace fit
  start("[Shutdown]\nGraceSec=600\n" + metrics_config(metrics_));
  ASSERT_TRUE(wait_sample("norbeck_shutdown_pending", "0")) << metrics_text();
  EXPECT_EQ(samples(metrics_text()).count("norbeck_shutdown_deadline_timestamp_seconds"), 0u);

  const double before = unix_now();
  sim_->command("event shutdown 1");  // power button off: a power-off after GraceSec
  ASSERT_TRUE(wait_sample("norbeck_shutdown_pending", "1")) << metrics_text() << service_->log();
  const double after = unix_now();
  auto s = samples(metrics_text());
  ASSERT_EQ(s.count("norbeck_shutdown_deadline_timestamp_seconds"), 1u) << metrics_text();
  const double deadline = std::stod(s["norbeck_shutdown_deadline_timestamp_seconds"]);
  EXPECT_GE(deadline, before + 600 - 1) << std::fixed << deadline - before;
  EXPECT_LE(deadline, after + 600 + 1) << std::fixed << deadline - after;
  EXPECT_EQ(s["norbeck_events_total{kind=\"shutdown\",code=\"1\"}"], "1");

  // Cancelled by an administrator: no longer pending, no deadline.
  const std::string reply = control_request(dir_ / "control.sock", R"({"cmd":"shutdown-cancel"})");
  EXPECT_NE(reply.find(R"("ok":true)"), std::string::npos) << reply;
  ASSERT_TRUE(wait_sample("norbeck_shutdown_pending", "0")) << metrics_text();
  EXPECT_EQ(samples(metrics_text()).count("norbeck_shutdown_deadline_timestamp_seconds"), 0u)
      << metrics_text();

  // Pending again, then a clean stop: the file left behind shows no
  // shutdown pending from before the stop.
  sim_->command("event shutdown 1");
  ASSERT_TRUE(wait_sample("norbeck_shutdown_pending", "1")) << metrics_text();
  ASSERT_EQ(service_->stop(), 0) << service_->log();
  service_.reset();
  s = samples(metrics_text());
  EXPECT_EQ(s["norbeck_shutdown_pending"], "0") << metrics_text();
  EXPECT_EQ(s["norbeck_up"], "0") << metrics_text();
  EXPECT_EQ(s.count("norbeck_shutdown_deadline_timestamp_seconds"), 0u) << metrics_text();
  EXPECT_EQ(s.count("norbeck_mcu_silent"), 0u) << metrics_text();
}

TEST_F(MetricsClockTest, WhatIsNotKnownIsLeftOutWhileTheLineIsDown) {
  start(metrics_config(metrics_));
  ASSERT_TRUE(wait_sample("norbeck_up", "1")) << metrics_text() << service_->log();
  sim_->command("event alarm 2");
  ASSERT_TRUE(wait_sample("norbeck_events_total{kind=\"alarm\",code=\"2\"}", "1"));

  // The MCU stops answering: the values go, the errors are counted.
  sim_->command("fault drop count -1");
  ASSERT_TRUE(wait_sample("norbeck_up", "0")) << metrics_text();
  auto s = samples(metrics_text());
  for (const char* gone :
       {"norbeck_supply_voltage_volts", "norbeck_ignition_on", "norbeck_digital_input{line=\"1\"}",
        "norbeck_digital_output{line=\"1\"}"}) {
    EXPECT_EQ(s.count(gone), 0u) << gone << "\n" << metrics_text();
  }
  EXPECT_NE(s["norbeck_link_errors_total"], "0");
  sim_->command("fault clear");
  ASSERT_TRUE(wait_sample("norbeck_up", "1")) << metrics_text();

  // The device goes away: up 0 at once, the counters stay.
  sim_->quit();
  sim_.reset();
  ASSERT_TRUE(wait_sample("norbeck_up", "0")) << metrics_text();
  s = samples(metrics_text());
  EXPECT_EQ(s.count("norbeck_supply_voltage_volts"), 0u) << metrics_text();
  EXPECT_EQ(s["norbeck_events_total{kind=\"alarm\",code=\"2\"}"], "1");
  EXPECT_EQ(s.count("norbeck_info{library_version=\"" + std::to_string(NORBECK_VERSION_MAJOR) +
                    "." + std::to_string(NORBECK_VERSION_MINOR) + "\"}"),
            1u)
      << metrics_text();

  // Stopping the service leaves a file that says so.
  EXPECT_EQ(service_->stop(), 0) << service_->log();
  service_.reset();
  EXPECT_EQ(samples(metrics_text())["norbeck_up"], "0");
}

TEST_F(MetricsClockTest, AnUnwritableFileIsLoggedOnceAndWrittenWhenItCanBe) {
  const std::string dir = dir_ / "textfiles";
  metrics_ = dir + "/norbeck.prom";
  start(metrics_config(metrics_));
  ASSERT_TRUE(service_->wait_log("cannot write the metrics file " + metrics_)) << service_->log();
  // The service carries on: the MCU clock is set, the socket serves.
  ASSERT_TRUE(service_->wait_log("MCU clock set to")) << service_->log();
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_TRUE(wait_sample("norbeck_up", "1")) << service_->log();
  ASSERT_TRUE(service_->wait_log("metrics file " + metrics_ + " written again")) << service_->log();
  EXPECT_EQ(occurrences(service_->log(), "cannot write the metrics file"), 1u) << service_->log();
}

TEST_F(MetricsClockTest, ReloadMovesTheFileAndRemovesTheOldOne) {
  start(metrics_config(metrics_, 3600));
  ASSERT_TRUE(wait_sample("norbeck_up", "1")) << service_->log();
  const std::string moved = dir_ / "moved.prom";
  TempDir::write_file(config_, "[Device]\nPort=" + link_ + "\n" + metrics_config(moved));
  service_->signal(SIGHUP);
  ASSERT_TRUE(wait_until([&] { return samples(read_file(moved))["norbeck_up"] == "1"; }, kWait))
      << service_->log();
  EXPECT_NE(::access(metrics_.c_str(), F_OK), 0) << "the old file is still there";
  // Switched off: the file goes.
  TempDir::write_file(config_, "[Device]\nPort=" + link_ + "\n");
  service_->signal(SIGHUP);
  ASSERT_TRUE(wait_until([&] { return ::access(moved.c_str(), F_OK) != 0; }, kWait))
      << service_->log();
}

// ---------------------------------------------------------------------------
// The MCU clock.

TEST_F(MetricsClockTest, McuClockIsSetToLocalTimeWhenTheLineComesUp) {
  // Half an hour off from whole hours and behind UTC, so that a clock set
  // from UTC, or from the wrong side of it, shows.
  const TimeZone tz("NST3:30");
  int before = local_seconds_now();
  start("");
  ASSERT_TRUE(service_->wait_log("MCU clock set to")) << service_->log();
  const std::string clock = show_field(*sim_, "clock");
  EXPECT_TRUE(within(clock, before, local_seconds_now())) << clock;
  EXPECT_NE(service_->log().find("MCU clock set to " + clock + " UTC-03:30"), std::string::npos)
      << service_->log();

  // Again after the line was lost and came back (a new simulator, its
  // clock at 00:00:00).
  sim_->quit();
  before = local_seconds_now();
  sim_ = std::make_unique<SimProgram>(NORBECK_MCU_SIM_PATH, link_);
  ASSERT_TRUE(
      wait_until([&] { return occurrences(service_->log(), "MCU clock set to") >= 2; }, kWait))
      << service_->log();
  EXPECT_TRUE(within(show_field(*sim_, "clock"), before, local_seconds_now()));
}

// The host clock's sets: server_api_test (McuClockSync in process, with the
// sets reported to it, never made).

TEST_F(MetricsClockTest, McuClockRefusalIsLoggedAndTheServiceCarriesOn) {
  sim_->command("fault result 0 cls 3 cmd 9 count -1");
  start(metrics_config(metrics_));
  ASSERT_TRUE(service_->wait_log("the MCU refused to set its clock to")) << service_->log();
  EXPECT_NE(service_->log().find("(result byte 0x00)"), std::string::npos) << service_->log();
  EXPECT_EQ(show_field(*sim_, "clock"), "00:00:00");
  ASSERT_TRUE(wait_sample("norbeck_up", "1")) << service_->log();
  EXPECT_TRUE(service_->running());
}

TEST_F(MetricsClockTest, SyncMcuNoLeavesTheMcuClockAlone) {
  start("[Clock]\nSyncMCU=no\n" + metrics_config(metrics_));
  // The metrics round shows that the service has talked to the MCU.
  ASSERT_TRUE(wait_sample("norbeck_up", "1")) << service_->log();
  ASSERT_TRUE(wait_until([&] { return ::access(metrics_.c_str(), F_OK) == 0; }, kWait));
  EXPECT_EQ(show_field(*sim_, "clock"), "00:00:00");
  EXPECT_EQ(service_->log().find("MCU clock set"), std::string::npos) << service_->log();

  // Switched on by a reload: set at once.
  const int before = local_seconds_now();
  TempDir::write_file(config_, "[Device]\nPort=" + link_ + "\n[Clock]\nSyncMCU=yes\n");
  service_->signal(SIGHUP);
  ASSERT_TRUE(service_->wait_log("MCU clock set to")) << service_->log();
  EXPECT_TRUE(within(show_field(*sim_, "clock"), before, local_seconds_now()));
}

}  // namespace
