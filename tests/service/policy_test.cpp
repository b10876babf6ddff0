// The shutdown policy's state machine with a fake clock: deadlines, the
// earlier-only rule, debounced cancellation, commit once, dry runs.
#include "policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using norbeckd::PolicyState;
using norbeckd::PolicyStep;
using norbeckd::ShutdownPolicy;
using norbeckd::TimePoint;

const TimePoint t0 = TimePoint() + 1000s;

// An MCU shutdown event as norbeckd resolves it where it comes in.
norbeck::model::McuEvent shutdown(int code) {
  return norbeck::model::resolve(norbeck::model::EventKind::kShutdown,
                                 static_cast<std::uint32_t>(code));
}

// The shipped actions, with a grace time of 10 s.
norbeckd::PolicySettings settings() {
  norbeckd::PolicySettings s = norbeckd::PolicySettings::from(norbeckd::default_config());
  s.grace = 10s;
  return s;
}

std::vector<PolicyStep::Kind> kinds(const ShutdownPolicy::Steps& steps) {
  std::vector<PolicyStep::Kind> k;
  for (const auto& s : steps) k.push_back(s.kind);
  return k;
}

// Feeds readings every 500 ms from `from`; returns all steps.
ShutdownPolicy::Steps readings(ShutdownPolicy& p, bool on, TimePoint from, int count) {
  ShutdownPolicy::Steps all;
  for (int i = 0; i < count; ++i) {
    auto s = p.ignition_reading(on, from + i * 500ms);
    all.insert(all.end(), s.begin(), s.end());
  }
  return all;
}

TEST(ShutdownPolicy, EachCodeGetsItsDefaultAction) {
  struct Case {
    int code;
    PolicyState state;
    std::chrono::milliseconds delay;  // deadline - now when pending
  } cases[] = {
      {1, PolicyState::kPending, 10s},   // power button off
      {2, PolicyState::kPending, 10s},   // input voltage low
      {3, PolicyState::kPending, 10s},   // input voltage high
      {6, PolicyState::kCommitted, 0s},  // direct power off: at once
      {0, PolicyState::kIdle, 0s},       // unknown codes: notify only
      {4, PolicyState::kIdle, 0s},      {255, PolicyState::kIdle, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    ShutdownPolicy p(settings());
    const auto steps = p.shutdown_event(shutdown(c.code), t0);
    EXPECT_EQ(p.state(), c.state);
    if (c.state != PolicyState::kIdle) {
      ASSERT_TRUE(p.deadline());
      EXPECT_EQ(*p.deadline() - t0, c.delay);
      EXPECT_EQ(steps.front().kind, PolicyStep::kPending);
    } else {
      EXPECT_EQ(kinds(steps), std::vector<PolicyStep::Kind>{PolicyStep::kDecision});
      EXPECT_FALSE(p.next_due());
    }
  }
}

TEST(ShutdownPolicy, CommitsAtTheDeadlineExactlyOnce) {
  ShutdownPolicy p(settings());
  p.shutdown_event(shutdown(1), t0);
  EXPECT_TRUE(p.tick(t0 + 9999ms).empty());
  EXPECT_EQ(p.state(), PolicyState::kPending);
  EXPECT_EQ(kinds(p.tick(t0 + 10s)), std::vector<PolicyStep::Kind>{PolicyStep::kCommitted});
  EXPECT_TRUE(p.tick(t0 + 11s).empty());
  // Nothing leaves COMMITTED or commits again.
  for (int code : {1, 6}) {
    const auto steps = p.shutdown_event(shutdown(code), t0 + 12s);
    EXPECT_EQ(kinds(steps), std::vector<PolicyStep::Kind>{PolicyStep::kDecision});
  }
  ShutdownPolicy::Steps steps;
  EXPECT_FALSE(p.cancel(t0 + 12s, "root", steps));
  EXPECT_TRUE(readings(p, false, t0 + 13s, 8).size() <= 1);
  EXPECT_TRUE(readings(p, true, t0 + 20s, 8).size() <= 1);
  EXPECT_EQ(p.state(), PolicyState::kCommitted);
  EXPECT_FALSE(p.next_due());
}

TEST(ShutdownPolicy, ALaterReasonNeverMovesTheDeadlineLater) {
  auto s = settings();
  s.grace = 10s;
  s.ignition_off = norbeckd::Action::kPoweroff;
  s.ignition_grace = 60s;
  ShutdownPolicy p(s);
  p.shutdown_event(shutdown(2), t0);  // deadline t0 + 10 s
  // Ignition off would give t0 + 3 s + 60 s: kept at t0 + 10 s.
  readings(p, true, t0 - 5s, 6);
  readings(p, false, t0 + 1s, 6);
  ASSERT_TRUE(p.deadline());
  EXPECT_EQ(*p.deadline(), t0 + 10s);
  // Another event 5 s later would give t0 + 15 s: kept.
  p.shutdown_event(shutdown(1), t0 + 5s);
  EXPECT_EQ(*p.deadline(), t0 + 10s);
  EXPECT_EQ(p.reason(), "input-voltage-low");
  // Direct power off brings it forward to now.
  const auto steps = p.shutdown_event(shutdown(6), t0 + 6s);
  EXPECT_EQ(p.state(), PolicyState::kCommitted);
  EXPECT_EQ(*p.deadline(), t0 + 6s);
  EXPECT_EQ(p.reason(), "direct-power-off");
  EXPECT_EQ(kinds(steps),
            (std::vector<PolicyStep::Kind>{PolicyStep::kDecision, PolicyStep::kCommitted}));
}

TEST(ShutdownPolicy, IgnitionOnCancelsOnlyWhenDebouncedAndCancellable) {
  struct Case {
    const char* name;
    int code;
    std::vector<bool> on_readings;  // after the ignition was off, 500 ms apart
    PolicyState expected;
  } cases[] = {
      {"voltage low, ignition on for 2.5 s",
       2,
       {true, true, true, true, true, true},
       PolicyState::kIdle},
      {"voltage low, one on reading", 2, {true, false, false}, PolicyState::kPending},
      {"voltage low, on readings broken by off",
       2,
       {true, true, false, true, true},
       PolicyState::kPending},
      {"power button (not cancellable)",
       1,
       {true, true, true, true, true, true},
       PolicyState::kPending},
      {"voltage high (not cancellable)",
       3,
       {true, true, true, true, true, true},
       PolicyState::kPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings();
    s.grace = 30s;
    ShutdownPolicy p(s);
    readings(p, false, t0, 6);  // the ignition is off, debounced
    ASSERT_EQ(p.ignition(), std::optional<bool>(false));
    p.shutdown_event(shutdown(c.code), t0 + 3s);
    ASSERT_EQ(p.state(), PolicyState::kPending);
    for (std::size_t i = 0; i < c.on_readings.size(); ++i)
      p.ignition_reading(c.on_readings[i], t0 + 4s + i * 500ms);
    EXPECT_EQ(p.state(), c.expected);
  }
}

TEST(ShutdownPolicy, IgnitionOnAfterTheDeadlineCancelsNothing) {
  ShutdownPolicy p(settings());
  readings(p, false, t0, 6);
  p.shutdown_event(shutdown(2), t0 + 3s);  // deadline t0 + 13 s
  readings(p, true, t0 + 12s, 6);          // debounced on only at t0 + 14 s
  EXPECT_EQ(p.state(), PolicyState::kCommitted);
}

TEST(ShutdownPolicy, AReasonThatIsNotCancellableMakesThePendingShutdownSo) {
  auto s = settings();
  s.grace = 30s;
  ShutdownPolicy p(s);
  readings(p, false, t0, 6);
  p.shutdown_event(shutdown(2), t0 + 3s);  // cancellable
  EXPECT_TRUE(p.cancellable());
  p.shutdown_event(shutdown(1), t0 + 4s);  // power button: not
  EXPECT_FALSE(p.cancellable());
  readings(p, true, t0 + 5s, 6);
  EXPECT_EQ(p.state(), PolicyState::kPending);
}

TEST(ShutdownPolicy, IgnitionOffPowersOffOnlyWhenConfiguredAndDebounced) {
  auto s = settings();
  s.ignition_off = norbeckd::Action::kPoweroff;
  s.ignition_grace = 20s;
  ShutdownPolicy p(s);
  readings(p, true, t0, 6);
  // A single off reading between on readings changes nothing.
  p.ignition_reading(false, t0 + 3s);
  readings(p, true, t0 + 3500ms, 4);
  EXPECT_EQ(p.state(), PolicyState::kIdle);
  EXPECT_EQ(p.ignition(), std::optional<bool>(true));
  const auto steps = readings(p, false, t0 + 10s, 6);
  EXPECT_EQ(kinds(steps),
            (std::vector<PolicyStep::Kind>{PolicyStep::kIgnitionOff, PolicyStep::kPending}));
  EXPECT_EQ(p.reason(), "ignition-off");
  // Debounced at the 5th reading (t0 + 12 s): deadline 20 s after.
  EXPECT_EQ(*p.deadline(), t0 + 12s + 20s);
  // Ignition-off is cancellable by default.
  const auto on = readings(p, true, t0 + 15s, 6);
  EXPECT_EQ(p.state(), PolicyState::kIdle);
  EXPECT_EQ(kinds(on),
            (std::vector<PolicyStep::Kind>{PolicyStep::kIgnitionOn, PolicyStep::kCancelled}));

  // Default configuration: ignition off is recorded, nothing more.
  ShutdownPolicy q(settings());
  readings(q, true, t0, 6);
  EXPECT_EQ(kinds(readings(q, false, t0 + 10s, 6)),
            std::vector<PolicyStep::Kind>{PolicyStep::kIgnitionOff});
  EXPECT_EQ(q.state(), PolicyState::kIdle);
}

TEST(ShutdownPolicy, AfterReconnectTheIgnitionLevelIsAppliedAgain) {
  auto s = settings();
  s.ignition_off = norbeckd::Action::kPoweroff;
  ShutdownPolicy p(s);
  readings(p, false, t0, 6);
  ASSERT_EQ(p.state(), PolicyState::kPending);
  ShutdownPolicy::Steps steps;
  ASSERT_TRUE(p.cancel(t0 + 5s, "uid 0", steps));
  // Still off: nothing until the line comes back, then the level counts.
  EXPECT_TRUE(readings(p, false, t0 + 6s, 6).empty());
  p.link_up();
  readings(p, false, t0 + 10s, 6);
  EXPECT_EQ(p.state(), PolicyState::kPending);
}

TEST(ShutdownPolicy, DryRunTakesThePathAndReturnsToIdle) {
  ShutdownPolicy p(settings());
  ShutdownPolicy::Steps steps;
  ASSERT_TRUE(p.test(shutdown(1), t0, steps));
  EXPECT_TRUE(p.dry_run());
  ShutdownPolicy::Steps again;
  EXPECT_FALSE(p.test(shutdown(2), t0, again));
  const auto commit = p.tick(t0 + 10s);
  ASSERT_EQ(kinds(commit), std::vector<PolicyStep::Kind>{PolicyStep::kCommitted});
  EXPECT_TRUE(commit[0].dry_run);
  p.dry_run_done();
  EXPECT_EQ(p.state(), PolicyState::kIdle);

  // A real event during a test starts afresh and is no dry run.
  ASSERT_TRUE(p.test(shutdown(1), t0 + 20s, steps));
  p.shutdown_event(shutdown(2), t0 + 25s);
  EXPECT_FALSE(p.dry_run());
  EXPECT_EQ(*p.deadline(), t0 + 35s);
  p.dry_run_done();  // no effect on a real one
  EXPECT_EQ(p.state(), PolicyState::kPending);
}

}  // namespace

namespace {

TEST(CommandWords, SplitLikeASimpleShellCommandWithoutExpanding) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"systemctl poweroff --check-inhibitors=no --message=\"norbeckd: <reason> (MCU code "
       "<code>)\"",
       {"systemctl", "poweroff", "--check-inhibitors=no",
        "--message=norbeckd: <reason> (MCU code <code>)"}},
      {"  a\t b  ", {"a", "b"}},
      {"'a b' \"c d\" e\\ f", {"a b", "c d", "e f"}},
      {"'$HOME;`id`' $(id) *", {"$HOME;`id`", "$(id)", "*"}},
      {"\"say \\\"hi\\\" \\\\ \\n\"", {"say \"hi\" \\ \\n"}},
      {"x'y'\"z\"", {"xyz"}},
      {"''", {""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    std::string error;
    EXPECT_TRUE(norbeckd::split_command(c.text, words, error)) << c.text << ": " << error;
    EXPECT_EQ(words, c.words) << c.text;
  }
  for (const char* bad : {"a 'b", "a \"b", "a\\", "", "   "}) {
    std::vector<std::string> words;
    std::string error;
    EXPECT_FALSE(norbeckd::split_command(bad, words, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
