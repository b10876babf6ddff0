// Link benchmark: the library's request/reply path against a bare poll()
// client, receiver wake-ups while idle, Disconnect time, event latency and
// heap allocations per transaction.  All against a minimal responder on a
// pseudo-terminal.  Prints the figures; it asserts nothing.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "busy_cores.h"
#include "device.h"
#include "frame_codec.h"
#include "port.h"

// ---- Heap allocation counter ----
static std::atomic<long> g_allocations{0};
// Every heap allocation in the process, the library's included, raises g_allocations. A zero-size
// request still asks malloc for one byte, so a distinct pointer comes back, and a failed malloc
// throws bad_alloc.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes hand blocks back to free, because the replaced new takes them from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
using norbeck::testing::BusyCores;
using namespace std::chrono_literals;

// The bare client and the responder write these bytes as they stand. The bare client waits for
// exactly sizeof kReply bytes.
const std::uint8_t kRequest[] = {0xF1, 0x00, 0x02, 0x01, 0xAC, 0xF2};
const std::uint8_t kReply[] = {0xF1, 0x00, 0x02, 0x01, 0x05, 0x32, 0xF2};
const std::uint8_t kEvent[] = {0xF1, 0x00, 0x04, 0x02, 0x01, 0xEE, 0xF2};

// cfmakeraw turns off line editing and byte translation, so binary frames pass unchanged.
void make_raw(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

// Answers at once: the GetMCUVersion query with version 5, any control by
// echoing it (a control request with data 01 reads like its accepting reply).
class Responder {
 public:
  Responder() {
    // Any failure to set up the pseudo-terminal aborts, since nothing can be measured without it.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) std::abort();
    path_ = ptsname(master_);
    // The responder keeps the slave side open itself, in raw mode, for its whole life, whatever
    // the clients that open and close this path do.
    keep_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    make_raw(keep_);
    // The pipe is the stop signal: the destructor writes one byte to it to wake serve() from its
    // poll, which has no time-out.
    if (pipe(stop_) != 0) std::abort();
    // The thread starts last, once every descriptor it polls is open.
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    (void)!write(stop_[1], "x", 1);
    // Joining before any close means serve() never polls or reads a closed descriptor.
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    close(keep_);
    close(master_);
  }
  const std::string& path() const { return path_; }
  // The frame is written on the master side, so it reaches the device's end unasked.
  void send_event() { (void)!write(master_, kEvent, sizeof kEvent); }
  // A shutdown frame and an alarm frame (codes `code`) in one write.
  void send_pair(std::uint8_t code) {
    // On the stack: the heap counter above must not see these.
    std::uint8_t shutdown[norbeck::kSendBufferSize];
    std::uint8_t alarm[norbeck::kSendBufferSize];
    std::uint8_t both[2 * norbeck::kSendBufferSize];
    // Both frames carry `code` as their data byte. The lengths a and b are returned by the
    // encoder.
    const std::size_t a = norbeck::encode_frame(0x04, 0x02, &code, 1, shutdown);
    const std::size_t b = norbeck::encode_frame(0x04, 0x03, &code, 1, alarm);
    // The alarm frame is copied right after the shutdown frame, so one write delivers both and the
    // reader sees them in a single burst.
    std::copy(shutdown, shutdown + a, both);
    std::copy(alarm, alarm + b, both + a);
    (void)!write(master_, both, a + b);
  }

 private:
  void serve() {
    std::uint8_t buf[256];
    for (;;) {
      // Both the line and the stop pipe are waited on with no time-out. A poll error just retries.
      pollfd p[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      // Any event on the stop pipe ends the thread, even when line data is waiting too.
      if (p[1].revents) return;
      // One read may hold part of a frame or several frames. frame_ carries the bytes since the
      // last 0xF1 from one read to the next.
      const ssize_t n = read(master_, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        // 0xF1 restarts collection and 0xF2 triggers the answer, so each frame gets one answer as
        // soon as its last byte is seen.
        if (buf[i] == 0xF1) frame_.clear();
        frame_.push_back(buf[i]);
        if (buf[i] != 0xF2) continue;
        // A frame whose third byte is 0x03 goes back unchanged. Every other complete frame gets
        // the fixed kReply.
        if (frame_.size() > 2 && frame_[2] == 0x03)
          (void)!write(master_, frame_.data(), frame_.size());
        else
          (void)!write(master_, kReply, sizeof kReply);
      }
    }
  }
  // -1 marks a descriptor not yet opened.
  int master_ = -1, keep_ = -1, stop_[2] = {-1, -1};
  std::string path_;
  // Only the serve thread touches this.
  std::vector<std::uint8_t> frame_;
  std::thread thread_;
};

// Taking the vector by value leaves the caller's order as it was. For an even count this picks the
// upper middle, e.g. index 2 of 4 samples. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Nearest rank, rounded down over indices 0..size-1. For example, p 0.9 over 1000 samples gives
// 0.9 * 999 = 899.1, so index 899 after sorting.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// A bare client: write the request, poll() and read() until the reply is in.
std::vector<double> bare_round_trips(const std::string& path, int count) {
  // With O_NONBLOCK, read() returns at once when poll() timed out with nothing, and the loop just
  // polls again.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  make_raw(fd);
  // Bytes left on the line from the library's last block are discarded, so they are not counted as
  // this reply.
  tcflush(fd, TCIOFLUSH);
  std::vector<double> us;
  std::uint8_t buf[64];
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    (void)!write(fd, kRequest, sizeof kRequest);
    std::size_t got = 0;
    // Bytes are counted, not frames: a round trip ends once sizeof kReply bytes have arrived,
    // however many reads that took.
    while (got < sizeof kReply) {
      pollfd p = {fd, POLLIN, 0};
      poll(&p, 1, 1000);
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(fd);
  return us;
}

// Steady-clock count at the callback's entry. 0 means not yet entered, which the latency loop's
// wait relies on.
std::atomic<long long> g_event_entered_ns{0};
// The store is all the callback does, so the figure ends at its entry and not after any work.
void on_event(std::uint32_t) { g_event_entered_ns.store(Clock::now().time_since_epoch().count()); }
std::mutex g_pair_mutex;
std::string g_pair_order;
// Each pair callback appends one letter under the mutex, so g_pair_order records the order of
// entry across threads.
void on_pair_shutdown(std::uint32_t) {
  std::lock_guard<std::mutex> lock(g_pair_mutex);
  g_pair_order.push_back('S');
}
void on_pair_alarm(std::uint32_t) {
  std::lock_guard<std::mutex> lock(g_pair_mutex);
  g_pair_order.push_back('A');
}

// Microseconds from writing an event frame to its callback's entry, `n` times.
std::vector<double> event_latencies(norbeck::Device& device, Responder& responder, int n) {
  // The event callback is installed for this measurement only and removed before returning, so
  // later sections get no stray calls.
  device.register_callbacks(on_event, nullptr);
  std::vector<double> ev;
  for (int i = 0; i < n; ++i) {
    // Resetting before the write keeps the previous event's time from ending this wait early.
    g_event_entered_ns.store(0);
    const auto t0 = Clock::now();
    responder.send_event();
    while (g_event_entered_ns.load() == 0) std::this_thread::yield();
    // The tick difference is divided by 1000 to give microseconds.
    ev.push_back(static_cast<double>(g_event_entered_ns.load() - t0.time_since_epoch().count()) /
                 1000.0);
    // The event queue may drain before the next write, so each sample measures one event on its
    // own.
    device.events().wait_idle(1s);
  }
  device.register_callbacks(nullptr, nullptr);
  return ev;
}

// reordered counts pairs not entered shutdown first. callbacks counts the entries seen in all.
struct PairResult {
  int reordered;
  std::size_t callbacks;
};

// `pairs` writes of a shutdown and an alarm frame: the callbacks must be
// entered shutdown first, every time, and none may be missing.
PairResult pair_burst(norbeck::Device& device, Responder& responder, int pairs) {
  {
    std::lock_guard<std::mutex> lock(g_pair_mutex);
    // The list is cleared under the lock before the callbacks are installed, so only this burst's
    // entries count.
    g_pair_order.clear();
  }
  device.register_callbacks(on_pair_shutdown, on_pair_alarm);
  // All pairs are written back to back without waiting for any callback.
  for (int i = 0; i < pairs; ++i) responder.send_pair(static_cast<std::uint8_t>(i));
  // Every callback of the burst, or 10 s.
  const auto give_up = Clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g_pair_mutex);
      // The wait is done once 2 * pairs letters are in; with 200 pairs that is 400.
      if (g_pair_order.size() >= static_cast<std::size_t>(2 * pairs)) break;
    }
    if (Clock::now() > give_up) break;
    std::this_thread::sleep_for(1ms);
  }
  // Queued callbacks get up to 5 s to finish before the callbacks are removed and the letters are
  // read.
  device.events().wait_idle(5s);
  device.register_callbacks(nullptr, nullptr);
  PairResult r{0, 0};
  std::lock_guard<std::mutex> lock(g_pair_mutex);
  // Letters are checked two at a time, 0-1, 2-3 and so on, each pair 'S' then 'A'. An odd last
  // letter is left unpaired: "SASAS" gives 0 reordered and 5 callbacks.
  for (std::size_t i = 0; i + 1 < g_pair_order.size(); i += 2)
    if (g_pair_order[i] != 'S' || g_pair_order[i + 1] != 'A') ++r.reordered;
  r.callbacks = g_pair_order.size();
  return r;
}

// This text is printed on --help or -h, and after a bad argument.
const char* const kUsage =
    "Usage: norbeck_link_bench [SAMPLES]\n"
    "\n"
    "Measures the library's request/reply path against a bare poll() client, the\n"
    "receiver's wake-ups while idle, heap allocations per transaction, event\n"
    "latency (quiet, then with every core busy) and Disconnect time, against a\n"
    "responder on a pseudo-terminal.\n"
    "\n"
    "  SAMPLES   samples per figure, 4..1000000 (default 2000); the round trips\n"
    "            are taken in 4 blocks of SAMPLES/4\n"
    "  --help    print this text and exit\n";

// At least 4, so each of the four round-trip blocks gets one sample or more.
constexpr long kMinSamples = 4;
constexpr long kMaxSamples = 1000000;

// The sample count of the command line; 0 after printing why it is not one.
int parse_samples(int argc, char** argv) {
  // With no argument, 2000 samples are taken.
  if (argc == 1) return 2000;
  const std::string arg = argv[1];
  if (argc > 2) {
    std::fprintf(stderr, "norbeck_link_bench: one argument at most\n\n%s", kUsage);
    return 0;
  }
  char* end = nullptr;
  // errno is cleared first, because strtol reports an out-of-range value only through errno.
  errno = 0;
  const long n = std::strtol(arg.c_str(), &end, 10);
  // An empty string, trailing characters such as '12x', overflow and values outside 4..1000000 are
  // all rejected. Leading spaces or a sign, which strtol accepts, pass when the value is in range.
  if (arg.empty() || *end != '\0' || errno != 0 || n < kMinSamples || n > kMaxSamples) {
    std::fprintf(stderr,
                 "norbeck_link_bench: SAMPLES must be a number from %ld to %ld, not '%s'\n\n%s",
                 kMinSamples, kMaxSamples, arg.c_str(), kUsage);
    return 0;
  }
  // The range check guarantees the value fits an int.
  return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  // --help or -h in the first place wins over any further arguments.
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const int count = parse_samples(argc, argv);
  // Exit status 2 means a bad command line; 1 means a measurement could not be made.
  if (count == 0) return 2;
  // Line buffering shows each figure as soon as it is printed, even when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Responder responder;
  // NORBECK_PORT holds the pseudo-terminal's path before the Device and its provider are created.
  setenv("NORBECK_PORT", responder.path().c_str(), 1);
  norbeck::Device device(norbeck::platform_port_provider());

  std::printf("Link benchmark, %d samples per figure, pseudo-terminal %s\n\n", count,
              responder.path().c_str());

  // 1. Round trips, side by side (alternating blocks so drift hits both).
  std::vector<double> bare, lib;
  // The four blocks take count/4 samples each, so a remainder is dropped: 2001 gives 4 x 500.
  for (int block = 0; block < 4; ++block) {
    auto b = bare_round_trips(responder.path(), count / 4);
    bare.insert(bare.end(), b.begin(), b.end());
    // The library connects per block and disconnects after it, so it is not reading the line
    // during the bare client's block.
    if (device.connect() != 1) {
      std::puts("connect failed");
      return 1;
    }
    std::int32_t v = 0;
    for (int i = 0; i < count / 4; ++i) {
      const auto t0 = Clock::now();
      // A failed call or a version other than the responder's 5 ends the run, so every timed
      // sample is a correct reply.
      if (device.get_mcu_version(&v) != 1 || v != 5) {
        std::puts("request failed");
        return 1;
      }
      lib.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    device.disconnect();
  }
  const double bare_med = median(bare), lib_med = median(lib);
  std::printf("GetMCUVersion round trip     median %7.1f us  p90 %7.1f us\n", lib_med,
              pct(lib, 0.9));
  std::printf("bare poll()/read() client    median %7.1f us  p90 %7.1f us\n", bare_med,
              pct(bare, 0.9));
  // This is a ratio of medians, so a few slow outliers on one side do not skew it.
  std::printf("  ratio library / bare       %7.2f x   (target <= 1.5)\n\n", lib_med / bare_med);

  // 2. Heap allocations per transaction in steady state.
  std::int32_t v = 0;
  // A new connection is needed, since the last block disconnected.
  if (device.connect() != 1 || device.get_mcu_version(&v) != 1) {
    std::puts("request failed");
    return 1;
  }
  // 100 untimed calls come first, so a first use that allocates does not count as steady-state
  // cost.
  for (int i = 0; i < 100; ++i) device.get_mcu_version(&v);
  const long a0 = g_allocations.load();
  for (int i = 0; i < count; ++i) device.get_mcu_version(&v);
  // count set_wifi_control calls follow the queries, so the printed total is 2 * count
  // transactions.
  for (int i = 0; i < count; ++i) device.set_wifi_control(1);
  const long allocs = g_allocations.load() - a0;
  std::printf("heap allocations             %ld in %d transactions (target 0)\n\n", allocs,
              2 * count);

  // 3. Receiver wake-ups while connected and idle.
  const std::uint64_t w0 = device.connection().receiver_wakeups();
  std::this_thread::sleep_for(3s);
  const double per_s = static_cast<double>(device.connection().receiver_wakeups() - w0) / 3.0;
  std::printf("receiver wake-ups while idle %7.2f per second (target <= 1)\n\n", per_s);

  // 4. Event frame written -> callback entered, and a burst of
  // shutdown+alarm pairs in one write each (entered in order, none lost),
  // first quiet, then with every core busy.
  for (const bool loaded : {false, true}) {
    // BusyCores exists only in the loaded pass; the unique_ptr destroys it at the end of that
    // iteration.
    std::unique_ptr<BusyCores> busy;
    if (loaded) busy = std::make_unique<BusyCores>();
    const std::string label =
        loaded ? "busy (" + std::to_string(busy->count()) + " spinning threads)" : "quiet";
    // At most 1000 event samples are taken, whatever SAMPLES is.
    const std::vector<double> ev = event_latencies(device, responder, std::min(count, 1000));
    std::printf("event written -> callback, %s\n", label.c_str());
    std::printf("                             median %7.1f us  p90 %7.1f us  p99 %7.1f us%s\n",
                median(ev), pct(ev, 0.9), pct(ev, 0.99), loaded ? "" : " (target median <= 150)");
    // The drop counter is read before the burst, so only this burst's drops are printed.
    const std::uint64_t dropped0 = device.events().dropped();
    const int pairs = 200;
    const PairResult r = pair_burst(device, responder, pairs);
    std::printf(
        "shutdown+alarm in one write  %d of %d pairs entered out of order, %zu of %d callbacks, "
        "%llu dropped (target 0, %d, 0)\n\n",
        r.reordered, pairs, r.callbacks, 2 * pairs,
        static_cast<unsigned long long>(device.events().dropped() - dropped0), 2 * pairs);
  }

  // 5. Disconnect while connected and idle.
  std::vector<double> disc;
  // Each of the 50 runs connects and makes one request first, so Disconnect is timed on a link
  // that has carried traffic.
  for (int i = 0; i < 50; ++i) {
    device.connect();
    device.get_mcu_version(&v);
    const auto t0 = Clock::now();
    device.disconnect();
    // Milliseconds here, unlike the microsecond figures above.
    disc.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("Disconnect                   median %7.3f ms  max %7.3f ms (target <= 5)\n",
              median(disc), *std::max_element(disc.begin(), disc.end()));
  return 0;
}
