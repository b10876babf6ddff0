// norbeckd's log on Windows: the Event Log under the source "norbeckd" (an
// event id per kind of line, log_events.h; the line is the insertion
// string) when the service control manager runs the service or when told
// (--log-target=journal); standard error otherwise ("norbeckd: <level>:
// message", the same lines as on Linux).
#include <windows.h>

#include "event_log.h"
#include "log.h"
#include "log_events.h"

namespace norbeckd {
namespace {

const char* level_word(int priority) {
  if (priority <= LOG_ERR) return "error";
  if (priority == LOG_WARNING) return "warning";
  if (priority == LOG_NOTICE) return "notice";
  if (priority == LOG_INFO) return "info";
  return "debug";
}

// One WriteFile, so that a line stays whole between threads.
void write_stderr_entry(int priority, const std::string& message) {
  const std::string line = std::string("norbeckd: ") + level_word(priority) + ": " + message + "\n";
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  std::size_t done = 0;
  while (done < line.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(line.size() - done);
    if (!::WriteFile(err, line.data() + done, want, &n, nullptr) || n == 0) return;
    done += n;
  }
}

const win32::EventLogSink& event_log() {
  static const win32::EventLogSink sink(L"norbeckd");
  return sink;
}

}  // namespace

Log::Log(LogTarget target) {
  journal_ = target == LogTarget::kJournal ||
             (target == LogTarget::kAuto && win32::event_log_by_default());
}

void Log::write(int priority, const std::string& message,
                std::initializer_list<LogField> fields) const {
  if (!journal_) {
    write_stderr_entry(priority, message);
    return;
  }
  const LogEventId id = classify_log_line(priority, message, fields);
  if (!event_log().report(win32::event_type_for(priority), static_cast<std::uint32_t>(id),
                          message)) {
    // No Event Log to take it: standard error rather than nothing.
    write_stderr_entry(priority, message);
  }
}

}  // namespace norbeckd
