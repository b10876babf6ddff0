// The system that runs norbeckd's server, as the server sees it: how it is
// asked to reload or stop, and what it is told of the server's state.  On
// Linux that is systemd (signals, sd_notify, the watchdog, the readiness
// pipe of a detached start); on Windows the service control manager.
// Portable: no system headers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "event_loop.h"

namespace norbeckd {

class ServerHost {
 public:
  struct Requests {
    // Re-read the configuration (SIGHUP).
    std::function<void()> reload;
    // Stop; `why` completes the log line "stopping on <why>" ("Terminated",
    // "a stop request from the service control manager").
    std::function<void(const std::string& why)> stop;
  };

  virtual ~ServerHost() = default;
  // Sets up the requests on the loop; false with `error` when it cannot.
  virtual bool start(norbeck::daemon::EventLoop& loop, Requests requests, std::string& error) = 0;
  // Ready for programs (the data endpoint listens), with the status line.
  virtual void ready(const std::string& status) = 0;
  // The status line has changed.
  virtual void status(const std::string& status) = 0;
  // A reload begins; ready() follows when it has ended.
  virtual void reloading() = 0;
  // The loop has ended: the server stops.
  virtual void stopping() = 0;
};

// The platform's host: systemd and signals on Linux (`ready_fd`, when not
// -1, is written "1" and closed once ready: the detached start's parent
// waits for it), the service control manager's callbacks on Windows (set
// with set_platform_host_callbacks() in service/platform/win32).
std::unique_ptr<ServerHost> make_platform_host(int ready_fd);

}  // namespace norbeckd
