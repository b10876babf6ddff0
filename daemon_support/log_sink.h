// Where norbeckd and norbeck-mqtt log: the journal when systemd connected
// standard error to it (or when told so), standard error otherwise.  The
// pieces both programs' logs are made of; each program keeps its own format.
#pragma once

#include <string>

namespace norbeck::daemon {

// The text of an errno value (strerror_r: safe on any thread).
std::string errno_text(int error);

enum class LogTarget { kAuto, kJournal, kStderr };

// "auto", "journal" or "stderr"; false for anything else.
bool parse_log_target(const std::string& text, LogTarget& target);

// Whether standard error is the stream systemd connected to the journal
// (JOURNAL_STREAM names its device and inode).  Reads the environment
// (getenv): call it before any thread starts.
bool stderr_is_journal();

// Whether a log with this target goes to the journal: kJournal, or kAuto
// with standard error connected to it.  Calls stderr_is_journal() for kAuto.
bool logs_to_journal(LogTarget target);

// The word for a syslog priority on standard error: "error" (LOG_ERR and
// above), "warning", "notice", "info", "debug".
const char* level_name(int priority);

// Writes all of `text` to fd: in one write() where it can (a log line stays
// whole between threads and processes), going on after a short write or
// EINTR.  False with errno set when fd takes no more (ENOSPC when a write
// took nothing).
bool write_all(int fd, const std::string& text);

// write_all() to standard error.
bool write_stderr(const std::string& line);

}  // namespace norbeck::daemon
