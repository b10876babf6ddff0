// The conformance suite on Linux.  Without arguments the simulator runs in
// this process; with --text-channel the suite starts norbeck-mcu-sim and
// drives it through its standard input and output, as the Windows run does
// through a serial port; with --service the simulator runs in this process
// and the library reaches it through norbeckd, found the way Connect() finds
// the service by default (NORBECK_SOCKET, NORBECK_PORT unset).  The
// simulator (and the service) start with the first test that needs them and
// stop at exit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "in_process_sim_control.h"
#include "process_stats.h"
#include "text_sim_control.h"
#ifdef NORBECKD_PATH
#  include "service_process.h"
#endif

#ifndef NORBECK_MCU_SIM_PATH
#  error "NORBECK_MCU_SIM_PATH must name the norbeck-mcu-sim program"
#endif

extern char** environ;

namespace norbeck::conformance {
namespace {

// norbeck-mcu-sim with pipes on its standard input and output.
class ProgramChannel : public LineChannel {
 public:
  ProgramChannel() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(NORBECK_MCU_SIM_PATH), nullptr};
    const int rc = ::posix_spawn(&pid_, NORBECK_MCU_SIM_PATH, &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
      ::close(in_);
      ::close(out_);
      throw std::runtime_error(std::string("cannot start " NORBECK_MCU_SIM_PATH ": ") +
                               std::strerror(rc));
    }
  }

  ~ProgramChannel() override {
    ::close(in_);  // "quit" may have ended it already; otherwise end it
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    ::close(out_);
  }

  bool write_line(const std::string& line) override {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Waits at most 10 s for a whole line.
  bool read_line(std::string& line) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  bool wait_for_end() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // its standard output has closed
    }
    buffer_.clear();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return true;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

bool g_text_channel = false;
bool g_service = false;
std::unique_ptr<SimControl> g_sim;
std::string g_port;
#ifdef NORBECKD_PATH
std::unique_ptr<testing::TempDir> g_service_dir;
std::unique_ptr<testing::ServiceProcess> g_norbeckd;

// norbeckd on the simulator's line, in a directory of its own; the library
// finds it through NORBECK_SOCKET.
void start_service(const std::string& line) {
  g_service_dir = std::make_unique<testing::TempDir>();
  const std::string config = *g_service_dir / "norbeckd.conf";
  const std::string socket = *g_service_dir / "norbeckd.sock";
  // The suite counts the bytes the library sends: the service's own setting
  // of the MCU clock would be among them.
  testing::TempDir::write_file(config, "[Device]\nPort=" + line + "\n[Clock]\nSyncMCU=no\n");
  g_norbeckd = std::make_unique<testing::ServiceProcess>(NORBECKD_PATH, g_service_dir->path(),
                                                         config, socket);
  if (!g_norbeckd->wait_ready() || !g_norbeckd->wait_status("link up")) {
    throw std::runtime_error("norbeckd did not get ready: " + g_norbeckd->log());
  }
  ::setenv("NORBECK_SOCKET", socket.c_str(), 1);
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
