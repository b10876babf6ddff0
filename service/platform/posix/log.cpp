/*
 * Writes log entries to the systemd journal with structured fields, or to standard error when the
 * target is not the journal or the journal refuses the entry.
 */
#include "log.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <vector>

namespace norbeckd {
namespace {

// "norbeckd: <level>: message" on standard error.
void write_stderr_entry(int priority, const std::string& message) {
  (void)norbeck::daemon::write_stderr(
      std::string("norbeckd: ") + norbeck::daemon::level_name(priority) + ": " + message + "\n");
}

}  // namespace

Log::Log(LogTarget target) { journal_ = norbeck::daemon::logs_to_journal(target); }

void Log::write(int priority, const std::string& message,
                std::initializer_list<LogField> fields) const {
  if (!journal_) {
    write_stderr_entry(priority, message);
    return;
  }
  std::vector<std::string> items;
  items.reserve(3 + fields.size());
  items.push_back("MESSAGE=" + message);
  items.push_back("PRIORITY=" + std::to_string(priority));
  items.push_back("SYSLOG_IDENTIFIER=norbeckd");
  // {"METRICS_FILE", "/x"} becomes NORBECKD_METRICS_FILE=/x.
  for (const LogField& f : fields)
    items.push_back(std::string("NORBECKD_") + f.first + "=" + f.second);
  std::vector<iovec> iov;
  iov.reserve(items.size());
  // The iovecs point into the strings of items, which are left unchanged until sd_journal_sendv
  // returns.
  for (std::string& s : items) iov.push_back({s.data(), s.size()});
  if (sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) < 0) {
    // No journal to take it: standard error rather than nothing.
    write_stderr_entry(priority, message);
  }
}

}  // namespace norbeckd
