// The verb of the MCU's events: norbeckd's history, or with --follow the
// events as they come (from norbeckd, or from the library's callbacks).
#include <Norbeck.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "control_client.h"
#include "interruption.h"
#include "time_text.h"
#include "verbs.h"

namespace norbeck::cli {
namespace {

namespace v = norbeck::values;
using nlohmann::json;

std::string rfc3339_now() {
  return norbeck::model::rfc3339(std::chrono::system_clock::now(),
                                 norbeck::model::TimePrecision::kMilliseconds);
}

// Events from the library's callbacks, in the order they reached them.  The
// queue outlives main(): a callback thread may still run while the process
// ends.
struct EventQueue {
  std::mutex mutex;
  std::deque<json> events;
  std::uint64_t next_seq = 1;
  int wake[2] = {-1, -1};
};
EventQueue* g_events = nullptr;

void push_event(const char* kind, std::uint32_t code) {
  const int c = static_cast<int>(code);
  const char* reason =
      std::strcmp(kind, "shutdown") == 0 ? v::shutdown_reason(c) : v::alarm_reason(c);
  {
    std::lock_guard<std::mutex> lock(g_events->mutex);
    g_events->events.push_back(json{{"seq", g_events->next_seq++},
                                    {"time", rfc3339_now()},
                                    {"kind", kind},
                                    {"code", c},
                                    {"reason", reason != nullptr ? json(reason) : json(nullptr)}});
  }
  const char b = 1;
  (void)!::write(g_events->wake[1], &b, 1);
}

extern "C" void on_shutdown_event(std::uint32_t code) { push_event("shutdown", code); }
extern "C" void on_alarm_event(std::uint32_t code) { push_event("alarm", code); }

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

// Says on stderr (also with --quiet: events are missing) how many events the
// library dropped since `seen`, at most once a second unless `last`.
void warn_dropped(std::uint64_t& seen, std::chrono::steady_clock::time_point& warned, bool last) {
  const std::uint64_t now = GetDroppedEventCount();
  if (now <= seen) return;
  const auto t = std::chrono::steady_clock::now();
  if (!last && t - warned < std::chrono::seconds(1)) return;
  std::fprintf(stderr,
               "norbeckctl: warning: the library dropped %llu events (its queue of waiting "
               "events was full); the events printed are not all the MCU sent\n",
               static_cast<unsigned long long>(now - seen));
  seen = now;
  warned = t;
}

int events_from_library(const Context& ctx, const EventOptions& o) {
  g_events = new EventQueue;  // NOLINT: lives until the process ends (see EventQueue)
  if (::pipe2(g_events->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return ctx.fail(
        {kExitInternal, std::string("pipe: ") + std::generic_category().message(errno)});
  }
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
  std::uint64_t dropped_seen = GetDroppedEventCount();
  std::chrono::steady_clock::time_point dropped_warned{};
  for (;;) {
    std::deque<json> ready;
    {
      std::lock_guard<std::mutex> lock(g_events->mutex);
      ready.swap(g_events->events);
    }
    for (const json& e : ready) {
      print_json(e);
      if (o.count > 0 && ++printed >= o.count) break;
    }
    warn_dropped(dropped_seen, dropped_warned, false);
    if (o.count > 0 && printed >= o.count) break;
    const int wait = left_ms(deadline);
    if (wait == 0) break;
    pollfd fds[2] = {{g_events->wake[0], POLLIN, 0}, {interruption_fd(), POLLIN, 0}};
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
    char drain[64];
    while (::read(g_events->wake[0], drain, sizeof drain) > 0) {
    }
  }
  RegisterCallBackFunction(nullptr, nullptr);
  warn_dropped(dropped_seen, dropped_warned, true);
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
