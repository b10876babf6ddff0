// What norbeckd's body and the host that runs it tell each other: the host
// is the Windows service control manager's side (service/platform/win32/
// service_host.h) or a console in the foreground.  Portable: no system
// headers.
#pragma once

#include <chrono>
#include <functional>

namespace norbeckd {

// Why the service is asked to stop.
enum class StopRequest {
  kStop,         // "sc stop", "net stop", the Services console, Ctrl+C in the foreground
  kShutdown,     // the system shuts down (SERVICE_CONTROL_SHUTDOWN)
  kPreshutdown,  // the system is about to shut down (SERVICE_CONTROL_PRESHUTDOWN)
};

// The text for a stop request: "stop", "shutdown", "preshutdown".
const char* stop_request_name(StopRequest request);

// Handed to the service's body, `int run(EventLoop&, ServiceHostCallbacks&)`.
// The body calls these in its loop's thread; the host calls on_stop in the
// same thread (posted to the loop from the control handler's thread).
class ServiceHostCallbacks {
 public:
  virtual ~ServiceHostCallbacks() = default;
  // Still starting: one more checkpoint; the next one (or ready()) comes
  // within wait_hint, or the service control manager takes the start as
  // failed.  The host reports the first checkpoint itself (30 s).
  virtual void starting(std::chrono::milliseconds wait_hint) = 0;
  // Ready for programs: RUNNING; from now on stop, shutdown and preshutdown
  // are accepted.  Set on_stop first.
  virtual void ready() = 0;
  // Stopping: STOP_PENDING with one more checkpoint; the host reports the
  // first one itself when a stop request arrives.  Call it again during a
  // long stop (hooks that still run), each time within the last wait hint.
  virtual void stopping(std::chrono::milliseconds wait_hint) = 0;

  // Set by the body before ready(): called in the loop's thread once per
  // stop request (a later request while stopping is not passed on).  It
  // must lead the body to return; the body's return value is the exit code
  // (0: stopped; else the service failed, and the service control manager
  // restarts it after the failure actions' delay).
  std::function<void(StopRequest)> on_stop;
};

}  // namespace norbeckd
