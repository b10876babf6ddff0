// norbeckd end to end: the simulator (norbeck-mcu-sim) on a pseudo-terminal,
// the service in the foreground on it, and clients: the library in this
// process, client processes (norbeck_service_client) and raw sockets.  Every
// test runs in a temporary directory of its own.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Norbeck.h"
#include "frame_codec.h"
#include "frame_reader.h"
#include "serial_line_posix.h"
#include "service_process.h"

#ifndef NORBECKD_PATH
#  error "NORBECKD_PATH must name norbeckd"
#endif

namespace {

using namespace std::chrono_literals;
using norbeck::testing::ChildProgram;
using norbeck::testing::occurrences;
using norbeck::testing::ServiceProcess;
using norbeck::testing::SimProgram;
using norbeck::testing::TempDir;
using norbeck::testing::wait_until;

std::vector<std::uint8_t> frame(std::uint8_t cls, std::uint8_t cmd,
                                std::vector<std::uint8_t> data = {}) {
  std::uint8_t out[norbeck::kSendBufferSize];
  const std::size_t n = norbeck::encode_frame(cls, cmd, data.data(), data.size(), out);
  return {out, out + n};
}

// GetMCUVersion where it must succeed, tried again while it times out (five
// times at most): any call times out when the machine stalls the service or
// the simulator for a second.  A fault still shows, as another result or as
// a time-out every time.
int32_t version_answered(int32_t* v) {
  int32_t result = NORBECK_ERR_TIMEOUT;
  for (int attempt = 0; attempt < 5 && result == NORBECK_ERR_TIMEOUT; ++attempt)
    result = GetMCUVersion(v);
  return result;
}

// A client of the socket that speaks frames itself.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = norbeck::connect_service_socket(path.c_str());
    if (fd_ < 0)
      throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
  }
  ~RawClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  // false when the service has closed the connection.
  bool send(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    return true;
  }
  // Reads what is there (waiting at most `limit` for something) and feeds
  // it to the frame reader; returns false at the end of the connection.
  bool pump(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (reader_.feed(buf[i]) == norbeck::kFrameOk) {
        const auto& f = reader_.frame();
        frames_.push_back({f.cls, f.cmd, std::vector<std::uint8_t>(f.data, f.data + f.data_len)});
      }
    }
    return true;
  }
  struct Frame {
    std::uint8_t cls, cmd;
    std::vector<std::uint8_t> data;
  };
  std::vector<Frame>& frames() { return frames_; }
  // Sends a request and waits at most 2 s for a frame of its class and command.
  bool round_trip(std::uint8_t cls, std::uint8_t cmd, std::vector<std::uint8_t> data,
                  Frame* reply = nullptr) {
    if (!send(frame(cls, cmd, data))) return false;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
      for (std::size_t i = 0; i < frames_.size(); ++i) {
        if (frames_[i].cls == cls && frames_[i].cmd == cmd) {
          if (reply) *reply = frames_[i];
          frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(i));
          return true;
        }
      }
      if (!pump(10ms)) return false;
    }
    return false;
  }

 private:
  int fd_ = -1;
  norbeck::FrameReader reader_;
  std::vector<Frame> frames_;
};

// A client is served when a request for the MCU version gets its reply.  A
// machine that stalls the service or the simulator for a second makes a
// request go unanswered now and then (the service drops what waited longer
// than a library call would), so five are tried; a connection that is not
// served never gets one.
bool served(RawClient& c) {
  for (int attempt = 0; attempt < 5; ++attempt)
    if (c.round_trip(norbeck::kClassQuery, 0x01, {})) return true;
  return false;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = dir_ / "com";
    config_ = dir_ / "norbeckd.conf";
    socket_ = dir_ / "norbeckd.sock";
    sim_ = std::make_unique<SimProgram>(NORBECK_MCU_SIM_PATH, link_);
    write_config("[Device]\nPort=" + link_ + "\n");
    service_ = std::make_unique<ServiceProcess>(NORBECKD_PATH, dir_.path(), config_, socket_);
    ASSERT_TRUE(service_->wait_ready()) << service_->log();
    ::setenv("NORBECK_PORT", socket_.c_str(), 1);
  }
  void TearDown() override {
    Disconnect();
    ::unsetenv("NORBECK_PORT");
    if (service_) {
      EXPECT_EQ(service_->stop(), 0) << service_->log();
    }
    service_.reset();
    sim_.reset();
  }
  void write_config(const std::string& text) { TempDir::write_file(config_, text); }

  // A client process (norbeck_service_client) through the service.
  std::unique_ptr<ChildProgram> client(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {NORBECK_SERVICE_CLIENT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProgram>(argv, true, "",
                                          std::vector<std::string>{"NORBECK_PORT=" + socket_});
  }
  // Its output up to and including the line that starts with `last`.
  static std::vector<std::string> output_until(ChildProgram& c, const std::string& last,
                                               std::chrono::milliseconds limit = 240s) {
    std::vector<std::string> lines;
    std::string line;
    while (c.read_line(line, limit)) {
      lines.push_back(line);
      if (line.rfind(last, 0) == 0) break;
    }
    return lines;
  }

  TempDir dir_;
  std::string link_, config_, socket_;
  std::unique_ptr<SimProgram> sim_;
  std::unique_ptr<ServiceProcess> service_;
};

// ---------------------------------------------------------------------------
// Sharing the line.

// What a client process's "calls" printed: every success carried `value`,
// and any failure was a time-out.  A call has 1000 ms from its request to
// the reply, its wait for its turn included; a machine that stalls the
// service or the simulator for that long (two cores, many busy processes)
// makes a call time out now and then, which the library reports as it
// should.  A wrong value, another error or more than a few time-outs is a
// fault.
void expect_calls(const std::vector<std::string>& out, const std::string& value, int calls,
                  const std::string& who) {
  SCOPED_TRACE(who);
  ASSERT_GE(out.size(), 2u);
  int ok = -1, failed = -1;
  ASSERT_EQ(std::sscanf(out.back().c_str(), "results %d %d", &ok, &failed), 2) << out.back();
  EXPECT_EQ(ok + failed, calls);
  EXPECT_LE(failed, calls / 50) << "too many time-outs";
  // The lines come in the order of the calls: the value once, at the first
  // success, and the time-outs where they happened (the first calls among
  // them, now and then).
  std::size_t values = 0;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i].rfind("value ", 0) == 0) {
      ++values;
      EXPECT_EQ(out[i], value);
    } else {
      EXPECT_EQ(out[i].rfind("result -4 at call ", 0), 0u) << out[i];
    }
  }
  EXPECT_EQ(values, 1u);
}

TEST_F(ServiceTest, FourClientProcessesAtOnceEachGetTheirOwnCommandsValues) {
  sim_->command("set version 42");
  sim_->command("set voltage 12340");
  sim_->command("set alarm 7 8 9");
  sim_->command("set delay_option 0xB5");
  const char* expected[] = {"value 42 -1 -1 -1", "value 12340 -1 -1 -1", "value 7 8 9 -1",
                            "value 5 6 0 1"};
  std::vector<std::unique_ptr<ChildProgram>> clients;
  for (int k = 0; k < 4; ++k) clients.push_back(client({"calls", std::to_string(k), "2000"}));
  for (std::size_t k = 0; k < clients.size(); ++k) {
    expect_calls(output_until(*clients[k], "results"), expected[k], 2000,
                 "client " + std::to_string(k));
    EXPECT_EQ(clients[k]->wait(), 0);
  }
}

TEST_F(ServiceTest, AReloadThatTurnsPollingOffWarnsOfTheIgnitionAction) {
  write_config("[Device]\nPollInterval=0\nPort=" + link_ + "\n[Ignition]\nOff=notify\n");
  service_->signal(SIGHUP);
  ASSERT_TRUE(service_->wait_log(config_ + ":5: [Ignition] Off=notify can never act: " + config_ +
                                 ":2: [Device] PollInterval=0 turns polling off"))
      << service_->log();
  EXPECT_NE(service_->log().find("Set PollInterval to more than 0"), std::string::npos)
      << service_->log();
}

TEST_F(ServiceTest, TheServicesOwnReadsDoNotDisturbAClientsCalls) {
  sim_->command("set version 42");
  write_config("[Device]\nPort=" + link_ + "\nPollInterval=0.1\n");
  service_->signal(SIGHUP);
  ASSERT_TRUE(service_->wait_log("configuration reloaded")) << service_->log();
  auto hex = [](const std::vector<std::uint8_t>& bytes) {
    std::string s;
    char b[4];
    for (std::uint8_t x : bytes) {
      std::snprintf(b, sizeof b, " %02X", x);
      s += b;
    }
    return s;
  };
  const std::string ours = hex(frame(norbeck::kClassQuery, 0x01));
  const std::string polls = hex(frame(norbeck::kClassQuery, 0x0A));
  // Runs of calls until the service's polling fell between two of them on
  // the line; every call of every run gets its own command's value.
  bool interleaved = false;
  for (int run = 0; run < 20 && !interleaved; ++run) {
    sim_->command("clear");
    auto c = client({"calls", "0", "1000"});
    expect_calls(output_until(*c, "results"), "value 42 -1 -1 -1", 1000,
                 "run " + std::to_string(run));
    if (::testing::Test::HasFailure()) return;
    ASSERT_EQ(c->wait(), 0);
    const std::string line = " " + sim_->command("received");
    const std::size_t poll = line.find(polls, line.find(ours));
    interleaved = poll != std::string::npos && line.find(ours, poll) != std::string::npos;
  }
  EXPECT_TRUE(interleaved) << "the service did not poll while the client's calls ran";
}

TEST_F(ServiceTest, EventsReachEveryClientExactlyOnce) {
  std::vector<std::unique_ptr<ChildProgram>> clients;
  for (int k = 0; k < 3; ++k) clients.push_back(client({"events", "20"}));
  for (auto& c : clients) ASSERT_EQ(output_until(*c, "ready", 60s).back(), "ready");
  std::string shutdowns = "shutdown", alarms = "alarm";
  for (int i = 1; i <= 10; ++i) {
    sim_->command("event shutdown " + std::to_string(i));
    sim_->command("event alarm " + std::to_string(100 + i));
    shutdowns += " " + std::to_string(i);
    alarms += " " + std::to_string(100 + i);
  }
  for (auto& c : clients) {
    EXPECT_EQ(output_until(*c, "alarm"), (std::vector<std::string>{"call 1", shutdowns, alarms}));
    EXPECT_EQ(c->wait(), 0);
  }
}

TEST_F(ServiceTest, MisbehavingClientsDoNotDisturbTheOthers) {
  // Replies to GetPowerType come 100 ms late: the vanishing client leaves
  // while its transaction is on the line.
  sim_->command("fault delay 100 cmd 0x10 count -1");
  sim_->command("set version 42");
  sim_->command("set delay_option 0xB5");
  std::atomic<bool> stop{false};
  std::atomic<int> flood_replies{0};
  std::atomic<bool> non_reader_cut{false};
  std::vector<std::thread> bad;
  bad.emplace_back([&] {  // garbage, a flood of it
    RawClient c(socket_);
    std::mt19937 random(7);
    std::vector<std::uint8_t> junk(4096);
    while (!stop) {
      for (auto& b : junk) b = static_cast<std::uint8_t>(random());
      if (!c.send(junk)) break;
      c.pump(1ms);  // 4 KiB a millisecond at most
    }
  });
  bad.emplace_back([&] {  // floods well-formed requests and reads the replies
    RawClient c(socket_);
    const auto req = frame(norbeck::kClassQuery, 0x01);
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 50; ++i) burst.insert(burst.end(), req.begin(), req.end());
    while (!stop) {
      if (!c.send(burst) || !c.pump(1ms)) break;
      flood_replies = static_cast<int>(c.frames().size());
    }
  });
  bad.emplace_back([&] {  // sends requests and never reads
    RawClient c(socket_);
    const auto req = frame(norbeck::kClassQuery, 0x0B);
    while (!stop && !non_reader_cut) {
      if (!c.send(req)) non_reader_cut = true;
      std::this_thread::sleep_for(1ms);
    }
  });
  bad.emplace_back([&] {  // asks and vanishes, again and again
    for (int i = 0; i < 60 && !stop; ++i) {
      RawClient c(socket_);
      c.send(frame(norbeck::kClassQuery, 0x10));
      std::this_thread::sleep_for(5ms);
    }
  });

  // Meanwhile two well-behaved processes are served, every call in time.
  auto a = client({"calls", "0", "1000"});
  auto b = client({"calls", "3", "1000"});
  expect_calls(output_until(*a, "results"), "value 42 -1 -1 -1", 1000, "client a");
  expect_calls(output_until(*b, "results"), "value 5 6 0 1", 1000, "client b");
  EXPECT_GT(flood_replies, 0);

  // A burst of events overflows what the non-reading client may have
  // waiting: it is disconnected; a client that reads gets every event.
  const int kEvents = 30000;
  std::atomic<std::size_t> heard{0};
  std::atomic<bool> listening{false}, sending_ended{false};
  std::thread listener([&] {
    RawClient c(socket_);
    // A request of the flood's time may go unanswered; a late reply is no
    // event.
    if (!served(c)) return;
    listening = true;
    // Until every event came, the connection ended, or the bursts stopped
    // (one that was not heard within its bound ends them).
    std::size_t looked_at = 0, events = 0;
    while (events < static_cast<std::size_t>(kEvents) && !sending_ended) {
      if (!c.pump(10ms)) break;
      for (; looked_at < c.frames().size(); ++looked_at)
        events += c.frames()[looked_at].cls == norbeck::kClassEvent;
      heard = events;
    }
  });
  ASSERT_TRUE(wait_until([&] { return listening.load(); }, 30s));
  // The simulator drops what does not fit in its output queue (64 KiB), so
  // the events go out in bursts that fit, each once the last one was heard;
  // the service's queue for the non-reading client fills all the same.
  const auto event = frame(norbeck::kClassEvent, 0x02, {0x01});
  const int kEventsPerBurst = 2000;
  char hex[4];
  for (int sent = 0; sent < kEvents; sent += kEventsPerBurst) {
    std::string burst = "raw";
    for (int i = 0; i < kEventsPerBurst; ++i) {
      for (std::uint8_t byte : event) {
        std::snprintf(hex, sizeof hex, " %02X", byte);
        burst += hex;
      }
    }
    sim_->command(burst);
    const auto expected = static_cast<std::size_t>(sent + kEventsPerBurst);
    if (!wait_until([&] { return heard.load() >= expected; }, 60s)) break;
  }
  sending_ended = true;
  listener.join();
  EXPECT_EQ(heard, static_cast<std::size_t>(kEvents)) << service_->log();
  EXPECT_TRUE(wait_until([&] { return non_reader_cut.load(); }, 60s));
  EXPECT_NE(service_->log().find("does not read"), std::string::npos) << service_->log();
  stop = true;
  for (auto& t : bad) t.join();
  // The garbage is logged once, with its count when the client goes.
  EXPECT_EQ(occurrences(service_->log(), "sent frames that are not requests"), 1u)
      << service_->log();
}

TEST_F(ServiceTest, AtMost64ClientsAndTheRefusalIsLoggedOnce) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<RawClient>(socket_));
    ASSERT_TRUE(served(*clients.back())) << i << "\n" << service_->log();
  }
  for (int i = 0; i < 3; ++i) {
    // The backlog takes it; the service closes it without its greeting.
    EXPECT_EQ(norbeck::connect_service_socket(socket_.c_str()), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  // One leaves: a new client gets in (once the service has seen it leave).
  clients.pop_back();
  EXPECT_TRUE(wait_until(
      [&] {
        try {
          RawClient later(socket_);
          return served(later);
        } catch (const std::runtime_error&) {
          return false;  // still refused
        }
      },
      10s));
  const std::string log = service_->log();
  EXPECT_EQ(occurrences(log, "refusing new clients"), 1u) << log;
  EXPECT_EQ(occurrences(log, "accepting clients again; "), 1u) << log;
}

// ---------------------------------------------------------------------------
// The line and the service come and go.

TEST_F(ServiceTest, PortLossAndReturnWithoutTheClientReconnecting) {
  ASSERT_EQ(Connect(), 1);
  int32_t v = -1;
  ASSERT_EQ(version_answered(&v), 1);
  EXPECT_EQ(v, 5);

  sim_->quit();
  ASSERT_TRUE(service_->wait_status("link down")) << service_->log();
  EXPECT_EQ(GetMCUVersion(&v), NORBECK_ERR_TIMEOUT);

  sim_ = std::make_unique<SimProgram>(NORBECK_MCU_SIM_PATH, link_);
  sim_->command("set version 77");
  // Back within the back-off (1 s, 2 s, 4 s ... while the device is away).
  ASSERT_TRUE(service_->wait_status("link up", 40s)) << service_->log();
  // The same connection is served again.
  EXPECT_EQ(version_answered(&v), 1) << service_->log();
  EXPECT_EQ(v, 77);
  // One line per change of state, however many attempts it took.
  const std::string log = service_->log();
  EXPECT_EQ(occurrences(log, " lost ("), 1u) << log;
  EXPECT_LE(occurrences(log, "cannot open the MCU line"), 1u) << log;
  // The first open and the reopen; "after N failed attempts" is added only when
  // the simulator was not back before the first retry.
  EXPECT_EQ(occurrences(log, "MCU line " + link_ + " open"), 2u) << log;
  EXPECT_LE(occurrences(log, " open after "), 1u) << log;
}

TEST_F(ServiceTest, ServiceRestartWithAClientConnected) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    ASSERT_EQ(Connect(), 1);
    int32_t v = -1;
    ASSERT_EQ(version_answered(&v), 1);
    // The service goes while a call waits for a late reply.
    sim_->command("fault delay 600 count 1");
    std::atomic<int32_t> during{99};
    std::thread call([&] {
      int32_t x = -1;
      during = GetMCUVersion(&x);
    });
    if (sig == SIGTERM) {
      EXPECT_EQ(service_->stop(), 0);
    } else {
      service_->kill_hard();  // leaves its socket file behind
    }
    call.join();
    EXPECT_TRUE(during == NORBECK_ERR_WRITE || during == NORBECK_ERR_TIMEOUT) << during;
    const int32_t after = GetMCUVersion(&v);
    EXPECT_TRUE(after == NORBECK_ERR_WRITE || after == NORBECK_ERR_TIMEOUT) << after;

    service_->start();
    ASSERT_TRUE(service_->wait_ready()) << service_->log();
    sim_->command("fault clear");
    // The old connection stays broken until the client connects again.
    const int32_t old = GetMCUVersion(&v);
    EXPECT_TRUE(old == NORBECK_ERR_WRITE || old == NORBECK_ERR_TIMEOUT) << old;
    Disconnect();
    ASSERT_EQ(Connect(), 1);
    EXPECT_EQ(version_answered(&v), 1);
    Disconnect();
  }
}

TEST_F(ServiceTest, TellsSystemdItsStateAndFeedsTheWatchdog) {
  // READY came once the socket listened (SetUp), with the line's state.
  service_->stop();
  service_->set_environment({"WATCHDOG_USEC=200000"});
  service_->start();
  ASSERT_TRUE(service_->wait_ready()) << service_->log();
  EXPECT_TRUE(service_->wait_status("port " + link_ + ": link up; socket " + socket_));
  // Every half of the watchdog interval.
  EXPECT_TRUE(service_->wait_message("WATCHDOG=1", 10s));
  EXPECT_TRUE(service_->wait_message("WATCHDOG=1", 10s));
  // Without the MCU it is ready all the same, and says so.
  service_->stop();
  sim_->quit();
  service_->set_environment({});
  service_->start();
  ASSERT_TRUE(service_->wait_ready()) << service_->log();
  EXPECT_TRUE(service_->wait_status("link down")) << service_->log();
  RawClient c(socket_);  // it takes clients
}

// ---------------------------------------------------------------------------
// The socket.

// In a child dropped to uid and gid 65534 with the given supplementary
// groups: 0 when it can connect to path, else the errno.
int connect_as_nobody(const std::string& path, const std::vector<gid_t>& groups) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0)
      _exit(200);
    const int fd = norbeck::connect_service_socket(path.c_str());
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 201;
}

TEST_F(ServiceTest, TheSocketIsForItsGroupOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (uid 65534)";

  // A group that does not exist: said clearly, and the socket keeps the
  // service's own group.
  service_->stop();
  write_config("[Device]\nPort=" + link_ + "\n[Socket]\nGroup=norbeck-no-such-group\n");
  service_->start();
  ASSERT_TRUE(service_->wait_ready()) << service_->log();
  EXPECT_NE(
      service_->log().find("socket group 'norbeck-no-such-group' cannot be used (no such group)"),
      std::string::npos)
      << service_->log();
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, ::getegid());

  // A group that exists (here the group "root" does).
  service_->stop();
  const group* g = ::getgrgid(0);
  ASSERT_NE(g, nullptr);
  write_config("[Device]\nPort=" + link_ + "\n[Socket]\nGroup=" + g->gr_name + "\n");
  service_->start();
  ASSERT_TRUE(service_->wait_ready()) << service_->log();
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(connect_as_nobody(socket_, {}), EACCES);
  EXPECT_EQ(connect_as_nobody(socket_, {0}), 0);  // a member of the group gets in
}

TEST_F(ServiceTest, TheLibraryChoosesServiceOrSerialPort) {
  int32_t v = -1;
  // No NORBECK_PORT: the socket that NORBECK_SOCKET names, when it accepts.
  ::unsetenv("NORBECK_PORT");
  ::setenv("NORBECK_SOCKET", socket_.c_str(), 1);
  ASSERT_EQ(Connect(), 1);
  EXPECT_EQ(version_answered(&v), 1);
  Disconnect();
  ::unsetenv("NORBECK_SOCKET");

  // The service's own setting of the MCU clock at start is over, so that no
  // reply of it waits on the line for the direct opens below.
  ASSERT_TRUE(service_->wait_log("MCU clock set to")) << service_->log();
  // The service dies hard: its socket file stays, nobody listens on it.
  service_->kill_hard();
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  const std::string missing = dir_ / "missing.sock";
  struct Case {
    const char* name;
    const char* port;
    const char* socket;
    norbeck::PortChoice::Kind kind;
    std::string path;
    bool opens;
  } cases[] = {
      {"stale socket file", nullptr, socket_.c_str(), norbeck::PortChoice::kSerial, link_, true},
      {"empty NORBECK_PORT", "", socket_.c_str(), norbeck::PortChoice::kSerial, link_, true},
      {"no socket file", nullptr, missing.c_str(), norbeck::PortChoice::kSerial, link_, true},
      {"NORBECK_PORT names the stale socket", socket_.c_str(), nullptr,
       norbeck::PortChoice::kService, socket_, false},
      {"NORBECK_PORT names the device", link_.c_str(), socket_.c_str(),
       norbeck::PortChoice::kSerial, link_, true},
  };
  for (const Case& c : cases) {
    norbeck::PortChoice chosen{norbeck::PortChoice::kService, ""};
    auto port = norbeck::open_chosen_port(c.port, c.socket, link_.c_str(), &chosen);
    EXPECT_EQ(chosen.kind, c.kind) << c.name;
    EXPECT_EQ(chosen.path, c.path) << c.name;
    EXPECT_EQ(port != nullptr, c.opens) << c.name;
    if (!port) continue;
    // Directly on the line: a request and its reply.
    const auto req = frame(norbeck::kClassQuery, 0x01);
    ASSERT_TRUE(port->write(req.data(), req.size())) << c.name;
    std::thread guard;
    std::atomic<bool> done{false};
    guard = std::thread([&] {
      wait_until([&] { return done.load(); }, 5s);
      port->wake();
    });
    std::vector<std::uint8_t> got;
    const auto reply = frame(norbeck::kClassQuery, 0x01, {0x05});
    while (got.size() < reply.size()) {
      std::uint8_t buf[64];
      const auto r = port->read(buf, sizeof buf);
      if (r.status != norbeck::ReadStatus::kData) break;
      got.insert(got.end(), buf, buf + r.count);
    }
    done = true;
    guard.join();
    EXPECT_EQ(got, reply) << c.name;
  }
  // Through the API: an explicit stale socket is no connection.
  ::setenv("NORBECK_PORT", socket_.c_str(), 1);
  EXPECT_EQ(Connect(), NORBECK_ERR_NOT_CONNECTED);
  service_.reset();
}

// ---------------------------------------------------------------------------
// Configuration.

TEST_F(ServiceTest, SighupReloadsWithoutClosingTheLineAndKeepsTheOldConfigurationOnErrors) {
  ASSERT_EQ(Connect(), 1);
  int32_t v = -1;
  ASSERT_EQ(version_answered(&v), 1);

  // Same port, another group: the line stays open.
  const group* g = ::getgrgid(::getegid());
  ASSERT_NE(g, nullptr);
  write_config("[Device]\nPort=" + link_ + "\n[Socket]\nGroup=" + g->gr_name + "\n");
  service_->signal(SIGHUP);
  ASSERT_TRUE(service_->wait_log("configuration reloaded")) << service_->log();
  EXPECT_EQ(occurrences(service_->log(), "MCU line " + link_ + " open"), 1u) << service_->log();
  EXPECT_EQ(version_answered(&v), 1);

  // A bad file: logged with file, line and key; the old one stays.
  write_config("[Device]\nPort=" + link_ + "\nSpeed=9600\n");
  service_->signal(SIGHUP);
  ASSERT_TRUE(service_->wait_log("reloading the configuration failed")) << service_->log();
  EXPECT_NE(
      service_->log().find(config_ + ":3: [Device] Speed: unknown key (known: Port, PollInterval)"),
      std::string::npos)
      << service_->log();
  EXPECT_EQ(version_answered(&v), 1);
  EXPECT_EQ(v, 5);

  // Another port: the service moves to it; clients stay connected.
  const std::string link2 = dir_ / "com2";
  SimProgram sim2(NORBECK_MCU_SIM_PATH, link2);
  sim2.command("set version 66");
  write_config("[Device]\nPort=" + link2 + "\n");
  service_->signal(SIGHUP);
  ASSERT_TRUE(service_->wait_status(link2 + ": link up")) << service_->log();
  EXPECT_EQ(version_answered(&v), 1);
  EXPECT_EQ(v, 66);
  Disconnect();
}

TEST(ServiceConfig, ErrorsNameFileLineAndKey) {
  TempDir dir;
  const std::string conf = dir / "norbeckd.conf";
  const std::string dropins = conf + ".d";
  ASSERT_EQ(::mkdir(dropins.c_str(), 0755), 0);
  const std::string dropin = dropins + "/50-site.conf";
  struct Case {
    const char* name;
    std::string main, dropin;
    int status;
    // In standard error when the status is not 0 or it is a warning; else in
    // standard output, or the whole of it when it starts with "[Device]".
    std::string expected;
  };
  // One key in the main file, refused on its line 2.
  auto refused = [&conf](const char* name, const std::string& section, const std::string& key,
                         const std::string& value, const std::string& why) {
    return Case{name, "[" + section + "]\n" + key + "=" + value + "\n", "", 1,
                conf + ":2: [" + section + "] " + key + ": " + why};
  };
  const Case cases[] = {
      {"unknown key", "[Device]\n# comment\nPrt=/dev/ttyS1\n", "", 1,
       conf + ":3: [Device] Prt: unknown key (known: Port, PollInterval)"},
      {"unknown section", "\n[Serial]\nPort=/dev/ttyS1\n", "", 1,
       conf +
           ":3: [Serial] Port: unknown section (known: [Device], [Socket], [Shutdown], [Ignition], "
           "[Hooks], [History], [Control], [Metrics], [Clock])"},
      refused("relative port", "Device", "Port", "ttyS1", "'ttyS1' is not an absolute path"),
      refused("bad group", "Socket", "Group", "-x y", "'-x y' is not a group name"),
      refused("long socket path", "Socket", "Path", "/" + std::string(120, 'a'),
              "'/" + std::string(120, 'a') + "' is longer than 107 characters"),
      {"no key", "[Device]\nPort\n", "", 1,
       conf + ":2: not a [Section] header or a Key=Value line"},
      {"error in a drop-in", "[Device]\nPort=/dev/ttyS1\n",
       "[Socket]\nPath=/run/x.sock\nMode=0666\n", 1,
       dropin + ":3: [Socket] Mode: unknown key (known: Path, Group)"},
      refused("relative metrics file", "Metrics", "TextfilePath", "norbeck.prom",
              "'norbeck.prom' is not an absolute file name"),
      refused("metrics interval 0", "Metrics", "IntervalSec", "0",
              "'0' is not a number of seconds from 1 to 86400"),
      refused("metrics interval not a number", "Metrics", "IntervalSec", "15s",
              "'15s' is not a number of seconds from 1 to 86400"),
      refused("clock switch", "Clock", "SyncMCU", "sometimes", "'sometimes' is neither yes nor no"),
      refused("clock key", "Clock", "Sync", "yes", "unknown key (known: SyncMCU)"),
      refused("poll interval", "Device", "PollInterval", "50ms",
              "'50ms' is neither 0 (no requests of the service's own) nor a time from 100ms to "
              "60s"),
      refused("poll interval too long", "Device", "PollInterval", "61", "'61' is neither 0"),
      refused("half a millisecond is not 0", "Device", "PollInterval", "0.5ms",
              "'0.5ms' is neither 0"),
      {"every error of every file", "[Device]\nPrt=/dev/ttyS1\nno key here\n[Socket]\nGroup=-x y\n",
       "[Metrics]\nIntervalSec=0\n", 1,
       conf + ":2: [Device] Prt: unknown key (known: Port, PollInterval)\nnorbeckd: " + conf +
           ":5: [Socket] Group: '-x y' is not a group name\nnorbeckd: " + conf +
           ":3: not a [Section] header or a Key=Value line\nnorbeckd: " + dropin +
           ":2: [Metrics] IntervalSec: '0' is not a number of seconds from 1 to 86400\n"},
      {"no polling", "[Device]\nPollInterval=0ms\n", "", 0, "\nPollInterval=0\n"},
      {"ignition off without polling", "[Device]\nPollInterval=0\n", "[Ignition]\nOff=poweroff\n",
       0,
       "norbeckd: warning: " + dropin + ":2: [Ignition] Off=poweroff can never act: " + conf +
           ":2: [Device] PollInterval=0 turns polling off, and the service learns the ignition "
           "only by polling. Set PollInterval to more than 0 (e.g. PollInterval=1), or "
           "Off=ignore.\n"},
      {"ignition notify without polling", "[Ignition]\nOff=notify\n[Device]\nPollInterval=0\n", "",
       0,
       "norbeckd: warning: " + conf + ":2: [Ignition] Off=notify can never act: " + conf +
           ":4: [Device] PollInterval=0"},
      refused("action", "Shutdown", "PowerButtonOff", "reboot",
              "'reboot' is not an action (poweroff, poweroff-now, notify, ignore)"),
      refused("grace", "Shutdown", "GraceSec", "-1",
              "'-1' is not a number of seconds from 0 to 64800"),
      refused("hook time-out", "Shutdown", "HookTimeoutSec", "0",
              "'0' is not a number of seconds from 0.1 to 3600"),
      refused("unclosed quote", "Shutdown", "Command", "/bin/echo \"norbeckd",
              "unclosed \" in the command"),
      refused("empty command", "Shutdown", "Command", "", "the command is empty"),
      refused("cancellable reason", "Shutdown", "Cancellable", "ignition-off alarm",
              "'alarm' is not a reason"),
      refused("ignition action", "Ignition", "Off", "maybe", "'maybe' is not an action"),
      refused("relative hook directory", "Hooks", "Directory", "hooks.d",
              "'hooks.d' is not an absolute path"),
      {"drop-in wins", "[Device]\nPort=/dev/ttyS1\n[Socket]\nGroup=dialout\n",
       "[Device]\nPort=/dev/ttyUSB0\n", 0,
       "[Device]\nPort=/dev/ttyUSB0\nPollInterval=1\n\n[Socket]\nPath=/run/norbeck/norbeckd.sock\n"
       "Group=dialout\n\n[Shutdown]\nPowerButtonOff=poweroff\nInputVoltageLow=poweroff\n"
       "InputVoltageHigh=poweroff\nDirectPowerOff=poweroff-now\nUnknownCode=notify\nGraceSec=4\n"
       "HookTimeoutSec=4\nShutdownBudgetSec=10\nCommand=systemctl poweroff "
       "--check-inhibitors=no --message=\"norbeckd: <reason> (MCU code <code>)\"\n"
       "Cancellable=input-voltage-low ignition-off\n\n[Ignition]\nOff=ignore\nGraceSec=60\n"
       "DebounceSec=2\n\n[Hooks]\nDirectory=/etc/norbeck/hooks.d\n\n[History]\n"
       "Path=/var/lib/norbeck/history.jsonl\n\n[Control]\nPath=/run/norbeck/control.sock\n"
       "AdminGroup=norbeck-admin\n\n[Metrics]\nTextfilePath=\nIntervalSec=15\n\n[Clock]\n"
       "SyncMCU=yes\n"},
      {"new keys",
       "[Device]\nPollInterval=0.25\n[Shutdown]\nGraceSec=2.5\nCancellable=\n"
       "Command='/usr/local/bin/off now' \"<reason> \\\"x\\\"\"\n[Ignition]\nOff=poweroff\n",
       "", 0, "PollInterval=0.25\n"},
  };
  for (const Case& c : cases) {
    TempDir::write_file(conf, c.main);
    ::unlink(dropin.c_str());
    if (!c.dropin.empty()) TempDir::write_file(dropin, c.dropin);
    const std::string err = dir / "stderr";
    ::unlink(err.c_str());
    ChildProgram check({NORBECKD_PATH, "--check-config", "--config", conf}, true, err);
    std::string out, line;
    while (check.read_line(line, 20s)) out += line + "\n";
    const int status = check.wait();
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name;
    const std::string err_text = norbeck::testing::read_file(err);
    if (c.status != 0 || c.expected.rfind("norbeckd: warning: ", 0) == 0) {
      EXPECT_NE(err_text.find(c.expected), std::string::npos) << c.name << ": " << err_text;
    } else {
      // A configuration that can do what it asks for draws no warning.
      EXPECT_EQ(err_text, "") << c.name;
      if (c.expected.rfind("[Device]", 0) == 0) {
        EXPECT_EQ(out, c.expected) << c.name;
      } else {
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.name << ": " << out;
      }
    }
  }
  // The metrics and clock sections as the service reads them.
  TempDir::write_file(conf, "[Metrics]\nTextfilePath=/var/lib/node/norbeck.prom\nIntervalSec=60\n");
  ::unlink(dropin.c_str());
  TempDir::write_file(dropin, "[Clock]\nSyncMCU=No\n");
  ChildProgram shown({NORBECKD_PATH, "--check-config", "--config", conf}, true, dir / "stderr3");
  std::string shown_text, shown_line;
  while (shown.read_line(shown_line, 20s)) shown_text += shown_line + "\n";
  EXPECT_EQ(WEXITSTATUS(shown.wait()), 0) << norbeck::testing::read_file(dir / "stderr3");
  EXPECT_NE(shown_text.find("\n[Metrics]\nTextfilePath=/var/lib/node/norbeck.prom\nIntervalSec=60\n"
                            "\n[Clock]\nSyncMCU=no\n"),
            std::string::npos)
      << shown_text;

  // A configuration file named on the command line must exist.
  ChildProgram missing({NORBECKD_PATH, "--check-config", "--config", dir / "none.conf"}, true,
                       dir / "stderr2");
  const int status = missing.wait();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(norbeck::testing::read_file(dir / "stderr2").find(dir / "none.conf" + ": cannot read"),
            std::string::npos);
}

}  // namespace
