/*
 * Maps a log line, from its priority, message and fields, to a LogEventId, and lists each id with
 * a name. classify_log_line checks fields first in a fixed order, where the first match wins, then
 * message prefixes, and falls back to the priority. The EVENT field is looked up in a table of
 * history kinds.
 */
#include "log_events.h"

#include <cstring>

namespace norbeckd {
namespace {

using Fields = std::initializer_list<std::pair<const char*, std::string>>;

// First field with exactly that name, or null. The pointer refers into the caller's initializer
// list and is valid only while that list exists.
const std::string* field(Fields fields, const char* name) {
  for (const auto& f : fields)
    if (std::strcmp(f.first, name) == 0) return &f.second;
  return nullptr;
}

bool starts_with(const std::string& text, const char* prefix) {
  // compare clamps to the text's length, so a text shorter than the prefix never matches.
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Syslog numbers: 0 to 3 (emergency to error) give kError, 4 (warning) gives kWarning, 5 and above
// give kInformation.
LogEventId by_priority(int priority) {
  if (priority <= 3) return LogEventId::kError;
  if (priority == 4) return LogEventId::kWarning;
  return LogEventId::kInformation;
}

// The supervisor's history kinds (EVENT field).
LogEventId by_history_kind(const std::string& kind, int priority) {
  struct Row {
    const char* kind;
    LogEventId id;
  };
  // ignition-on and ignition-off share one id.
  static constexpr Row kRows[] = {
      {"mcu-connected", LogEventId::kMcuConnected},
      {"mcu-lost", LogEventId::kMcuLost},
      {"mcu-silent", LogEventId::kMcuSilent},
      {"mcu-answering", LogEventId::kMcuAnswering},
      {"alarm", LogEventId::kAlarm},
      {"shutdown", LogEventId::kShutdownEvent},
      {"shutdown-pending", LogEventId::kShutdownPending},
      {"shutdown-cancelled", LogEventId::kShutdownCancelled},
      {"shutdown-now", LogEventId::kShutdownCommitted},
      {"decision", LogEventId::kShutdownDecision},
      {"ignition-on", LogEventId::kIgnition},
      {"ignition-off", LogEventId::kIgnition},
  };
  // A linear search over twelve rows; an unknown kind falls back to the priority. A decision entry
  // at LOG_ERR (3) gives kPowerOffFailed, at LOG_NOTICE kShutdownDecision.
  for (const Row& r : kRows)
    if (kind == r.kind) {
      // The shutdown command's end is a decision entry; its failure is the
      // power-off's failure.
      if (r.id == LogEventId::kShutdownDecision && priority <= 3)
        return LogEventId::kPowerOffFailed;
      return r.id;
    }
  return by_priority(priority);
}

}  // namespace

// Built on first use and returned by reference for the rest of the program's life.
const std::vector<LogEventKind>& log_event_kinds() {
  static const std::vector<LogEventKind> kinds = {
      {LogEventId::kInformation, "information"},
      {LogEventId::kWarning, "warning"},
      {LogEventId::kError, "error"},
      {LogEventId::kServiceStarted, "service-started"},
      {LogEventId::kServiceStopping, "service-stopping"},
      {LogEventId::kServiceStopped, "service-stopped"},
      {LogEventId::kServiceListening, "service-listening"},
      {LogEventId::kConfigError, "config-error"},
      {LogEventId::kConfigReloaded, "config-reloaded"},
      {LogEventId::kMcuConnected, "mcu-connected"},
      {LogEventId::kMcuLost, "mcu-lost"},
      {LogEventId::kMcuSilent, "mcu-silent"},
      {LogEventId::kMcuAnswering, "mcu-answering"},
      {LogEventId::kMcuLineOpen, "mcu-line-open"},
      {LogEventId::kMcuLineDown, "mcu-line-down"},
      {LogEventId::kAlarm, "alarm"},
      {LogEventId::kShutdownEvent, "shutdown-event"},
      {LogEventId::kShutdownPending, "shutdown-pending"},
      {LogEventId::kShutdownCancelled, "shutdown-cancelled"},
      {LogEventId::kShutdownCommitted, "shutdown-committed"},
      {LogEventId::kShutdownDecision, "shutdown-decision"},
      {LogEventId::kIgnition, "ignition"},
      {LogEventId::kHookFailed, "hook-failed"},
      {LogEventId::kHookOutput, "hook-output"},
      {LogEventId::kPowerOff, "power-off"},
      {LogEventId::kPowerOffDryRun, "power-off-dry-run"},
      {LogEventId::kPowerOffFailed, "power-off-failed"},
      {LogEventId::kClientRefused, "client-refused"},
      {LogEventId::kClient, "client"},
      {LogEventId::kControl, "control"},
      {LogEventId::kHistory, "history"},
      {LogEventId::kMetrics, "metrics"},
      {LogEventId::kMcuClock, "mcu-clock"},
  };
  return kinds;
}

LogEventId classify_log_line(int priority, const std::string& message, Fields fields) {
  // EVENT beats every other field, so a history line that also carries PROGRAM still maps by its
  // kind.
  if (const std::string* kind = field(fields, "EVENT")) return by_history_kind(*kind, priority);
  if (field(fields, "COMMAND") != nullptr)
    return starts_with(message, "would run: ") ? LogEventId::kPowerOffDryRun
                                               : LogEventId::kPowerOff;
  // priority <= 4 includes warnings. A hook that ended non-zero is logged at LOG_WARNING and gives
  // kHookFailed; its output, at LOG_INFO, gives kHookOutput.
  if (const std::string* program = field(fields, "PROGRAM")) {
    // The shutdown command runs as the program "command"; hooks by name.
    if (*program == "command")
      return priority <= 4 ? LogEventId::kPowerOffFailed : LogEventId::kPowerOff;
    return priority <= 4 ? LogEventId::kHookFailed : LogEventId::kHookOutput;
  }
  // A hook skipped at LOG_INFO, such as an editor's leftover, gives plain information; skips at
  // LOG_WARNING give kHookFailed.
  if (field(fields, "HOOK") != nullptr || field(fields, "HOOK_DIR") != nullptr)
    return priority <= 4 ? LogEventId::kHookFailed : LogEventId::kInformation;
  if (const std::string* link = field(fields, "LINK"))
    return *link == "up" ? LogEventId::kMcuLineOpen : LogEventId::kMcuLineDown;
  // "refus" matches both "refused" and "refusing" in any message not caught by the fields above.
  if (field(fields, "REFUSED") != nullptr || contains(message, "refus"))
    return LogEventId::kClientRefused;
  if (field(fields, "CLIENT_PID") != nullptr || field(fields, "CLIENTS") != nullptr)
    return LogEventId::kClient;
  if (field(fields, "CONTROL") != nullptr) return LogEventId::kControl;
  if (field(fields, "HISTORY") != nullptr) return LogEventId::kHistory;
  if (field(fields, "METRICS_FILE") != nullptr) return LogEventId::kMetrics;
  if (field(fields, "MCU_CLOCK") != nullptr || starts_with(message, "MCU clock"))
    return LogEventId::kMcuClock;
  // Message prefixes come only after every field test, so a line with one of those fields is never
  // classed by its text.
  if (starts_with(message, "configuration error")) return LogEventId::kConfigError;
  if (starts_with(message, "configuration reloaded")) return LogEventId::kConfigReloaded;
  if (starts_with(message, "listening on ")) return LogEventId::kServiceListening;
  if (starts_with(message, "stopping on ")) return LogEventId::kServiceStopping;
  if (starts_with(message, "running the shutdown command")) return LogEventId::kPowerOff;
  if (starts_with(message, "cannot run the shutdown command") ||
      starts_with(message, "the shutdown command has already run") ||
      starts_with(message, "cannot power off"))
    return LogEventId::kPowerOffFailed;
  if (starts_with(message, "powering off")) return LogEventId::kPowerOff;
  // "would " catches dry-run lines that carry no COMMAND field; the more specific prefixes above
  // are tested first.
  if (starts_with(message, "would ")) return LogEventId::kPowerOffDryRun;
  // No rule matched: the priority alone decides.
  return by_priority(priority);
}

}  // namespace norbeckd
