// norbeckd under the Windows service control manager, or in the foreground.
//
// The body is `int run(ServiceHostCallbacks&)` bound to the service's event
// loop; it runs in the service's main thread (ServiceMain) or, in the
// foreground, in the caller's thread.  Stop requests arrive in another
// thread (the control handler, the console's Ctrl+C handler): the host only
// hands them to the loop through `post`, and the body's on_stop runs there.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "service_host.h"

namespace norbeckd::win32 {

// Runs fn in the loop's thread; callable from any thread.  False when the
// loop did not take it (its queue of posted work is full).
using Poster = std::function<bool(std::function<void()>)>;
// The service's body: returns its exit code (0: stopped cleanly).
using ServiceBody = std::function<int(ServiceHostCallbacks&)>;

// The Poster of a loop with a thread-safe `post(std::function<void()>)`
// returning bool (norbeck::daemon::EventLoop on Windows) or nothing.
template <class Loop>
Poster poster_of(Loop& loop) {
  return [&loop](std::function<void()> fn) {
    if constexpr (std::is_void_v<decltype(loop.post(std::move(fn)))>) {
      loop.post(std::move(fn));
      return true;
    } else {
      return static_cast<bool>(loop.post(std::move(fn)));
    }
  };
}

struct ScmRun {
  enum class Outcome {
    kRan,          // the body ran under the service control manager
    kNotAService,  // not started by the service control manager
    kFailed,       // the dispatcher or the handler could not be set up
  };
  Outcome outcome = Outcome::kFailed;
  int exit_code = 1;  // the body's, when it ran
  std::string error;  // kNotAService, kFailed: what happened
};

// Connects to the service control manager (StartServiceCtrlDispatcherW, own
// process) as `service_name` and runs the body in ServiceMain: START_PENDING
// (checkpoint 1, wait hint 30 s) at once, RUNNING at ready(), STOP_PENDING at
// a stop request or stopping(), STOPPED with the body's exit code
// (ERROR_SERVICE_SPECIFIC_ERROR and the code when it is not 0).  Writes
// "service started" and "service stopped" to the Event Log (source
// `event_source`).  Returns when the service has stopped.  One call per
// process.
ScmRun run_under_scm(const std::wstring& service_name, const std::wstring& event_source,
                     Poster post, ServiceBody body);

// Runs the body in this thread, Ctrl+C, Ctrl+Break and closing the console
// asking it to stop (kStop).  Returns the body's exit code.
int run_in_foreground(Poster post, const ServiceBody& body);

// The same with the body as `int run(Loop&, ServiceHostCallbacks&)`: the
// shape norbeckd's main wires its Server into.
template <class Loop, class Body>
ScmRun run_loop_under_scm(const std::wstring& service_name, const std::wstring& event_source,
                          Loop& loop, Body body) {
  return run_under_scm(service_name, event_source, poster_of(loop),
                       [&loop, &body](ServiceHostCallbacks& host) { return body(loop, host); });
}

template <class Loop, class Body>
int run_loop_in_foreground(Loop& loop, Body body) {
  return run_in_foreground(poster_of(loop),
                           [&loop, &body](ServiceHostCallbacks& host) { return body(loop, host); });
}

}  // namespace norbeckd::win32
