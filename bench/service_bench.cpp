// Service benchmark: the round trip of GetMCUVersion directly on the
// simulator's pseudo-terminal and through norbeckd on the same line, in one
// run; and the wake-ups of the idle service (no client, nothing due).
// Prints the figures; it asserts nothing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "mcu_sim/simulator.h"
#include "port.h"
#include "serial_line_posix.h"
#include "service_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Opens exactly the path given: the device, or the service's socket.
class FixedProvider : public norbeck::PortProvider {
 public:
  explicit FixedProvider(std::string path) : path_(std::move(path)) {}
  std::unique_ptr<norbeck::Port> open() override {
    return norbeck::open_chosen_port(path_.c_str(), nullptr, path_.c_str());
  }

 private:
  std::string path_;
};

struct Figures {
  double median_us, p99_us, mean_us;
  int failures;
};

Figures round_trips(const std::string& path, int n) {
  FixedProvider provider(path);
  norbeck::Device device(provider);
  if (device.connect() != 1) {
    std::fprintf(stderr, "cannot connect to %s\n", path.c_str());
    std::exit(1);
  }
  std::int32_t v = 0;
  for (int i = 0; i < 200; ++i) (void)device.get_mcu_version(&v);  // warm up
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  int failures = 0;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    failures += device.get_mcu_version(&v) != 1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  device.disconnect();
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double x : us) sum += x;
  return {us[us.size() / 2], us[us.size() * 99 / 100], sum / static_cast<double>(us.size()),
          failures};
}

// Context switches of a process: each wake-up from poll() is one.
long switches(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long total = 0;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

}  // namespace

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main(int argc, char** argv) {
  // Rounds of direct and service calls alternate, so that a busy moment of
  // the machine does not fall on one side only.
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  norbeck::sim::Simulator sim;
  norbeck::testing::TempDir dir;
  const std::string config = dir / "norbeckd.conf";
  const std::string socket = dir / "norbeckd.sock";
  norbeck::testing::TempDir::write_file(config, "[Device]\nPort=" + sim.slave_path() + "\n");
  norbeck::testing::ServiceProcess service(NORBECKD_PATH, dir.path(), config, socket);

  std::printf(
      "GetMCUVersion round trip on the same pseudo-terminal, %d rounds of %d calls each way:\n",
      rounds, n);
  std::vector<double> direct_medians, service_medians, ratios;
  for (int r = 0; r < rounds; ++r) {
    service.stop();
    const Figures direct = round_trips(sim.slave_path(), n);
    service.start();
    if (!service.wait_ready() || !service.wait_status("link up")) {
      std::fprintf(stderr, "norbeckd did not get ready:\n%s\n", service.log().c_str());
      return 1;
    }
    const Figures through = round_trips(socket, n);
    std::printf(
        "  round %d: direct median %6.1f us p99 %7.1f us | norbeckd median %6.1f us p99 %7.1f us | "
        "ratio %.2f x | failures %d/%d\n",
        r + 1, direct.median_us, direct.p99_us, through.median_us, through.p99_us,
        through.median_us / direct.median_us, direct.failures, through.failures);
    direct_medians.push_back(direct.median_us);
    service_medians.push_back(through.median_us);
    ratios.push_back(through.median_us / direct.median_us);
  }
  std::printf("  median of rounds: direct %.1f us, norbeckd %.1f us, ratio %.2f x (goal <= 2 x)\n",
              median(direct_medians), median(service_medians), median(ratios));

  // Idle: no client, the line open, no watchdog: poll() without a time-out.
  const pid_t pid = service.pid();
  const long before = switches(pid);
  std::this_thread::sleep_for(5s);
  const long after = switches(pid);
  std::printf("idle norbeckd (no client, line open, no watchdog): %ld wake-ups in 5 s\n",
              after - before);
  return 0;
}
