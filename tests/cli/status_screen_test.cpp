// The summary above norbeckctl's values and the shutdown status screen,
// computed from norbeckd's status reply: every state word, and replies of a
// service that does not send the newer keys.
#include "status_screen.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace norbeck::cli {
namespace {

using nlohmann::json;

// Fixed "now" in Unix seconds, passed to every state computation so that countdowns against
// deadline_unix come out the same on each run.
constexpr double kNow = 1797350523.0;

// An idle reply without the "mcu", "stale", "last_event", "poll_interval_ms" and "values_age_ms"
// keys, as a service that lacks the newer keys would send it; tests add keys to it with update().
json idle_reply() {
  return {{"ok", true},
          {"link", "up"},
          {"port", "/dev/ttyS4"},
          {"state", "idle"},
          {"reason", nullptr},
          {"code", nullptr},
          {"deadline", nullptr},
          {"deadline_unix", nullptr},
          {"dry_run", false},
          {"supply_voltage_mv", 12000},
          {"ignition", true},
          {"last_seq", 3},
          {"warnings", json::array()},
          {"mcu_version", 5},
          {"library_version", "1.0"}};
}

// The word, by the rule's order: the line first, then the shutdown, then
// the MCU's silence.
TEST(StatusScreen, StateWordFromTheReply) {
  // One row per reply variant: a label for the failure message, the keys merged over the idle
  // reply, and the expected state word.
  struct Case {
    const char* name;
    json changes;
    std::string text;
  };
  // Worked rows: a deadline 6.2 s after kNow shows "7s" because the count rounds up, one 3 s
  // before kNow shows "0s" rather than a negative count, and "stale" true alone gives "mcu-silent"
  // even without an "mcu" key.
  const Case cases[] = {
      {"online", json::object(), "online"},
      {"online with the newer keys", {{"mcu", "answering"}, {"stale", false}}, "online"},
      {"silent", {{"mcu", "silent"}, {"stale", true}}, "mcu-silent"},
      {"stale values alone", {{"stale", true}}, "mcu-silent"},
      {"no line", {{"link", "down"}, {"mcu", nullptr}}, "no-line"},
      {"no line beats a pending shutdown", {{"link", "down"}, {"state", "pending"}}, "no-line"},
      {"pending, 6.2 s left, rounded up",
       {{"state", "pending"}, {"deadline_unix", kNow + 6.2}, {"mcu", "silent"}},
       "shutdown-pending 7s"},
      {"pending past its deadline",
       {{"state", "pending"}, {"deadline_unix", kNow - 3}},
       "shutdown-pending 0s"},
      {"pending without a deadline", {{"state", "pending"}}, "shutdown-pending"},
      {"committed beats the silence", {{"state", "committed"}, {"mcu", "silent"}}, "committed"},
  };
  for (const Case& c : cases) {
    json reply = idle_reply();
    // update() overwrites the idle reply's keys with the row's and adds new ones; a fresh copy per
    // row keeps one row's changes out of the next.
    reply.update(c.changes);
    EXPECT_EQ(screen_state(reply, kNow).text(), c.text) << c.name;
  }
}

TEST(StatusScreen, LastEventAndSource) {
  json reply = idle_reply();
  // With no "last_event" key at all the text says the service does not report it; a null key means
  // reported but empty, which gives "none".
  EXPECT_EQ(last_event_text(reply), "(not reported by this norbeckd)");
  reply["last_event"] = nullptr;
  EXPECT_EQ(last_event_text(reply), "none");
  reply["last_event"] = {{"seq", 42}, {"time", "2026-12-15T17:02:00+01:00"}, {"kind", "shutdown"},
                         {"code", 2}, {"reason", "input-voltage-low"},       {"detail", nullptr}};
  EXPECT_EQ(last_event_text(reply), "2026-12-15T17:02:00+01:00 shutdown input-voltage-low (#42)");
  // With the reason null, the text falls back to the numeric code and the detail.
  reply["last_event"]["reason"] = nullptr;
  reply["last_event"]["code"] = 9;
  reply["last_event"]["detail"] = "grace time 600 s";
  EXPECT_EQ(last_event_text(reply),
            "2026-12-15T17:02:00+01:00 shutdown code 9: grace time 600 s (#42)");

  // Without poll keys the source text names only the socket, and values_age_ms comes out as null
  // in the JSON form.
  EXPECT_EQ(service_source_text(reply, "/run/c.sock"), "through norbeckd (/run/c.sock)");
  EXPECT_TRUE(service_source_json(reply, "/run/c.sock").at("values_age_ms").is_null());
  reply["poll_interval_ms"] = 200;
  reply["values_age_ms"] = 12345;
  // 200 ms shows as "0.2 s" and 12345 ms as "12 s", by the duration rules tested below.
  EXPECT_EQ(service_source_text(reply, "/run/c.sock"),
            "through norbeckd (/run/c.sock), polled every 0.2 s, last poll 12 s ago");
  EXPECT_EQ(service_source_json(reply, "/run/c.sock").at("values_age_ms"), 12345);

  // The silence detail takes the age of the last values from values_age_ms.
  reply["mcu_silent_since"] = "2026-12-15T17:01:00+01:00";
  EXPECT_EQ(silent_detail(reply),
            "norbeckd reports it silent since 2026-12-15T17:01:00+01:00; its last values are 12 s "
            "old");
}

TEST(StatusScreen, Durations) {
  // Milliseconds and expected text: under 10000 ms one decimal place (9999 rounds to "10.0 s",
  // negatives clamp to "0.0 s"); from 10000 ms whole seconds, truncated (119999 gives "119 s");
  // from 120000 ms minutes and seconds; at 7500000 ms hours and minutes.
  const std::pair<long long, const char*> cases[] = {
      {-5, "0.0 s"},     {200, "0.2 s"},        {9999, "10.0 s"},        {10000, "10 s"},
      {119999, "119 s"}, {120000, "2 min 0 s"}, {3723000, "62 min 3 s"}, {7500000, "2 h 5 min"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(duration_text(ms), text) << ms;
}

// Every line has a label and a value, also for a reply with keys missing.
TEST(StatusScreen, ShutdownStatusLines) {
  json reply = idle_reply();
  // A pending dry-run shutdown with a deadline 7 s ahead: the 7000 ms countdown is under 10 s, so
  // the deadline line shows "7.0 s" while the state word shows "7s".
  reply.update({{"state", "pending"},
                {"reason", "input-voltage-low"},
                {"code", 2},
                {"deadline", "2026-12-15T17:02:10+01:00"},
                {"deadline_unix", kNow + 7},
                {"dry_run", true},
                {"mcu", "answering"},
                {"poll_interval_ms", 200},
                {"values_age_ms", 100},
                {"events_dropped", 0},
                {"warnings", {"GraceSec 600 does not fit in the power-off delay"}}});
  std::string screen;
  // Lines come as label/value pairs in display order; joining them lets one comparison check
  // order, labels and formatting together.
  for (const auto& [label, value] : shutdown_status_lines(reply, kNow)) {
    screen += label + ": " + value + "\n";
  }
  EXPECT_EQ(screen,
            "state: shutdown-pending 7s\n"
            "shutdown: pending: input-voltage-low (code 2), a dry run (the command does not run)\n"
            "deadline: 2026-12-15T17:02:10+01:00 (in 7.0 s)\n"
            "line: up (/dev/ttyS4)\n"
            "mcu: answering, version 5\n"
            "supply-voltage: 12000 mV\n"
            "ignition: on\n"
            "values: polled every 0.2 s, last poll 0.1 s ago\n"
            "last event: (not reported by this norbeckd)\n"
            "last-seq: 3\n"
            "events-dropped: 0\n"
            "warning: GraceSec 600 does not fit in the power-off delay\n"
            "library-version: 1.0\n");

  // A reply with nothing but "ok": every line must still have a non-empty label and value.
  const json bare = {{"ok", true}};
  for (const auto& [label, value] : shutdown_status_lines(bare, kNow)) {
    EXPECT_FALSE(label.empty());
    EXPECT_FALSE(value.empty()) << label;
  }
}

}  // namespace
}  // namespace norbeck::cli
