// Windows service benchmark, run under Wine by run-link-bench-under-wine.sh
// (third argument norbeck_windows_service_bench): in one run, interleaved,
// GetMCUVersion through Norbeck.dll directly on COM5 and through a service's
// named pipe on the same COM5; Disconnect through the pipe; the receiver's
// wake-ups while connected to the pipe and idle; and idle windows in which
// the script counts the context switches of this process and of the
// service's.  Prints the figures; it asserts nothing.
//
//   norbeck_windows_service_bench.exe [SAMPLES] [--service PIPE]
//
// The service is the stand-in relay (tests/windows/pipe_relay_win32.cpp),
// started and ended here around each block through the pipe, since COM5 has
// one user at a time; with --service PIPE a service that runs already (the
// real norbeckd.exe) is used instead, and only its figures are taken.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Norbeck.h"
#include "device.h"
#include "pipe_relay_process.h"
#include "port.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBlocks = 8;
constexpr int kIdleSeconds = 3;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void set_port(const std::string* value) {
  ::SetEnvironmentVariableA("NORBECK_PORT", value ? value->c_str() : nullptr);
}

// GetMCUVersion through Norbeck.dll; empty when a call fails.
std::vector<double> library_round_trips(int count) {
  std::vector<double> us;
  if (Connect() != NORBECK_SUCCESS) return us;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    int32_t v = -1;
    if (GetMCUVersion(&v) != NORBECK_SUCCESS) {
      us.clear();
      break;
    }
    us.push_back(micros(Clock::now() - t0));
  }
  Disconnect();
  return us;
}

// The script counts during the middle of the window; one second more lets
// its counting end before this process moves on, also on a loaded machine.
void idle_window(const char* name, const char* process) {
  std::printf("idle-window %s %d %s\n", name, kIdleSeconds, process);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds + 1));
}

// The service through `pipe`: the relay started here, or a running one.
class Service {
 public:
  Service(std::string pipe, bool own) : pipe_(std::move(pipe)), own_(own) {}
  bool start() {
    std::string error;
    if (!own_ || relay_.start(pipe_, "", error)) return true;
    std::printf("%s\n", error.c_str());
    return false;
  }
  void stop() {
    if (own_) relay_.kill();
  }
  const std::string& pipe() const { return pipe_; }
  bool own() const { return own_; }

 private:
  std::string pipe_;
  bool own_;
  norbeck::wintest::RelayProcess relay_;
};

}  // namespace

int main(int argc, char** argv) {
  int samples = 2000;
  std::string running;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--service" && i + 1 < argc) {
      running = argv[++i];
    } else {
      samples = std::max(kBlocks, std::atoi(argv[i]));
    }
  }
  Service service(running.empty() ? norbeck::wintest::test_pipe_name("bench") : running,
                  running.empty());
  const std::string pipe = service.pipe();
  std::printf("Windows service benchmark, %d samples per figure, COM5 and %s (%s)\n\n", samples,
              pipe.c_str(), service.own() ? "the test relay" : "a running service");

  // 1. Round trips, direct and through the pipe in alternating blocks.
  std::vector<double> direct, through;
  for (int block = 0; block < kBlocks; ++block) {
    if (service.own()) {
      set_port(nullptr);
      const auto d = library_round_trips(samples / kBlocks);
      if (d.empty()) {
        std::puts("the direct client failed on COM5");
        return 1;
      }
      direct.insert(direct.end(), d.begin(), d.end());
    }
    if (!service.start()) return 1;
    set_port(&pipe);
    const auto t = library_round_trips(samples / kBlocks);
    service.stop();
    if (t.empty()) {
      std::printf("the client failed through %s\n", pipe.c_str());
      return 1;
    }
    through.insert(through.end(), t.begin(), t.end());
  }
  std::printf("GetMCUVersion through the pipe median %7.1f us  p10 %7.1f  p90 %7.1f  p99 %7.1f\n",
              pct(through, 0.5), pct(through, 0.1), pct(through, 0.9), pct(through, 0.99));
  if (!direct.empty()) {
    std::printf("GetMCUVersion directly on COM5 median %7.1f us  p10 %7.1f  p90 %7.1f  p99 %7.1f\n",
                pct(direct, 0.5), pct(direct, 0.1), pct(direct, 0.9), pct(direct, 0.99));
    std::printf("  ratio pipe / direct (medians) %6.2f x  (goal <= 2)\n\n",
                pct(through, 0.5) / pct(direct, 0.5));
  }

  if (!service.start()) return 1;
  set_port(&pipe);
  // 2. Disconnect through the pipe while connected and idle, after a request.
  std::vector<double> disc;
  for (int i = 0; i < 50; ++i) {
    int32_t v = -1;
    if (Connect() != NORBECK_SUCCESS || GetMCUVersion(&v) != NORBECK_SUCCESS) {
      std::puts("connect through the pipe failed");
      return 1;
    }
    const auto t0 = Clock::now();
    Disconnect();
    disc.push_back(micros(Clock::now() - t0) / 1000.0);
  }
  std::printf("Disconnect through the pipe     median %7.3f ms  max %7.3f ms\n\n", pct(disc, 0.5),
              *std::max_element(disc.begin(), disc.end()));

  // 3. The receiver's own count of its wake-ups while connected to the pipe
  //    and idle (the same sources, linked in statically) ...
  {
    norbeck::Device device(norbeck::platform_port_provider());
    if (device.connect() != 1) {
      std::puts("connect through the pipe failed");
      return 1;
    }
    int32_t v = -1;
    (void)device.get_mcu_version(&v);
    const std::uint64_t w0 = device.connection().receiver_wakeups();
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    const std::uint64_t w1 = device.connection().receiver_wakeups();
    std::printf("receiver wake-ups while idle on the pipe %6.2f per second  (goal 0)\n\n",
                static_cast<double>(w1 - w0) / kIdleSeconds);
    device.disconnect();
  }
  // ... and, counted from outside, the service with no client and with one,
  // and this process connected through the pipe.
  const char* service_process = service.own() ? "norbeck_test_pipe_relay" : "norbeckd";
  idle_window("service-alone", service_process);
  if (Connect() != NORBECK_SUCCESS) {
    std::puts("connect through the pipe failed");
    return 1;
  }
  idle_window("service-client", service_process);
  idle_window("dll-on-pipe", "norbeck_windows_service_bench");
  Disconnect();
  service.stop();
  std::puts("done");
  return 0;
}
