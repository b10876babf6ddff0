// norbeckd's log: the journal, with structured fields, when it runs under
// systemd (or --log-target=journal); standard error otherwise.  On Windows
// the system's log is the Event Log (source "norbeckd", an event id per
// kind of line: log_events.h) when the service control manager runs the
// service, standard error in the foreground.  The implementations are
// platform/posix/log.cpp and platform/win32/log.cpp.
#pragma once

#include "log_priority.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "log_sink.h"

namespace norbeckd {

// auto, journal or stderr.
using norbeck::daemon::LogTarget;
// The text of an errno value, safe on any thread.
using norbeck::daemon::errno_text;

// An extra journal field: NAME (upper case) and value.
using LogField = std::pair<const char*, std::string>;

class Log {
 public:
  // kAuto: the journal when standard error is connected to it
  // (JOURNAL_STREAM names it), standard error otherwise.
  explicit Log(LogTarget target);

  bool to_journal() const { return journal_; }
  // One entry.  priority: LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO.
  // Standard error gets "norbeckd: <level>: message"; the journal gets
  // MESSAGE, PRIORITY, SYSLOG_IDENTIFIER and the fields as NORBECKD_<NAME>.
  void write(int priority, const std::string& message,
             std::initializer_list<LogField> fields = {}) const;

 private:
  bool journal_ = false;
};

}  // namespace norbeckd
