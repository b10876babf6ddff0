// norbeckd's shares against a hostile neighbour, end to end against the
// simulator: each uid's share of the client slots of both sockets, the bound
// on the output held for clients that do not read, and a second service
// started on the sockets of a running one.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "run_program.h"
#include "service_process.h"
#include "timing.h"
#include "unix_socket_posix.h"

#ifndef NORBECKD_PATH
#  error "NORBECKD_PATH must name norbeckd"
#endif

namespace {

using namespace std::chrono_literals;
using norbeck::testing::kSanitizedBuild;
using norbeck::testing::occurrences;
using norbeck::testing::ServiceProcess;
using norbeck::testing::SimProgram;
using norbeck::testing::TempDir;
using norbeck::testing::wait_until;

constexpr auto kWait = 20s;
constexpr gid_t kNobodyGroup = 65534;

// One reply line from a control connection; empty on time-out or end.
std::string read_line(int fd, std::string& buffer, std::chrono::milliseconds limit = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    buffer.append(buf, static_cast<std::size_t>(n));
  }
}

// The control socket's status reply on a new connection ("" without one).
std::string control_status(const std::string& path) {
  const int fd = norbeck::connect_unix_socket(path.c_str(), 1000);
  if (fd < 0) return "";
  const std::string req = "{\"cmd\":\"status\"}\n";
  std::string buffer, line;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()))
    line = read_line(fd, buffer);
  ::close(fd);
  return line;
}

bool status_ok(const std::string& path) {
  return control_status(path).find("\"ok\":true") != std::string::npos;
}

// How each socket lets a client in: the data socket greets it, the control
// socket answers its status request (a refused one gets an error line, then
// the end).  The descriptor stays open when it is in.  Called in a forked
// child: system calls and fixed buffers only.
bool data_client_in(const char* path, int* fd) {
  *fd = norbeck::connect_service_socket(path);
  return *fd >= 0;
}

bool control_client_in(const char* path, int* fd) {
  *fd = norbeck::connect_unix_socket(path, 1000);
  if (*fd < 0) return false;
  static const char kReq[] = "{\"cmd\":\"status\"}\n";
  if (::send(*fd, kReq, sizeof kReq - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kReq - 1))
    return false;
  char buf[4096] = {};
  std::size_t got = 0;
  while (got + 1 < sizeof buf && std::memchr(buf, '\n', got) == nullptr) {
    pollfd p{*fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = ::recv(*fd, buf + got, sizeof buf - 1 - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::strstr(buf, "\"ok\":true") != nullptr;
}

using ClientIn = bool (*)(const char* path, int* fd);

// A child that drops to `uid` (group 65534, the sockets' group) and opens
// `count` connections one after the other, keeping those that got in until
// it is destroyed.  in() says which got in: "1" or "0" each, in order.
class ConnectionsAs {
 public:
  ConnectionsAs(uid_t uid, const std::string& path, int count, ClientIn client_in) {
    int results[2], hold[2];
    if (::pipe2(results, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(results[0]);
      ::close(hold[1]);
      const gid_t groups[] = {kNobodyGroup};
      if (::setgroups(1, groups) != 0 || ::setgid(kNobodyGroup) != 0 || ::setuid(uid) != 0)
        _exit(9);
      for (int i = 0; i < count; ++i) {
        int fd = -1;
        const char c = client_in(path.c_str(), &fd) ? '1' : '0';
        if (c == '0' && fd >= 0) ::close(fd);
        if (::write(results[1], &c, 1) != 1) _exit(8);
      }
      char c;
      while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    ::close(results[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (static_cast<int>(in_.size()) < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{results[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[128];
      const ssize_t n = ::read(results[0], buf, sizeof buf);
      if (n <= 0) break;
      in_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(results[0]);
  }
  ~ConnectionsAs() {
    ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ConnectionsAs(const ConnectionsAs&) = delete;
  ConnectionsAs& operator=(const ConnectionsAs&) = delete;
  const std::string& in() const { return in_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string in_;
};

// VmRSS of a process in KiB (0 when it cannot be read).
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

class SharesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = dir_ / "com";
    config_ = dir_ / "norbeckd.conf";
    socket_ = dir_ / "norbeckd.sock";
    control_ = dir_ / "control.sock";  // where ServiceProcess's sandbox puts it
    sim_ = std::make_unique<SimProgram>(NORBECK_MCU_SIM_PATH, link_);
  }
  void TearDown() override {
    if (service_) {
      EXPECT_EQ(service_->stop(), 0) << service_->log();
    }
    service_.reset();
    sim_.reset();
  }
  void start(const std::string& extra = "") {
    TempDir::write_file(config_, "[Device]\nPort=" + link_ + "\n" + extra);
    service_ = std::make_unique<ServiceProcess>(NORBECKD_PATH, dir_.path(), config_, socket_);
    ASSERT_TRUE(service_->wait_ready()) << service_->log();
    ASSERT_TRUE(wait_until([&] { return status_ok(control_); }, kWait)) << service_->log();
  }

  TempDir dir_;
  std::string link_, config_, socket_, control_;
  std::unique_ptr<SimProgram> sim_;
  std::unique_ptr<ServiceProcess> service_;
};

// ---------------------------------------------------------------------------
// Each uid's share of the slots.

TEST_F(SharesTest, AUserGetsItsShareOfEachSocketAndAnotherUserStillGetsIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  const group* g = ::getgrgid(kNobodyGroup);
  if (g == nullptr) GTEST_SKIP() << "no group 65534 to give the sockets";
  start("[Socket]\nGroup=" + std::string(g->gr_name) + "\n");
  struct Case {
    const char* name;
    std::string path;
    int share;
    ClientIn client_in;
    const char* logged;  // the refusal's words
  } cases[] = {
      {"data socket", socket_, 16, data_client_in, "16 client slots of the data socket"},
      {"control socket", control_, 8, control_client_in, "8 connections to the control socket"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      // Three over its share: refused, and logged once.
      ConnectionsAs greedy(65534, k.path, k.share + 3, k.client_in);
      EXPECT_EQ(greedy.in(), std::string(static_cast<std::size_t>(k.share), '1') + "000");
      // Another user still gets in, and root is not bounded by a share.
      ConnectionsAs other(65533, k.path, 1, k.client_in);
      EXPECT_EQ(other.in(), "1");
      ConnectionsAs root(0, k.path, 2, k.client_in);
      EXPECT_EQ(root.in(), "11");
      const std::string log = service_->log();
      EXPECT_EQ(occurrences(log, std::string("holds its share of ") + k.logged), 1u) << log;
      EXPECT_NE(log.find(std::string("uid 65534 (pid ") + std::to_string(greedy.pid()) +
                         ") holds its share of " + k.logged),
                std::string::npos)
          << log;
      EXPECT_EQ(occurrences(log, "uid 65533"), 0u) << log;
      EXPECT_EQ(occurrences(log, "uid 0 "), 0u) << log;
    }
    // Once its connections are closed, the user gets in again (when the
    // service has seen them go).
    EXPECT_TRUE(
        wait_until([&] { return ConnectionsAs(65534, k.path, 1, k.client_in).in() == "1"; }, kWait))
        << service_->log();
  }
}

// ---------------------------------------------------------------------------
// The output held for clients.

// 31 control clients ask for the whole history again and again and never
// read (each reply is about 1 MB).  Without a bound on the output held for
// all clients together, each pins up to 4 MiB in the service (some 100 MB
// in all); with it, the clients holding the most are disconnected, the
// service's memory stays near its bound of 8 MiB, and a client that reads is
// answered all along.
TEST_F(SharesTest, ControlClientsThatNeverReadDoNotPinTheServicesMemory) {
  {
    std::ofstream history(dir_ / "history.jsonl");
    for (int seq = 1; seq <= 1000; ++seq) {
      history << "{\"seq\":" << seq
              << ",\"time\":\"2026-12-15T12:00:00+00:00\",\"kind\":\"decision\",\"detail\":\""
              << std::string(1000, 'x') << "\"}\n";
    }
  }
  start();
  const long before = rss_kib(service_->pid());
  ASSERT_GT(before, 0);

  constexpr int kNonReaders = 31;
  const std::string ask = "{\"cmd\":\"events\"}\n{\"cmd\":\"events\"}\n{\"cmd\":\"events\"}\n";
  const std::string blank = "\n";  // ignored by the service; fails once it has closed
  std::vector<int> fds(kNonReaders, -1);
  // A client that reads, on one connection all along (a new one each time
  // could find the 32 connections taken while the service has not yet seen
  // the last one go).
  const int reader = norbeck::connect_unix_socket(control_.c_str(), 1000);
  ASSERT_GE(reader, 0);
  std::string reader_buffer;
  const auto reader_status_ok = [&] {
    const std::string req = "{\"cmd\":\"status\"}\n";
    return ::send(reader, req.data(), req.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(req.size()) &&
           read_line(reader, reader_buffer).find("\"ok\":true") != std::string::npos;
  };
  long peak = before;
  int reconnects = 0, answered = 0;
  const auto until = std::chrono::steady_clock::now() + 4s;
  auto next_status = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    for (int& fd : fds) {
      // A connection the service has closed fails to send: a new one.
      if (fd >= 0 && ::send(fd, blank.data(), blank.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN) {
        ::close(fd);
        fd = -1;
        ++reconnects;
      }
      if (fd < 0) {
        fd = norbeck::connect_unix_socket(control_.c_str(), 1000);
        if (fd >= 0) (void)::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    if (std::chrono::steady_clock::now() >= next_status) {
      EXPECT_TRUE(reader_status_ok()) << service_->log();
      ++answered;
      next_status = std::chrono::steady_clock::now() + 200ms;
    }
    peak = std::max(peak, rss_kib(service_->pid()));
    std::this_thread::sleep_for(20ms);
  }
  // What they have been sent stays with them: still the same bound.
  for (int i = 0; i < 10; ++i) {
    peak = std::max(peak, rss_kib(service_->pid()));
    std::this_thread::sleep_for(50ms);
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  EXPECT_TRUE(reader_status_ok()) << service_->log();
  ::close(reader);
  EXPECT_GT(answered, 0);
  EXPECT_TRUE(status_ok(control_)) << service_->log();
  const std::size_t evicted = occurrences(service_->log(), "holds the most unsent output");
  EXPECT_GT(evicted, 0u) << service_->log();
  const long grown = peak - before;
  std::printf("service RSS %ld KiB before, %ld KiB at most (%zu disconnected, %d seen)\n", before,
              peak, evicted, reconnects);
  // 8 MiB held, twice that for the strings' growth, and room for the
  // allocator: well below the 100 MB of the unbounded service.  (A sanitizer
  // keeps freed memory in quarantine: no bound on the size there.)
  if (!kSanitizedBuild) {
    EXPECT_LT(grown, 40L * 1024) << "the service grew by " << grown << " KiB";
  }
}

// ---------------------------------------------------------------------------
// A second service on the sockets of a running one.

TEST_F(SharesTest, ASecondServiceRefusesToStartAndLeavesTheFirstsSocketsAlone) {
  start();
  struct stat data_before {
  }, control_before{};
  ASSERT_EQ(::stat(socket_.c_str(), &data_before), 0);
  ASSERT_EQ(::stat(control_.c_str(), &control_before), 0);
  const std::string first = "(norbeckd, pid " + std::to_string(service_->pid()) + ", uid ";

  // The first service's data socket with every slot taken: it closes a new
  // client without its greeting, which once looked like no service at all.
  std::vector<int> clients;
  for (int i = 0; i < 64; ++i) {
    const int fd = norbeck::connect_service_socket(socket_.c_str());
    ASSERT_GE(fd, 0) << i << "\n" << service_->log();
    clients.push_back(fd);
  }

  struct Case {
    const char* name;
    std::string socket, control;  // of the second service
    std::string shared;           // the path both name
    std::string own;              // the second service's other socket
  } cases[] = {
      {"the same control socket", dir_ / "second.sock", control_, control_, dir_ / "second.sock"},
      {"the same data socket", socket_, dir_ / "second-control.sock", socket_,
       dir_ / "second-control.sock"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string config = dir_ / "second.conf";
    ::mkdir((config + ".d").c_str(), 0755);
    TempDir::write_file(config, "[Device]\nPort=" + link_ + "\n");
    TempDir::write_file(config + ".d/00-test-sandbox.conf",
                        "[Shutdown]\nCommand=/bin/true\n[History]\nPath=" +
                            dir_ / "second-history.jsonl\n[Control]\nPath=" + k.control +
                            "\n[Hooks]\nDirectory=" + dir_ / "second-hooks.d\n");
    const auto second =
        norbeck::testing::run_program({NORBECKD_PATH, "--foreground", "--config", config,
                                       "--socket", k.socket, "--log-target=stderr"});
    EXPECT_EQ(second.exit_code, 1) << second.err;
    EXPECT_NE(second.err.find("another service already listens on " + k.shared + " " + first),
              std::string::npos)
        << second.err;
    // The second one leaves nothing of its own behind either.
    struct stat st {};
    EXPECT_NE(::lstat(k.own.c_str(), &st), 0) << k.own;

    // The first one's sockets are still its own, and it answers on both.
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, data_before.st_ino);
    ASSERT_EQ(::stat(control_.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, control_before.st_ino);
    EXPECT_TRUE(status_ok(control_)) << service_->log();
  }
  ::close(clients.back());
  clients.pop_back();
  EXPECT_TRUE(wait_until(
      [&] {
        const int fd = norbeck::connect_service_socket(socket_.c_str());
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      kWait))
      << service_->log();
  for (int fd : clients) ::close(fd);
}

}  // namespace
