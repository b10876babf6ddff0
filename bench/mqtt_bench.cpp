// MQTT bridge benchmark: the time from an event frame written on the line
// (by an in-process simulator) to an MQTT subscriber receiving the event
// from Debian's mosquitto on a loopback port, through norbeck-mqtt reading
// the line itself and through norbeckd; each quiet and with every core
// busy.  Prints the median and the 99th percentile; asserts nothing.
// Then how often the idle bridge wakes up: its threads' voluntary context
// switches over a quiet stretch (PollSec=5: the MCU or norbeckd is read
// every 5 s; nothing else is due but the MQTT keepalive).
//
//   norbeck_mqtt_bench [events per run, default 300] [idle seconds, default 20]
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "busy_cores.h"
#include "mcu_sim/simulator.h"
#include "mqtt_support.h"
#include "service_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using norbeck::testing::BusyCores;
using norbeck::testing::TempDir;

// Subscribes to the event topic and notes when each alarm code arrives.
class Receiver {
 public:
  // The constructor returns only once the subscription is acknowledged or 20 s have passed.
  Receiver(int port, const std::string& topic) : topic_(topic) {
    // The Receiver itself is the userdata, so each capture-less callback reaches its fields
    // through the void* argument.
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
      // The subscription is made in the connect callback at QoS 1, and only when the connect
      // succeeded (rc 0).
      if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Receiver*>(self)->topic_.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* r = static_cast<Receiver*>(self);
      const std::lock_guard<std::mutex> lock(r->mutex_);
      // subscribed_ is set under the mutex the constructor waits on, so the notification cannot be
      // missed.
      r->subscribed_ = true;
      r->cv_.notify_all();
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      // The arrival time is taken before parsing, so parsing the JSON is not in the figure.
      const auto now = Clock::now();
      auto* r = static_cast<Receiver*>(self);
      // With exceptions off, bad JSON yields a discarded value that fails is_object. Such messages
      // and any non-alarm event are ignored.
      const nlohmann::json e =
          nlohmann::json::parse(std::string(static_cast<const char*>(m->payload),
                                            static_cast<std::size_t>(m->payloadlen)),
                                nullptr, false);
      if (!e.is_object() || e["kind"] != "alarm") return;
      const std::lock_guard<std::mutex> lock(r->mutex_);
      // Only the latest code is kept and the waiter matches on it, so each awaited code has to
      // differ from the one before.
      r->last_code_ = e["code"].get<int>();
      r->received_at_ = now;
      r->cv_.notify_all();
    });
    // The network loop runs on mosquitto's own thread from here on. Failing to connect ends the
    // whole benchmark.
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      std::fprintf(stderr, "the bench's subscriber cannot connect\n");
      std::exit(1);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // A subscription still unacknowledged after 20 s is not treated as an error. Later waits would
    // then time out.
    cv_.wait_for(lock, 20s, [this] { return subscribed_; });
  }
  ~Receiver() {
    mosquitto_disconnect(mosq_);
    // Disconnecting first lets the loop thread end; with force false, loop_stop waits for it.
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // When the alarm with `code` arrived; nullopt after `limit`.
  std::optional<Clock::time_point> wait(int code, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait ends once the last alarm code equals `code`. It returns the arrival time stored
    // with that message.
    if (!cv_.wait_for(lock, limit, [&] { return last_code_ == code; })) return std::nullopt;
    return received_at_;
  }

 private:
  std::string topic_;
  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool subscribed_ = false;
  int last_code_ = -1;
  Clock::time_point received_at_{};
};

// Median and 99th percentile in milliseconds. lost counts events not received within 5 s.
struct Figures {
  double median_ms = 0, p99_ms = 0;
  int lost = 0;
};

Figures measure(norbeck::sim::Simulator& sim, Receiver& receiver, int n) {
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < n; ++i) {
    // Codes cycle through 10..209, so two events in a row never share a code, and none equals 250,
    // the readiness probe's code.
    const int code = 10 + i % 200;
    const auto sent = Clock::now();
    sim.send_event(0x03, static_cast<std::uint8_t>(code));
    // A lost event is counted and left out of the timings.
    const auto got = receiver.wait(code, 5s);
    if (!got) {
      ++f.lost;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*got - sent).count());
    // A 10 ms gap means each event crosses the path on its own.
    std::this_thread::sleep_for(10ms);
  }
  // If every event was lost, median and p99 stay 0.
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.median_ms = ms[ms.size() / 2];
  // Index size*99/100, capped at the last: 300 samples give index 297 and 50 give 49.
  f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

// The voluntary context switches of all threads of `pid` so far.
long long voluntary_switches(pid_t pid) {
  // Counts from every thread listed under the process's task directory are summed. -1 means the
  // directory could not be opened.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  long long sum = 0;
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    // The "." and ".." entries are skipped.
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // atoll reads the number after the colon and skips the whitespace before it.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        sum += std::atoll(line.c_str() + line.find(':') + 1);
    }
  }
  ::closedir(dir);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  // The two arguments are the events per run and the idle stretch in seconds.
  const int n = argc > 1 ? std::atoi(argv[1]) : 300;
  const int idle_s = argc > 2 ? std::atoi(argv[2]) : 20;
  mosquitto_lib_init();
  norbeck::sim::Simulator sim;
  TempDir dir;
  // The broker runs on a loopback port. The bridge's configuration and the receiver both use that
  // port.
  norbeck::testing::Broker broker(dir, NORBECK_MOSQUITTO_PATH, "");
  const std::string base = "norbeck/bench";
  std::printf(
      "event frame on the line -> MQTT subscriber (QoS 1, loopback mosquitto), %d events "
      "per run, one at a time:\n",
      n);
  // On the first pass the bridge reads the simulator's line itself. On the second, norbeckd holds
  // the line and the bridge talks to norbeckd.
  for (const bool through_service : {false, true}) {
    std::unique_ptr<norbeck::testing::ServiceProcess> service;
    std::string device = "[Device]\nPort=" + sim.slave_path() + "\n";
    if (through_service) {
      const std::string conf = dir / "norbeckd.conf";
      TempDir::write_file(conf, "[Device]\nPort=" + sim.slave_path() + "\n");
      service = std::make_unique<norbeck::testing::ServiceProcess>(NORBECKD_PATH, dir.path(), conf,
                                                                   dir / "norbeckd.sock");
      // The bridge starts only after the service reports the link up.
      if (!service->wait_ready() || !service->wait_status("link up")) {
        std::fprintf(stderr, "norbeckd did not get ready:\n%s\n", service->log().c_str());
        return 1;
      }
      device = "[Device]\nPort=" + dir / "norbeckd.sock" +
               "\nControlSocket=" + dir / "control.sock" + "\n";
    }
    const std::string conf = dir / "bridge.conf";
    TempDir::write_file(conf,
                        device + "[Broker]\nHost=127.0.0.1\nPort=" + std::to_string(broker.port()) +
                            "\n[Topics]\nNodeId=bench\nDiscovery=no\n[Publish]\nPollSec=5\n");
    // The subscriber is connected and subscribed before the bridge starts, so the readiness events
    // can reach it.
    Receiver receiver(broker.port(), base + "/event");
    // The bridge's output goes to bridge.log, which is printed if no event comes through.
    norbeck::testing::ChildProgram bridge(
        {NORBECK_MQTT_PATH, "--config", conf, "--log-target=stderr"}, false, dir / "bridge.log");
    // Ready once a first event goes through.
    bool ready = false;
    // Up to 100 tries of 200 ms, about 20 s in all, each sending alarm code 250 until one arrives.
    for (int i = 0; i < 100 && !ready; ++i) {
      sim.send_event(0x03, 250);
      ready = receiver.wait(250, 200ms).has_value();
    }
    if (!ready) {
      std::fprintf(stderr, "the bridge passes no event:\n%s\n",
                   norbeck::testing::read_file(dir / "bridge.log").c_str());
      return 1;
    }
    const char* mode = through_service ? "through norbeckd" : "direct        ";
    const Figures quiet = measure(sim, receiver, n);
    Figures busy;
    {
      BusyCores cores;
      // BusyCores lives only in this block, so only the second run has every core loaded.
      busy = measure(sim, receiver, n);
    }
    std::printf(
        "  %s quiet: median %6.2f ms p99 %6.2f ms lost %d | all cores busy: median %6.2f "
        "ms p99 %6.2f ms lost %d\n",
        mode, quiet.median_ms, quiet.p99_ms, quiet.lost, busy.median_ms, busy.p99_ms, busy.lost);
    // The counts are read after both runs, so the stretch between them carries no event traffic.
    // The difference is the bridge's switches over idle_s seconds.
    const long long before = voluntary_switches(bridge.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    const long long after = voluntary_switches(bridge.pid());
    std::printf("  %s idle: %lld wake-ups in %d s (%.2f/s, all threads)\n", mode, after - before,
                idle_s, static_cast<double>(after - before) / idle_s);
  }
  // Cleanup pairs with mosquitto_lib_init at the start. Each Receiver has been destroyed by then,
  // at the end of its pass.
  mosquitto_lib_cleanup();
  return 0;
}
