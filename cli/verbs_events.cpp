// The verb of the MCU's events: norbeckd's history, or with --follow the
// events as they come (from norbeckd, or from the library's callbacks:
// event_follow.h).
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "control_client.h"
#include "event_follow.h"
#include "interruption.h"
#include "platform_defaults.h"
#include "verbs.h"

namespace norbeck::cli {
namespace {

namespace v = norbeck::values;
using nlohmann::json;

struct EventOptions {
  bool follow = false;
  bool direct = false;
  std::uint64_t since = 0;
  long count = 0;      // stop after this many events (0: no limit)
  double timeout = 0;  // stop after this many seconds (0: no limit)
};

// Sends one events request, then reads replies. Each "event" is printed as one JSON line, a reply
// with "end" finishes with success, and a reply that is not ok fails with the service's error.
int events_from_service(const Context& ctx, ControlClient& client, const EventOptions& o) {
  if (auto f = client.send(json{{"cmd", "events"}, {"since", o.since}, {"follow", o.follow}})) {
    return ctx.fail(*f);
  }
  const auto deadline = deadline_of(o.timeout);
  long printed = 0;
  for (;;) {
    Failure failure;
    // Without --follow each wait is the control timeout. With --follow it is what left_ms gives
    // for the deadline, and zero ends the verb with success.
    int wait = o.follow ? left_ms(deadline) : kControlTimeoutMs;
    if (wait == 0) return kExitOk;
    const auto reply = client.next(wait, &failure, true);
    if (!reply) {
      // With --follow, no answer once the deadline has passed means --timeout was reached, not a
      // failure.
      if (failure.exit_code == kExitNoAnswer && o.follow && deadline && left_ms(deadline) == 0) {
        return kExitOk;  // --timeout reached
      }
      if (failure.exit_code == kExitInterrupted) return kExitInterrupted;
      return ctx.fail(failure);
    }
    if (!reply->value("ok", false)) return ctx.fail(failure_of_reply(*reply));
    if (reply->contains("event")) {
      print_json(reply->at("event"));
      // With --count 3 the verb returns after the third printed event; a count of 0 never stops
      // it.
      if (o.count > 0 && ++printed >= o.count) return kExitOk;
      continue;
    }
    // A reply with neither "event" nor "end" is passed over and the loop waits again.
    if (reply->value("end", false)) return kExitOk;
  }
}

int run_events(const Context& ctx, const EventOptions& o) {
  // Events go to the service's history when it runs: read them from there
  // unless the port is given directly or --direct asks for the library.
  const Route route = choose_route();
  if (!o.direct && route.kind == Route::Kind::kService) {
    ControlClient client;
    // open returns a failure when the control socket cannot be opened; in that case the code falls
    // through to the library path.
    if (!client.open(control_socket_path())) {
      wake_on_interruption();
      return events_from_service(ctx, client, o);
    }
  }
  // Without --follow there is no source of past events other than the service, so this is reported
  // as no device.
  if (!o.follow) {
    return ctx.fail(
        {kExitNoDevice, "the event history is kept by norbeckd, and its " +
                            std::string(kControlEndpoint) + " " + control_socket_path() +
                            " does not answer; use --follow to watch the events on the port"});
  }
  wake_on_interruption();
  return follow_library_events(ctx, o.count, o.timeout);
}

Run events_options(CLI::App& verb) {
  // The options live in a shared object so the returned Run still sees what CLI11 parsed into
  // them.
  auto o = std::make_shared<EventOptions>();
  verb.add_flag("-f,--follow", o->follow, "keep printing new events until interrupted");
  verb.add_option("--since", o->since, "norbeckd's history after this sequence number")
      ->check(CLI::Validator(
          [](const std::string& text) {
            std::uint64_t n = 0;
            const char* end = text.data() + text.size();
            // The whole text must parse: "12x" stops before the end and is refused, while signs,
            // spaces and values above 2^64-1 make from_chars fail. Empty text is refused
            // explicitly.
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
