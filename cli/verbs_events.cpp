// The verb of the MCU's events: norbeckd's history, or with --follow the
// events as they come (from norbeckd, or from the library's callbacks).
#include <Norbeck.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "control_client.h"
#include "event_queue.h"
#include "interruption.h"
#include "time_text.h"
#include "verbs.h"

namespace norbeck::cli {
namespace {

namespace v = norbeck::values;
using nlohmann::json;
using norbeck::model::EventKind;
using norbeck::model::EventQueue;
using norbeck::model::QueuedEvent;

// The events norbeckctl keeps between the library's callbacks and its
// output: as many as the library itself keeps waiting for their turn.
// Beyond that the oldest are dropped and counted (a warning says so).
constexpr std::size_t kEventCapacity = 4096;

// The queue the library's callbacks (plain functions, no user data) fill.
// It is made once and outlives main(): a callback thread may still run
// while the process ends.
std::atomic<EventQueue*> g_queue{nullptr};

extern "C" void on_shutdown_event(std::uint32_t code) {
  g_queue.load()->put(EventKind::kShutdown, code);
}
extern "C" void on_alarm_event(std::uint32_t code) { g_queue.load()->put(EventKind::kAlarm, code); }

json event_json(const QueuedEvent& e) {
  return json{
      {"seq", e.seq},
      {"time", norbeck::model::rfc3339(e.time, norbeck::model::TimePrecision::kMilliseconds)},
      {"kind", norbeck::model::kind_name(e.event.kind)},
      {"code", e.event.code},
      {"reason", e.event.reason != nullptr ? json(e.event.reason) : json(nullptr)}};
}

struct EventOptions {
  bool follow = false;
  bool direct = false;
  std::uint64_t since = 0;
  long count = 0;      // stop after this many events (0: no limit)
  double timeout = 0;  // stop after this many seconds (0: no limit)
};

// Milliseconds left until deadline (-1: none).
int left_ms(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *deadline - std::chrono::steady_clock::now())
                        .count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::optional<std::chrono::steady_clock::time_point> deadline_of(double seconds) {
  if (seconds <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

// Says on stderr (also with --quiet: events are missing) how many events
// `who` dropped since the last warning, at most once a second unless
// `last`.
class DropWarning {
 public:
  DropWarning(std::string who, std::string queue, std::uint64_t dropped)
      : who_(std::move(who)), queue_(std::move(queue)), seen_(dropped) {}
  void check(std::uint64_t dropped, bool last) {
    if (dropped <= seen_) return;
    const auto t = std::chrono::steady_clock::now();
    if (!last && t - warned_ < std::chrono::seconds(1)) return;
    std::fprintf(stderr,
                 "norbeckctl: warning: %s dropped %llu events (%s was full); the events printed "
                 "are not all the MCU sent\n",
                 who_.c_str(), static_cast<unsigned long long>(dropped - seen_), queue_.c_str());
    seen_ = dropped;
    warned_ = t;
  }

 private:
  std::string who_;
  std::string queue_;
  std::uint64_t seen_;
  std::chrono::steady_clock::time_point warned_{};
};

int events_from_library(const Context& ctx, const EventOptions& o) {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): lives until the process ends
  EventQueue* queue = new EventQueue(kEventCapacity);
  g_queue.store(queue);
  RegisterCallBackFunction(on_shutdown_event, on_alarm_event);
  Connection conn;
  if (auto f = conn.open()) {
    RegisterCallBackFunction(nullptr, nullptr);
    return ctx.fail(*f);
  }
  ctx.note("watching events on " + conn.route_text() + "; Ctrl-C stops");
  const auto deadline = deadline_of(o.timeout);
  long printed = 0;
  int code = kExitOk;
  DropWarning library_drops("the library", "its queue of waiting events", GetDroppedEventCount());
  DropWarning own_drops("norbeckctl",
                        "its queue of " + std::to_string(kEventCapacity) + " waiting events", 0);
  for (;;) {
    QueuedEvent e;
    while ((o.count <= 0 || printed < o.count) && queue->take(e)) {
      print_json(event_json(e));
      ++printed;
    }
    library_drops.check(GetDroppedEventCount(), false);
    own_drops.check(queue->dropped(), false);
    if (o.count > 0 && printed >= o.count) break;
    const int wait = left_ms(deadline);
    if (wait == 0) break;
    pollfd fds[2] = {{queue->wake_fd(), POLLIN, 0}, {interruption_fd(), POLLIN, 0}};
    const int r = ::poll(fds, 2, wait);
    if (r < 0 && errno != EINTR) {
      code =
          ctx.fail({kExitInternal, std::string("poll: ") + std::generic_category().message(errno)});
      break;
    }
    if (fds[1].revents != 0) {
      code = kExitInterrupted;
      break;
    }
  }
  RegisterCallBackFunction(nullptr, nullptr);
  library_drops.check(GetDroppedEventCount(), true);
  own_drops.check(queue->dropped(), true);
  return code;
}

int events_from_service(const Context& ctx, ControlClient& client, const EventOptions& o) {
  if (auto f = client.send(json{{"cmd", "events"}, {"since", o.since}, {"follow", o.follow}})) {
    return ctx.fail(*f);
  }
  const auto deadline = deadline_of(o.timeout);
  long printed = 0;
  for (;;) {
    Failure failure;
    int wait = o.follow ? left_ms(deadline) : kControlTimeoutMs;
    if (wait == 0) return kExitOk;
    const auto reply = client.next(wait, &failure, interruption_fd());
    if (!reply) {
      if (failure.exit_code == kExitNoAnswer && o.follow && deadline && left_ms(deadline) == 0) {
        return kExitOk;  // --timeout reached
      }
      if (failure.exit_code == kExitInterrupted) return kExitInterrupted;
      return ctx.fail(failure);
    }
    if (!reply->value("ok", false)) return ctx.fail(failure_of_reply(*reply));
    if (reply->contains("event")) {
      print_json(reply->at("event"));
      if (o.count > 0 && ++printed >= o.count) return kExitOk;
      continue;
    }
    if (reply->value("end", false)) return kExitOk;
  }
}

int run_events(const Context& ctx, const EventOptions& o) {
  // Events go to the service's history when it runs: read them from there
  // unless the port is given directly or --direct asks for the library.
  const Route route = choose_route();
  if (!o.direct && route.kind == Route::Kind::kService) {
    ControlClient client;
    if (!client.open(control_socket_path())) {
      wake_on_interruption();
      return events_from_service(ctx, client, o);
    }
  }
  if (!o.follow) {
    return ctx.fail(
        {kExitNoDevice, "the event history is kept by norbeckd, and its control socket " +
                            control_socket_path() +
                            " does not answer; use --follow to watch the events on the port"});
  }
  wake_on_interruption();
  return events_from_library(ctx, o);
}

Run events_options(CLI::App& verb) {
  auto o = std::make_shared<EventOptions>();
  verb.add_flag("-f,--follow", o->follow, "keep printing new events until interrupted");
  verb.add_option("--since", o->since, "norbeckd's history after this sequence number")
      ->check(CLI::Validator(
          [](const std::string& text) {
            std::uint64_t n = 0;
            const char* end = text.data() + text.size();
            const auto parsed = std::from_chars(text.data(), end, n);
            return !text.empty() && parsed.ec == std::errc() && parsed.ptr == end
                       ? std::string()
                       : "'" + v::excerpt(text) + "' is not a sequence number (0 to 2^64-1)";
          },
          "N"));
  verb.add_option("--count", o->count, "stop after this many events")->check(CLI::PositiveNumber);
  verb.add_option("--timeout", o->timeout, "stop after this many seconds")
      ->check(CLI::PositiveNumber);
  verb.add_flag("--direct", o->direct,
                "take events from the library's callbacks even when norbeckd runs");
  return [o](const Context& ctx) { return run_events(ctx, *o); };
}

}  // namespace

const std::vector<Verb>& event_verbs() {
  static const std::vector<Verb> rows = {
      {"events", "print events as JSON Lines: norbeckd's history, or with --follow as they come",
       events_options},
  };
  return rows;
}

}  // namespace norbeck::cli
