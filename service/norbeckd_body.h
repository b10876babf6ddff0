// norbeckd's body, the same on every platform: the server and the modules
// around it (history, shutdown supervisor, control endpoint, metrics, MCU
// clock) on one event loop, run until the host asks the server to stop.
// The platform's main() parses the command line, reads the configuration
// and starts it (detached or under systemd on Linux, under the service
// control manager or in the foreground on Windows).
#pragma once

#include "event_loop.h"
#include "log.h"
#include "server.h"

namespace norbeckd {

// Returns the exit status: 0 after a stop, 1 when the service could not
// start (said in the log).
int run_norbeckd(norbeck::daemon::EventLoop& loop, const Log& log, const ServerOptions& options);

}  // namespace norbeckd
