/*
 * Writes each log line either to the journal as structured fields or to standard error as one
 * plain line; which one is chosen once when the Log is made.
 */
#include "log.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace norbeckd {
namespace {

// Whether standard error is the stream systemd connected to the journal.
bool stderr_is_journal() {
  // JOURNAL_STREAM holds "device:inode". Standard error counts as the journal only when fstat
  // matches both numbers, so the variable inherited by a process whose standard error was
  // redirected is ignored.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

// The word for the standard error line; any priority above LOG_INFO gives debug.
const char* level(int priority) {
  switch (priority) {
    case LOG_EMERG:
    case LOG_ALERT:
    case LOG_CRIT:
    case LOG_ERR: return "error";
    case LOG_WARNING: return "warning";
    case LOG_NOTICE: return "notice";
    case LOG_INFO: return "info";
    default: return "debug";
  }
}

}  // namespace

// target is set only for a known word; any other text returns false and leaves it unchanged.
bool parse_log_target(const std::string& text, LogTarget& target) {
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

Log::Log(LogTarget target) {
  // An explicit stderr never uses the journal, whatever JOURNAL_STREAM says.
  journal_ = target == LogTarget::kJournal || (target == LogTarget::kAuto && stderr_is_journal());
}

void Log::write(int priority, const std::string& message,
                std::initializer_list<LogField> fields) const {
  if (!journal_) {
    const std::string line = std::string("norbeckd: ") + level(priority) + ": " + message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return;
  }
  std::vector<std::string> items;
  // Three fixed fields plus one per extra field.
  items.reserve(3 + fields.size());
  items.push_back("MESSAGE=" + message);
  items.push_back("PRIORITY=" + std::to_string(priority));
  items.push_back("SYSLOG_IDENTIFIER=norbeckd");
  for (const LogField& f : fields)
    items.push_back(std::string("NORBECKD_") + f.first + "=" + f.second);
  std::vector<iovec> iov;
  iov.reserve(items.size());
  // iov points into the strings of items, which live until sd_journal_sendv returns.
  for (std::string& s : items) iov.push_back({s.data(), s.size()});
  // A negative result is a failed send.
  if (sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) < 0) {
    // No journal to take it: standard error rather than nothing.
    const std::string line = std::string("norbeckd: ") + level(priority) + ": " + message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
}

}  // namespace norbeckd
