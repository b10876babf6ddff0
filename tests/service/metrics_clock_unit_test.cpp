// norbeckd's metrics file and MCU clock, without the service: the text is
// read back by real parsers (promtool and the Python client), the file is
// replaced atomically, and the clock's request, schedule and jump watcher.
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "clock_sync.h"
#include "clock_jump_watcher.h"
#include "mcu_clock.h"
#include "metrics.h"
#include "service_process.h"
#include "time_zone.h"

namespace {

using norbeck::testing::read_file;
using norbeck::testing::TempDir;
using norbeck::testing::TimeZone;
using norbeckd::MetricsSnapshot;

// Result of one shell command: status is the exit code, or -1 when popen failed or the command did
// not exit normally (for example, it was killed by a signal).
struct CommandRun {
  int status;
  std::string output;  // standard output and standard error
};

// Runs a shell command with `input` on its standard input.
CommandRun run_with_input(const std::string& command, const std::string& input,
                          const TempDir& dir) {
  // popen opens only one direction, reading here, so the input goes through a file named "input"
  // in dir instead. Each call overwrites that file.
  const std::string in = dir / "input";
  TempDir::write_file(in, input);
  FILE* p = ::popen((command + " < '" + in + "' 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  // WEXITSTATUS is only meaningful after a normal exit, so a signal-ended command reports -1, the
  // same as a popen failure.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A set, so comparing a parser's output with the expected lines ignores the order of families and
// samples and any repeated lines. Empty lines are dropped.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.insert(line);
  return out;
}

bool python_client_available() {
  // system returns 0 only if the interpreter starts and the import succeeds. All output is
  // discarded, so a missing module shows only as a nonzero result.
  return std::system(NORBECK_SYSTEM_PYTHON " -c 'import prometheus_client' >/dev/null 2>&1") == 0;
}

// ---------------------------------------------------------------------------
// The exposition text, as real parsers read it.

MetricsSnapshot everything_known() {
  // Every field is set, so every metric family appears; the structure test below counts 13
  // families in this text.
  MetricsSnapshot s;
  s.up = true;
  s.supply_voltage_mv = 12340;
  s.ignition_on = true;
  s.digital_inputs = std::array<bool, 3>{true, false, true};
  s.digital_outputs = std::array<bool, 3>{false, true, false};
  s.mcu_version = 42;
  s.library_version = "1.0";
  // Events are keyed by a (kind, code) pair and the value is the count; the expected output shows
  // the unknown alarm code 9 as 1.0.
  s.events[{"shutdown", 2}] = 3;
  s.events[{"alarm", 9}] = 1;  // a code nobody knows is counted all the same
  s.shutdown_pending = true;
  s.shutdown_deadline_unix = 1781000000.25;
  s.mcu_silent = false;
  s.values_age_seconds = 0.25;
  s.link_errors = 7;
  s.events_dropped = 12;
  return s;
}

// Only values the service holds without the MCU are set. The expected text of this case shows
// norbeck_up as 0 and leaves out voltage, ignition, digital lines, mcu_silent, the values' age and
// mcu_version.
MetricsSnapshot line_down() {
  MetricsSnapshot s;
  s.library_version = "1.0";
  s.events[{"shutdown", 1}] = 1;
  s.shutdown_pending = false;
  // The deadline is set although nothing is pending, to show that the pending flag alone decides
  // whether the deadline is written.
  s.shutdown_deadline_unix = 1781000000;  // not pending: not written
  s.link_errors = 2;
  return s;
}

// Zero counters that the cases other than "everything known" expect beside their own lines.
// Shutdown code 1 is absent because each of those cases lists its own line for it.
const std::vector<std::string> kZeroEvents = {
    R"(norbeck_events_total{code="1",kind="alarm"} 0.0)",
    R"(norbeck_events_total{code="2",kind="alarm"} 0.0)",
    R"(norbeck_events_total{code="2",kind="shutdown"} 0.0)",
    R"(norbeck_events_total{code="3",kind="shutdown"} 0.0)",
    R"(norbeck_events_total{code="6",kind="shutdown"} 0.0)",
};

// The expected lines use the parse script's own form, "family <name> <type>" and
// "<sample>{<labels>} <value>", and are compared as a set.
struct RenderCase {
  const char* name;
  MetricsSnapshot snapshot;
  std::vector<std::string> expected;  // what the Python parser reports
};

std::vector<RenderCase> render_cases() {
  std::vector<RenderCase> cases;
  {
    // The expected lines are filled in after construction, so the snapshot and its lines stay side
    // by side in one block.
    RenderCase c{"everything known", everything_known(), {}};
    c.expected = {
        "family norbeck_up gauge",
        "norbeck_up{} 1.0",
        "family norbeck_supply_voltage_volts gauge",
        "norbeck_supply_voltage_volts{} 12.34",
        "family norbeck_ignition_on gauge",
        "norbeck_ignition_on{} 1.0",
        "family norbeck_digital_input gauge",
        R"(norbeck_digital_input{line="1"} 1.0)",
        R"(norbeck_digital_input{line="2"} 0.0)",
        R"(norbeck_digital_input{line="3"} 1.0)",
        "family norbeck_digital_output gauge",
        R"(norbeck_digital_output{line="1"} 0.0)",
        R"(norbeck_digital_output{line="2"} 1.0)",
        R"(norbeck_digital_output{line="3"} 0.0)",
        "family norbeck_events counter",
        R"(norbeck_events_total{code="1",kind="alarm"} 0.0)",
        R"(norbeck_events_total{code="2",kind="alarm"} 0.0)",
        R"(norbeck_events_total{code="9",kind="alarm"} 1.0)",
        R"(norbeck_events_total{code="1",kind="shutdown"} 0.0)",
        R"(norbeck_events_total{code="2",kind="shutdown"} 3.0)",
        R"(norbeck_events_total{code="3",kind="shutdown"} 0.0)",
        R"(norbeck_events_total{code="6",kind="shutdown"} 0.0)",
        "family norbeck_shutdown_pending gauge",
        "norbeck_shutdown_pending{} 1.0",
        "family norbeck_shutdown_deadline_timestamp_seconds gauge",
        "norbeck_shutdown_deadline_timestamp_seconds{} 1781000000.25",
        "family norbeck_mcu_silent gauge",
        "norbeck_mcu_silent{} 0.0",
        "family norbeck_values_age_seconds gauge",
        "norbeck_values_age_seconds{} 0.25",
        "family norbeck_events_dropped counter",
        "norbeck_events_dropped_total{} 12.0",
        "family norbeck_link_errors counter",
        "norbeck_link_errors_total{} 7.0",
        "family norbeck_info gauge",
        R"(norbeck_info{library_version="1.0",mcu_version="42"} 1.0)",
    };
    cases.push_back(c);
  }
  {
    // Nothing read from the MCU is written; what the service itself knows is.
    RenderCase c{"line down", line_down(), {}};
    c.expected = {
        "family norbeck_up gauge",
        "norbeck_up{} 0.0",
        "family norbeck_events counter",
        R"(norbeck_events_total{code="1",kind="shutdown"} 1.0)",
        "family norbeck_shutdown_pending gauge",
        "norbeck_shutdown_pending{} 0.0",
        "family norbeck_events_dropped counter",
        "norbeck_events_dropped_total{} 0.0",
        "family norbeck_link_errors counter",
        "norbeck_link_errors_total{} 2.0",
        "family norbeck_info gauge",
        R"(norbeck_info{library_version="1.0"} 1.0)",
    };
    // The zero counters are appended after the case's own lines; since the comparison is by set,
    // their position does not matter.
    c.expected.insert(c.expected.end(), kZeroEvents.begin(), kZeroEvents.end());
    cases.push_back(c);
  }
  {
    // The MCU silent on an open line: its values are left out, their age
    // and the silence are written.
    MetricsSnapshot s = line_down();
    // The line is still down, as in line_down, but the MCU is marked silent, so mcu_silent and
    // values_age_seconds are written while the MCU's values stay out.
    s.mcu_silent = true;
    s.values_age_seconds = 42.5;
    RenderCase c{"MCU silent", s, {}};
    c.expected = {
        "family norbeck_up gauge",
        "norbeck_up{} 0.0",
        "family norbeck_events counter",
        R"(norbeck_events_total{code="1",kind="shutdown"} 1.0)",
        "family norbeck_shutdown_pending gauge",
        "norbeck_shutdown_pending{} 0.0",
        "family norbeck_mcu_silent gauge",
        "norbeck_mcu_silent{} 1.0",
        "family norbeck_values_age_seconds gauge",
        "norbeck_values_age_seconds{} 42.5",
        "family norbeck_events_dropped counter",
        "norbeck_events_dropped_total{} 0.0",
        "family norbeck_link_errors counter",
        "norbeck_link_errors_total{} 2.0",
        "family norbeck_info gauge",
        R"(norbeck_info{library_version="1.0"} 1.0)",
    };
    c.expected.insert(c.expected.end(), kZeroEvents.begin(), kZeroEvents.end());
    cases.push_back(c);
  }
  {
    // Label values that need escaping come back unchanged; volts keep
    // their millivolts; all lines low.
    MetricsSnapshot s;
    s.up = true;
    // 5 mV must come out as 0.005 V, with no rounding to fewer decimals.
    s.supply_voltage_mv = 5;
    s.ignition_on = false;
    // All inputs are false and the outputs are left unset; the expected text has no
    // norbeck_digital_output family.
    s.digital_inputs = std::array<bool, 3>{};
    // The value holds a double quote, a backslash and a newline, the three characters the text
    // format escapes inside label values.
    s.library_version = "1.0 \"beta\" C:\\x\nnext";
    RenderCase c{"escaping and small values", s, {}};
    c.expected = {
        "family norbeck_up gauge",
        "norbeck_up{} 1.0",
        "family norbeck_supply_voltage_volts gauge",
        "norbeck_supply_voltage_volts{} 0.005",
        "family norbeck_ignition_on gauge",
        "norbeck_ignition_on{} 0.0",
        "family norbeck_digital_input gauge",
        R"(norbeck_digital_input{line="1"} 0.0)",
        R"(norbeck_digital_input{line="2"} 0.0)",
        R"(norbeck_digital_input{line="3"} 0.0)",
        "family norbeck_events counter",
        R"(norbeck_events_total{code="1",kind="shutdown"} 0.0)",
        "family norbeck_events_dropped counter",
        "norbeck_events_dropped_total{} 0.0",
        "family norbeck_link_errors counter",
        "norbeck_link_errors_total{} 0.0",
        "family norbeck_info gauge",
        R"(norbeck_info{library_version="1.0 \"beta\" C:\\x\nnext"} 1.0)",
    };
    c.expected.insert(c.expected.end(), kZeroEvents.begin(), kZeroEvents.end());
    cases.push_back(c);
  }
  return cases;
}

// The skip is decided at compile time, by whether the build defined a promtool path.
TEST(MetricsText, PromtoolAcceptsItWithoutLintComplaints) {
#ifndef NORBECK_PROMTOOL
  GTEST_SKIP() << "promtool not found (Debian package prometheus)";
#else
  TempDir dir;
  for (const RenderCase& c : render_cases()) {
    const std::string text = norbeckd::render_metrics(c.snapshot);
    // promtool reads the text on standard input. Its standard error is merged into output, so
    // warnings land there too.
    const CommandRun r = run_with_input(NORBECK_PROMTOOL " check metrics", text, dir);
    EXPECT_EQ(r.status, 0) << c.name << ":\n" << r.output << "\n" << text;
    // Output must be empty as well as the status zero, so any line promtool prints fails the case.
    EXPECT_EQ(r.output, "") << c.name;
  }
#endif
}

TEST(MetricsText, ThePythonClientReadsBackEveryValueAndLabel) {
  if (!python_client_available())
    GTEST_SKIP() << "the Python client (Debian package python3-prometheus-client) is missing";
  TempDir dir;
  for (const RenderCase& c : render_cases()) {
    const std::string text = norbeckd::render_metrics(c.snapshot);
    // The interpreter and script path are string macros joined with the separating space into one
    // literal at compile time.
    const CommandRun r = run_with_input(NORBECK_SYSTEM_PYTHON " " NORBECK_PARSE_METRICS, text, dir);
    // ASSERT ends the test on a failed parse, so no set comparison runs against error text.
    ASSERT_EQ(r.status, 0) << c.name << ":\n" << r.output << "\n" << text;
    const std::set<std::string> expected(c.expected.begin(), c.expected.end());
    // Both sides are sets, so only which lines appear counts, not their order.
    EXPECT_EQ(lines_of(r.output), expected) << c.name << ":\n" << text;
  }
}

// Walks the text once: each "# HELP" line starts a family that must be new and be followed at once
// by its "# TYPE" line. Every other line must begin with the current family's name.
TEST(MetricsText, EveryFamilyHasHelpAndTypeBeforeItsSamples) {
  const std::string text = norbeckd::render_metrics(everything_known());
  std::istringstream in(text);
  std::string line, family;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      // 7 is the length of "# HELP "; the name runs to the next space. For example, "# HELP
      // norbeck_up ..." gives "norbeck_up".
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(seen.insert(family).second) << "family twice: " << family;
      ASSERT_TRUE(std::getline(in, line));
      EXPECT_EQ(line.rfind("# TYPE " + family + " ", 0), 0u) << line;
      continue;
    }
    // A prefix check, so counter samples such as norbeck_events_total still match their family
    // norbeck_events.
    EXPECT_EQ(line.rfind(family, 0), 0u) << "sample outside its family: " << line;
  }
  // Thirteen, the number of families in the "everything known" expected lines.
  EXPECT_EQ(seen.size(), 13u) << text;
}

// ---------------------------------------------------------------------------
// The file.

std::vector<std::string> names_in(const std::string& dir) {
  // An unreadable directory gives an empty list. The names are sorted so they can be compared with
  // a fixed vector.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MetricsFile, ReplacedWholeWithMode0644WhateverTheUmask) {
  TempDir dir;
  const std::string path = dir / "norbeck.prom";
  std::string error;
  // With umask 077, a file created with 0644 would lose its group and other bits. Ending at 0644
  // therefore shows the mode is applied regardless of the umask.
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(norbeckd::write_file_atomically(path, "first\n", 0644, error)) << error;
  // A reader that opened the old file keeps reading the old text whole.
  std::ifstream reader(path);
  ASSERT_TRUE(norbeckd::write_file_atomically(path, "second\n", 0644, error)) << error;
  ::umask(old_mask);
  std::string old_text;
  std::getline(reader, old_text);
  EXPECT_EQ(old_text, "first");
  EXPECT_EQ(read_file(path), "second\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 keeps the permission and special bits and drops the file-type bits from
  // st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // No temporary file is left behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"norbeck.prom"});
}

TEST(MetricsFile, FailuresNameTheCauseAndLeaveNothingBehind) {
  TempDir dir;
  std::string error;
  // The directory does not exist.
  EXPECT_FALSE(norbeckd::write_file_atomically(dir / "none/x.prom", "x\n", 0644, error));
  // The message must contain the missing directory's path and the system's text for ENOENT.
  EXPECT_NE(error.find(dir / "none/"), std::string::npos) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  // The name is taken by a directory: the rename fails, the temporary file
  // goes again.
  ASSERT_EQ(::mkdir((dir / "taken.prom").c_str(), 0755), 0);
  error.clear();
  EXPECT_FALSE(norbeckd::write_file_atomically(dir / "taken.prom", "x\n", 0644, error));
  EXPECT_NE(error.find("cannot rename"), std::string::npos) << error;
  // Only the directory remains, so the temporary file was removed after the failed rename.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken.prom"});
}

// ---------------------------------------------------------------------------
// The MCU clock.

// Central European time with its daylight saving rules, written out so that
// the test needs no time zone database: 2026-03-29 01:00 UTC the clocks go
// from 02:00 to 03:00, 2026-10-25 01:00 UTC from 03:00 back to 02:00.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr std::time_t kSpringChange = 1774746000;  // 2026-03-29 01:00:00 UTC
constexpr std::time_t kAutumnChange = 1792890000;  // 2026-10-25 01:00:00 UTC

// The expected local times hold only while tz is alive.
TEST(McuClock, RequestCarriesLocalHoursMinutesSeconds) {
  const TimeZone tz(kCentralEurope);
  struct {
    timespec now;
    std::array<std::uint8_t, 3> data;
    const char* text;
  } cases[] = {
      // 2026-01-15 11:30:15 UTC is 12:30:15 in winter.
      {{1768476615, 0}, {12, 30, 15}, "12:30:15 UTC+01:00"},
      // Rounded to the nearest second, across midnight too.
      {{1768476615, 499999999}, {12, 30, 15}, "12:30:15 UTC+01:00"},
      {{1768476615, 500000000}, {12, 30, 16}, "12:30:16 UTC+01:00"},
      {{1768517999, 600000000}, {0, 0, 0}, "00:00:00 UTC+01:00"},
      // Summer: two hours ahead of UTC.
      {{kSpringChange, 0}, {3, 0, 0}, "03:00:00 UTC+02:00"},
      {{kSpringChange - 1, 0}, {1, 59, 59}, "01:59:59 UTC+01:00"},
  };
  // Nanoseconds round to the nearest second, with half a second rounding up: 499999999 stays at
  // :15 and 500000000 goes to :16. The .6 case, 1768517999.6, rounds to the next second, which is
  // local midnight.
  for (const auto& c : cases) {
    const std::tm local = norbeckd::local_time_rounded(c.now);
    EXPECT_EQ(norbeckd::rtc_request_data(local), c.data) << c.text;
    EXPECT_EQ(norbeckd::clock_text_with_offset(local), c.text);
  }
  // A leap second's tm_sec of 60 is sent as 59, so the MCU gets a second in 0..59.
  std::tm leap{};
  leap.tm_hour = 23;
  leap.tm_min = 59;
  leap.tm_sec = 60;
  EXPECT_EQ(norbeckd::rtc_request_data(leap), (std::array<std::uint8_t, 3>{23, 59, 59}));
  // "NST3:30" is 3 h 30 min behind UTC with no daylight saving. While it is alive its zone
  // applies, as the expected 08:00:15 for 11:30:15 UTC shows, and the offset is printed with
  // minutes.
  const TimeZone newfoundland("NST3:30");
  EXPECT_EQ(norbeckd::clock_text_with_offset(norbeckd::local_time_rounded({1768476615, 0})),
            "08:00:15 UTC-03:30");
}

// The next set is one day after the last, unless the UTC offset changes strictly after last and
// before then; then the change time is used. A set made exactly at the change waits a full day.
TEST(McuClock, NextSetIsADayLaterOrAtTheNextChangeOfUtcOffset) {
  const TimeZone tz(kCentralEurope);
  constexpr std::time_t kDay = 86400;
  struct {
    const char* name;
    std::time_t last, next;
  } cases[] = {
      {"an ordinary day", 1768476615, 1768476615 + kDay},
      {"the day before summer time", kSpringChange - 11 * 3600, kSpringChange},
      {"a second before summer time", kSpringChange - 1, kSpringChange},
      {"at the change: a day later", kSpringChange, kSpringChange + kDay},
      {"the day before winter time", kAutumnChange - kDay + 1, kAutumnChange},
  };
  for (const auto& c : cases) EXPECT_EQ(norbeckd::next_clock_sync(c.last), c.next) << c.name;
  // UTC0 has no offset changes, so even a second before the European change the next set is a day
  // later.
  const TimeZone utc("UTC0");
  EXPECT_EQ(norbeckd::next_clock_sync(kSpringChange - 1), kSpringChange - 1 + kDay);
}

// The host clock's sets, each at a time in milliseconds, folded into
// writes of the MCU clock with a spacing of 5 s; the writes come when the
// coalescer says (a loop that runs each due write at its time).
std::vector<long long> writes_for(const std::vector<long long>& sets) {
  using std::chrono::milliseconds;
  // Times are milliseconds since this zero time point of the coalescer's clock.
  const norbeckd::Clock::time_point t0{};
  norbeckd::ClockSetCoalescer coalescer(norbeckd::kClockSetSpacing);
  std::vector<long long> writes;
  bool has_due = false;
  long long due = 0;
  // Records a write, tells the coalescer when it happened and clears the due write, as the service
  // would after writing the MCU clock.
  const auto write = [&](long long at) {
    writes.push_back(at);
    coalescer.written(t0 + milliseconds(at));
    has_due = false;
  };
  for (const long long at : sets) {
    // A write due by the time of the next set runs before that set is handled, as if its timer
    // fired first.
    if (has_due && due <= at) write(due);
    // An empty result asks for no new write, so any write already due stays as it is.
    if (const auto when = coalescer.clock_set(t0 + milliseconds(at))) {
      const long long w = std::chrono::duration_cast<milliseconds>(*when - t0).count();
      // A time at or before the set means "write now"; a later time becomes the single due write.
      if (w <= at) {
        write(at);
      } else {
        due = w;
        has_due = true;
      }
    }
  }
  // Runs the write still due after the last set, so a storm ends with a write.
  if (has_due) write(due);
  return writes;
}

TEST(ClockSetStorm, AtMostOneWritePerSpacingAndOneAfterTheLastSet) {
  struct {
    const char* name;
    std::vector<long long> sets, writes;
  } cases[] = {
      {"one set: at once", {1000}, {1000}},
      {"a second set soon after: at the end of the spacing", {0, 1000}, {0, 5000}},
      {"sets further apart than the spacing: each at once", {0, 6000, 20000}, {0, 6000, 20000}},
      {"three sets in one spacing: one write for the last two", {0, 1000, 4000}, {0, 5000}},
      {"a set just after a coalesced write", {0, 1000, 5001}, {0, 5000, 10000}},
  };
  for (const auto& c : cases) EXPECT_EQ(writes_for(c.sets), c.writes) << c.name;

  // 9 sets a second for 27 s: 243 sets, 7 writes, the last after the storm.
  std::vector<long long> storm;
  // Sets every 111 ms from 0 up to, but not including, 27000 ms.
  for (long long at = 0; at < 27000; at += 111) storm.push_back(at);
  const std::vector<long long> writes = writes_for(storm);
  // The first write is at once, then one every 5 s. The last, at 30000, comes 5 s after the one at
  // 25000 and after the final set.
  EXPECT_EQ(writes, (std::vector<long long>{0, 5000, 10000, 15000, 20000, 25000, 30000}));
  // The last write is no earlier than the last set, so the final host time reaches the MCU.
  EXPECT_GE(writes.back(), storm.back());
}

TEST(McuClock, JumpWatcherStaysQuietUntilTheClockIsSet) {
  norbeckd::ClockJumpWatcher watcher;
  std::string error;
  ASSERT_TRUE(watcher.open(error)) << error;
  ASSERT_GE(watcher.fd(), 0);
  // A poll timeout of 0 returns at once; a result of 0 means the descriptor has nothing to read,
  // because nothing set the clock.
  pollfd p{watcher.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  EXPECT_FALSE(watcher.clock_was_set());

  // What it reports when the host clock is set is not tested here: that
  // would step this machine's clock.  What the service does with such a
  // report is (ClockSetStorm and the in-process test of McuClockSync).
  watcher.close();
  // close resets the descriptor to -1; clock_was_set stays false afterwards.
  EXPECT_EQ(watcher.fd(), -1);
  EXPECT_FALSE(watcher.clock_was_set());
}

}  // namespace
