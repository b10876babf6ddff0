// The conformance suite on Linux.  Without arguments the simulator runs in
// this process; with --text-channel the suite starts norbeck-mcu-sim and
// drives it through its standard input and output, as the Windows run does
// through a serial port; with --service the simulator runs in this process
// and the library reaches it through norbeckd, found the way Connect() finds
// the service by default (NORBECK_SOCKET, NORBECK_PORT unset).  The
// simulator (and the service) start with the first test that needs them and
// stop at exit.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "in_process_sim_control.h"
#include "process_stats.h"
#include "text_sim_control.h"
#include "service_process.h"

#ifndef NORBECK_MCU_SIM_PATH
#  error "NORBECK_MCU_SIM_PATH must name the norbeck-mcu-sim program"
#endif

namespace norbeck::conformance {
namespace {

// norbeck-mcu-sim with pipes on its standard input and output.
class ProgramChannel : public LineChannel {
 public:
  ProgramChannel() : child_({NORBECK_MCU_SIM_PATH}, true) {}

  bool write_line(const std::string& line) override { return child_.write_line(line); }

  // Waits at most 10 s for a whole line.
  bool read_line(std::string& line) override {
    return child_.read_line(line, std::chrono::seconds(10));
  }

  // Waits at most 10 s for its standard output to close, then reaps it.
  bool wait_for_end() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string discarded;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!child_.read_line(discarded, left)) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    child_.wait();
    return true;
  }

 private:
  testing::ChildProgram child_;
};

bool g_text_channel = false;
bool g_service = false;
std::unique_ptr<SimControl> g_sim;
std::string g_port;
#ifdef NORBECKD_PATH
std::unique_ptr<testing::TempDir> g_service_dir;
std::unique_ptr<testing::ServiceProcess> g_norbeckd;
std::string g_service_socket;

// norbeckd on the simulator's line, in a directory of its own; the library
// finds it through NORBECK_SOCKET.
void start_service(const std::string& line) {
  g_service_dir = std::make_unique<testing::TempDir>();
  const std::string config = *g_service_dir / "norbeckd.conf";
  const std::string socket = *g_service_dir / "norbeckd.sock";
  // The suite checks the bytes on the line and puts faults on it: the
  // service's own requests (its polling, its reads at connect, its setting
  // of the MCU clock) would be among them, so it only shares the line.
  testing::TempDir::write_file(
      config, "[Device]\nPort=" + line + "\nPollInterval=0\n[Clock]\nSyncMCU=no\n");
  g_norbeckd = std::make_unique<testing::ServiceProcess>(NORBECKD_PATH, g_service_dir->path(),
                                                         config, socket);
  if (!g_norbeckd->wait_ready() || !g_norbeckd->wait_status("link up")) {
    throw std::runtime_error("norbeckd did not get ready: " + g_norbeckd->log());
  }
  ::setenv("NORBECK_SOCKET", socket.c_str(), 1);
  g_service_socket = socket;
}

// A request for the supply voltage on a connection of its own, sent again
// every 2 s while no reply comes (the service drops a request that waited
// longer than 1000 ms, which a loaded machine brings about now and then);
// false after 20 s without one.
bool service_round_trip(int fd) {
  constexpr std::uint8_t kSupplyVoltage = 0x0B;
  std::uint8_t wire[norbeck::kSendBufferSize];
  const std::size_t n =
      norbeck::encode_frame(norbeck::kClassQuery, kSupplyVoltage, nullptr, 0, wire);
  std::vector<std::uint8_t> frame;  // the bytes after a start byte
  bool in_frame = false;
  // Whether the end byte closes the reply.
  const auto is_reply = [&] {
    std::vector<std::uint8_t> payload(frame.size());
    norbeck::DecodedFrame f;
    return norbeck::decode_frame(frame.data(), frame.size(), payload.data(), f) ==
               norbeck::kFrameOk &&
           f.cls == norbeck::kClassQuery && f.cmd == kSupplyVoltage;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (::send(fd, wire, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
    const auto resend = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            resend - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      std::uint8_t buf[256];
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return false;
      for (ssize_t i = 0; i < got; ++i) {
        if (buf[i] == norbeck::kFrameStart) {
          frame.clear();
          in_frame = true;
        } else if (buf[i] == norbeck::kFrameEnd) {
          if (in_frame && is_reply()) return true;
          in_frame = false;
        } else if (in_frame) {
          frame.push_back(buf[i]);
        }
      }
    }
  }
  return false;
}
#endif

}  // namespace

SimControl& sim() {
  if (g_sim) return *g_sim;
  if (g_text_channel) {
    auto channel = std::make_unique<ProgramChannel>();
    if (!channel->read_line(g_port) || g_port.empty()) {
      throw std::runtime_error("norbeck-mcu-sim did not announce its pseudo-terminal");
    }
    g_sim = std::make_unique<TextSimControl>(std::move(channel));
  } else {
    auto in_process = std::make_unique<InProcessSimControl>();
    g_port = in_process->slave_path();
#ifdef NORBECKD_PATH
    if (g_service) start_service(g_port);
#endif
    g_sim = std::move(in_process);
  }
  return *g_sim;
}

void set_port_variable(const char* value) {
  if (value) {
    ::setenv("NORBECK_PORT", value, 1);
  } else {
    ::unsetenv("NORBECK_PORT");
  }
}

const char* simulator_port() {
  (void)sim();  // starts the simulator, which names its port
  // Through the service: NORBECK_PORT unset, so that Connect() finds it.
  return g_service ? nullptr : g_port.c_str();
}

const char* missing_port() { return "/nonexistent/norbeck-port"; }

void wait_line_read() {
#ifdef NORBECKD_PATH
  if (!g_service) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, g_service_socket.c_str(), sizeof a.sun_path - 1);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  service_round_trip(fd);
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("no reply through norbeckd: " + g_norbeckd->log());
#endif
}

int thread_count() { return testing::thread_count(); }
int raised_priority_threads() { return -1; }

}  // namespace norbeck::conformance

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--text-channel") == 0) {
      norbeck::conformance::g_text_channel = true;
#ifdef NORBECKD_PATH
    } else if (std::strcmp(argv[i], "--service") == 0) {
      norbeck::conformance::g_service = true;
#endif
    } else {
      std::fprintf(
          stderr,
          "conformance: unknown argument '%s' (--text-channel, --service or gtest options)\n",
          argv[i]);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);  // a simulator that has gone fails the write instead
  const int rc = RUN_ALL_TESTS();
  try {
    if (auto& s = norbeck::conformance::g_sim; s && s->alive()) s->hang_up();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
#ifdef NORBECKD_PATH
  if (norbeck::conformance::g_norbeckd && norbeck::conformance::g_norbeckd->stop() != 0) {
    std::fprintf(stderr, "norbeckd did not stop cleanly:\n%s\n",
                 norbeck::conformance::g_norbeckd->log().c_str());
  }
  norbeck::conformance::g_norbeckd.reset();
  norbeck::conformance::g_service_dir.reset();
#endif
  norbeck::conformance::g_sim.reset();
  return rc;
}
