// SIGINT and SIGTERM end norbeckctl with 130.  While a verb waits (for
// events) they only wake it, through a descriptor, so that it can stop the
// line cleanly; otherwise the handler reports and exits at once.
#pragma once

namespace norbeck::cli {

// Installs the handlers; with `json` the report is a JSON error on standard
// output, else a line on standard error.
void install_interruption_handlers(bool json);
// From now on a signal only makes interruption_fd() readable.
void wake_on_interruption();
// Readable once a signal came after wake_on_interruption(); -1 when no
// pipe could be made.
int interruption_fd();

}  // namespace norbeck::cli
