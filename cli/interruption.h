// An interruption (Ctrl-C; on POSIX also SIGTERM, on Windows also Ctrl-Break
// and closing the console) ends norbeckctl with 130.  While a verb waits
// (for events, for norbeckd) it only wakes the wait, so that the verb can
// stop cleanly; otherwise the handler reports and exits at once.  The wait
// itself is the platform's (platform/<os>/interruption_wait.h).
#pragma once

namespace norbeck::cli {

// Installs the handlers; with `json` the report is a JSON error on standard
// output, else a line on standard error.
void install_interruption_handlers(bool json);
// From now on an interruption only wakes the waits.
void wake_on_interruption();

}  // namespace norbeck::cli
