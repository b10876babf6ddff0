// norbeckd's configuration keys, read from files: each section's keys
// taken and refused as their rows say, with the "known:" lists, the
// defaults the rows hold and the manual that names every key.  (The
// whole --check-config output is checked end to end in service_test.)
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "service_process.h"

namespace {

using norbeck::testing::TempDir;

TEST(NorbeckdConfig, EachSectionTakesAndRefusesAsItsRowsSay) {
  // sun_path holds 108 bytes including the terminating NUL, so 107 characters is the longest path
  // that fits; one character more is refused.
  const std::string longest = "/" + std::string(106, 's');  // 107 characters: fits sun_path
  struct Case {
    std::string text;
    // Refused: the error after "<file>:2: "; taken: a line describe() shows.
    std::string expected;
    bool taken;
  };
  // Beyond range checks, the rows fix how values are normalised: 0.100 is shown as 0.1, 0086400 as
  // 86400 and OFF as no, and doubled spaces in Cancellable collapse. Action words and section
  // names are case-sensitive, so Notify and [device] are refused. 18446744073709551617 is one more
  // than 2^64, so it would read as an in-range 1 if it wrapped; it must be refused instead.
  const Case cases[] = {
      {"[Device]\nPollInterval=0.0\n", "PollInterval=0", true},
      {"[Device]\nPollInterval=0.100\n", "PollInterval=0.1", true},
      {"[Device]\nPollInterval=60001ms\n",
       "[Device] PollInterval: '60001ms' is neither 0 (no requests of the service's own) nor a "
       "time from 100ms to 60s (e.g. 1, 0.5, 500ms)",
       false},
      {"[Socket]\nPath=" + longest + "\n", "Path=" + longest, true},
      {"[Socket]\nPath=" + longest + "s\n",
       "[Socket] Path: '" + longest +
           "s' is longer than 107 characters, the limit of a socket path",
       false},
      {"[Socket]\nGroup=" + std::string(33, 'g') + "\n",
       "[Socket] Group: '" + std::string(33, 'g') + "' is not a group name", false},
      {"[Shutdown]\nDelay=1\n",
       "[Shutdown] Delay: unknown key (known: PowerButtonOff, InputVoltageLow, InputVoltageHigh, "
       "DirectPowerOff, UnknownCode, GraceSec, HookTimeoutSec, ShutdownBudgetSec, Command, "
       "Cancellable)",
       false},
      {"[Shutdown]\nUnknownCode=Notify\n",
       "[Shutdown] UnknownCode: 'Notify' is not an action (poweroff, poweroff-now, notify, ignore)",
       false},
      {"[Shutdown]\nInputVoltageHigh=ignore\n", "InputVoltageHigh=ignore", true},
      {"[Shutdown]\nShutdownBudgetSec=3600.001\n",
       "[Shutdown] ShutdownBudgetSec: '3600.001' is not a number of seconds from 0.1 to 3600",
       false},
      // The reasons are the MCU's shutdown reasons and the ignition's.
      {"[Shutdown]\nCancellable= power-button-off  input-voltage-high direct-power-off\n",
       "Cancellable=power-button-off input-voltage-high direct-power-off", true},
      {"[Shutdown]\nCancellable=ignition-off voltage-low\n",
       "[Shutdown] Cancellable: 'voltage-low' is not a reason (power-button-off, "
       "input-voltage-low, "
       "input-voltage-high, direct-power-off, ignition-off)",
       false},
      {"[Ignition]\nGraceSec=64800\n", "GraceSec=64800", true},
      {"[Ignition]\nDebounceSec=60.5\n",
       "[Ignition] DebounceSec: '60.5' is not a number of seconds from 0 to 60", false},
      {"[Ignition]\nOn=x\n", "[Ignition] On: unknown key (known: Off, GraceSec, DebounceSec)",
       false},
      {"[Hooks]\nPath=/x\n", "[Hooks] Path: unknown key (known: Directory)", false},
      {"[History]\nPath=history.jsonl\n", "[History] Path: 'history.jsonl' is not an absolute path",
       false},
      {"[History]\nFile=/x\n", "[History] File: unknown key (known: Path)", false},
      {"[Control]\nPath=" + longest + "s\n",
       "[Control] Path: '" + longest +
           "s' is longer than 107 characters, the limit of a socket path",
       false},
      {"[Control]\nAdminGroup=wheel.adm\n", "AdminGroup=wheel.adm", true},
      {"[Control]\nGroup=x\n", "[Control] Group: unknown key (known: Path, AdminGroup)", false},
      {"[Metrics]\nTextfilePath=/var/lib/\n",
       "[Metrics] TextfilePath: '/var/lib/' is not an absolute file name (empty: no metrics file)",
       false},
      {"[Metrics]\nIntervalSec=0086400\n", "IntervalSec=86400", true},
      {"[Metrics]\nIntervalSec=18446744073709551617\n",
       "[Metrics] IntervalSec: '18446744073709551617' is not a number of seconds from 1 to 86400",
       false},
      {"[Clock]\nSyncMCU=OFF\n", "SyncMCU=no", true},
      {"[device]\nPort=/dev/ttyS1\n",
       "[device] Port: unknown section (known: [Device], [Socket], [Shutdown], [Ignition], "
       "[Hooks], [History], [Control], [Metrics], [Clock])",
       false},
  };
  TempDir dir;
  const std::string path = dir / "norbeckd.conf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same file is overwritten for each case, and each case loads into a fresh default config,
    // so no case sees another case's keys.
    TempDir::write_file(path, c.text);
    norbeckd::Config config = norbeckd::default_config();
    // Kept so the test can show that a refused file leaves the whole config as it was.
    const std::string before = norbeckd::describe(config);
    std::vector<std::string> errors;
    const bool taken = norbeckd::load_config(path, true, config, errors);
    EXPECT_EQ(taken, c.taken);
    if (c.taken) {
      // The newlines on both sides make the expected text match only a whole line:
      // "PollInterval=0" must not be found inside "PollInterval=0.1".
      EXPECT_NE(norbeckd::describe(config).find("\n" + c.expected + "\n"), std::string::npos)
          << norbeckd::describe(config);
    } else {
      // Exactly one error is expected, naming the file and line, and the config must be unchanged.
      EXPECT_EQ(errors, std::vector<std::string>{path + ":2: " + c.expected});
      EXPECT_EQ(norbeckd::describe(config), before);
    }
  }
}

TEST(NorbeckdConfig, EveryRowHoldsADefaultItsOwnCheckTakes) {
  norbeckd::Config config;
  // A default-constructed config receives every row's default through that row's own check, so an
  // empty error list means each default passes its check.
  EXPECT_EQ(norbeckd::config_rows().set_defaults(config), std::vector<std::string>{});
  for (const auto& row : norbeckd::config_rows().rows()) {
    // Every row must also carry a default value and non-empty documentation text.
    EXPECT_NE(row.default_value, nullptr) << row.section << " " << row.key;
    EXPECT_NE(std::string(row.doc), "") << row.section << " " << row.key;
  }
}

// norbeckd.conf(5) has a section per [Section] and a tagged paragraph
// (".BI Key= ...", ".BR Key= ...") per key: every row is there, and nothing else.
TEST(NorbeckdConfig, ManualNamesEveryKeyInItsSection) {
  // NORBECKD_CONF_MAN is a macro naming the manual page file. The test fails, rather than skips,
  // when the file cannot be opened.
  std::ifstream in(NORBECKD_CONF_MAN);
  ASSERT_TRUE(in) << NORBECKD_CONF_MAN;
  std::set<std::pair<std::string, std::string>> documented;
  // Matches a heading such as ".SH [Device]" and captures the section name.
  const std::regex section(R"(^\.SH \[(\w+)\]$)");
  const std::regex key(R"(^\.B[IR]? (\w+)=)");
  std::string line, current, previous;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, section)) {
      current = m[1];
    } else if (line.rfind(".SH", 0) == 0) {
      current.clear();
    } else if (!current.empty() && previous == ".TP" && std::regex_search(line, m, key)) {
      documented.emplace(current, m[1]);
    }
    previous = line;
  }
  std::set<std::pair<std::string, std::string>> rows;
  for (const auto& row : norbeckd::config_rows().rows()) rows.emplace(row.section, row.key);
  // Comparing the sets checks both ways: a row missing from the manual fails, and so does a
  // documented key with no row.
  EXPECT_EQ(documented, rows);
}

}  // namespace
