// The kinds of norbeckd's log lines, each with the event id it has in the
// Windows Event Log (the message table service/platform/win32/messages.mc
// gives each id its text; the log line itself is the insertion string %1).
// Portable: the classification is plain text and fields, so it is the same
// on every platform and testable anywhere.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace norbeckd {

// Kept in step with messages.mc: a test reads every id's text back out of
// the built norbeckd.exe.  Numbers are never reused for another kind.
enum class LogEventId : std::uint32_t {
  kInformation = 1000,  // any other line, by its priority
  kWarning = 1001,
  kError = 1002,
  kServiceStarted = 1100,  // the service control manager was told RUNNING
  kServiceStopping = 1101,
  kServiceStopped = 1102,
  kServiceListening = 1103,  // "listening on ..."
  kConfigError = 1110,
  kConfigReloaded = 1111,
  kMcuConnected = 1200,  // the line is up: the MCU answered on the port
  kMcuLost = 1201,       // the line was lost (port gone, closed)
  kMcuSilent = 1202,     // the line is open but the MCU stopped answering
  kMcuAnswering = 1203,  // it answers again
  kMcuLineOpen = 1204,   // the port opened
  kMcuLineDown = 1205,   // the port could not be opened, was lost or closed
  kAlarm = 1300,
  kShutdownEvent = 1301,  // the MCU sent a shutdown event
  kShutdownPending = 1302,
  kShutdownCancelled = 1303,
  kShutdownCommitted = 1304,
  kShutdownDecision = 1305,
  kIgnition = 1306,
  kHookFailed = 1400,  // a hook could not start, failed, ran too long, was skipped
  kHookOutput = 1401,
  kPowerOff = 1500,  // the command, or Windows' own power-off, started
  kPowerOffDryRun = 1501,
  kPowerOffFailed = 1502,
  kClientRefused = 1600,
  kClient = 1601,
  kControl = 1602,
  kHistory = 1700,
  kMetrics = 1701,
  kMcuClock = 1702,
};

// One log line's kind: id and a short name (for tests and docs).
struct LogEventKind {
  LogEventId id;
  const char* name;
};

// Every kind, in id order.
const std::vector<LogEventKind>& log_event_kinds();

// The event id of a log line: from its fields first (EVENT, PROGRAM,
// COMMAND, HOOK, CLIENT_PID, HISTORY, ...), then from how its text begins,
// else kInformation/kWarning/kError by its priority (syslog numbers:
// 3 error and above, 4 warning, 5 and below information).
LogEventId classify_log_line(int priority, const std::string& message,
                             std::initializer_list<std::pair<const char*, std::string>> fields);

}  // namespace norbeckd
