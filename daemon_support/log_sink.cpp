/*
 * Turns the log target setting into LogTarget, decides whether a target means the journal, and
 * gives the word standard error shows for a syslog priority.
 */
#include "log_sink.h"

#include "log_priority.h"

namespace norbeck::daemon {
bool parse_log_target(const std::string& text, LogTarget& target) {
  // Exact, case-sensitive words; `target` is left unchanged when the text is none of them.
  if (text == "auto")
    target = LogTarget::kAuto;
  else if (text == "journal")
    target = LogTarget::kJournal;
  else if (text == "stderr")
    target = LogTarget::kStderr;
  else
    return false;
  return true;
}

bool logs_to_journal(LogTarget target) {
  // For kAuto this asks stderr_is_journal() on every call.
  return target == LogTarget::kJournal || (target == LogTarget::kAuto && stderr_is_journal());
}

const char* level_name(int priority) {
  switch (priority) {
    case LOG_EMERG:
    case LOG_ALERT:
    case LOG_CRIT:
    case LOG_ERR: return "error";
    case LOG_WARNING: return "warning";
    case LOG_NOTICE: return "notice";
    case LOG_INFO: return "info";
    // Any other value, including numbers outside the syslog range, reads as "debug".
    default: return "debug";
  }
}

}  // namespace norbeck::daemon
