/*
 * Runs the service body either under the service control manager or in a console. run_under_scm
 * stores its settings in one function-static ScmService, points g_service at it and blocks in
 * StartServiceCtrlDispatcherW. The dispatcher calls service_main, and so main, which registers the
 * control handler, reports START_PENDING, runs the body, logs the stop and reports STOPPED.
 * Control requests arrive in the handler's thread and go through request_stop, which posts on_stop
 * to the loop at most once. status_, guarded by mutex_, is shared by that thread and the body's
 * callbacks. In the foreground, console_handler reaches the Poster and host through globals set by
 * run_in_foreground.
 */
#include "scm_host.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "event_log.h"
#include "log_events.h"

namespace norbeckd {

const char* stop_request_name(StopRequest request) {
  switch (request) {
    case StopRequest::kStop: return "stop";
    case StopRequest::kShutdown: return "shutdown";
    case StopRequest::kPreshutdown: return "preshutdown";
  }
  // Reached only for a value outside the enumeration.
  return "stop";
}

namespace win32 {
namespace {

constexpr DWORD kFirstStartHintMs = 30000;
constexpr DWORD kFirstStopHintMs = 30000;
// Advertised only while RUNNING; every other state accepts no control.
constexpr DWORD kAccepted =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

// Clamps to what a DWORD hint can carry: 0 or negative gives 0, 45 s gives 45000, and anything
// above 0x7fffffff gives 0x7fffffff.
DWORD hint_ms(std::chrono::milliseconds hint) {
  if (hint.count() <= 0) return 0;
  if (hint.count() > 0x7fffffff) return 0x7fffffff;
  return static_cast<DWORD>(hint.count());
}

// The one service of this process: ServiceMain and the handler have no
// other way to reach it.
class ScmService final : public ServiceHostCallbacks {
 public:
  std::wstring name;
  std::wstring source;
  Poster post;
  ServiceBody body;
  ScmRun result;

  void main() {
    // The handle must exist before any SetServiceStatus, so a failure here returns before any
    // status is reported.
    handle_ = ::RegisterServiceCtrlHandlerExW(name.c_str(), &ScmService::handler, this);
    if (handle_ == nullptr) {
      result.outcome = ScmRun::Outcome::kFailed;
      result.error = "RegisterServiceCtrlHandlerExW failed: " + error_text(::GetLastError());
      return;
    }
    set_state(SERVICE_START_PENDING, kFirstStartHintMs);
    result.outcome = ScmRun::Outcome::kRan;
    set_event_log_by_default(true);
    // Blocks until the body's loop has ended.
    result.exit_code = body(*this);
    const EventLogSink log(source);
    const std::string how = result.exit_code == 0
                                ? std::string("stopped")
                                : "stopped with exit code " + std::to_string(result.exit_code) +
                                      " (the service failed; the failure actions restart it)";
    log.report(result.exit_code == 0 ? EventType::kInformation : EventType::kError,
               static_cast<std::uint32_t>(LogEventId::kServiceStopped),
               "norbeckd " + how + " (pid " + std::to_string(::GetCurrentProcessId()) + ")");
    // Once STOPPED is reported under the lock, request_stop refuses every later control.
    std::lock_guard<std::mutex> lock(mutex_);
    status_.dwWin32ExitCode = result.exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    // A negative exit code wraps when cast: -1 becomes 0xFFFFFFFF.
    status_.dwServiceSpecificExitCode = static_cast<DWORD>(result.exit_code);
    set_state_locked(SERVICE_STOPPED, 0);
  }

  void starting(std::chrono::milliseconds wait_hint) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Extends only an ongoing start; each call raises the checkpoint by one.
    if (status_.dwCurrentState == SERVICE_START_PENDING)
      set_state_locked(SERVICE_START_PENDING, hint_ms(wait_hint));
  }

  void ready() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A repeated call, or a call after a stop request, returns here, so the started event is
      // logged only once.
      if (status_.dwCurrentState != SERVICE_START_PENDING) return;
      set_state_locked(SERVICE_RUNNING, 0);
    }
    const EventLogSink log(source);
    log.report(EventType::kInformation, static_cast<std::uint32_t>(LogEventId::kServiceStarted),
               "norbeckd running (pid " + std::to_string(::GetCurrentProcessId()) + ")");
  }

  void stopping(std::chrono::milliseconds wait_hint) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each repeated call while STOP_PENDING raises the checkpoint.
    if (status_.dwCurrentState == SERVICE_STOPPED) return;
    set_state_locked(SERVICE_STOP_PENDING, hint_ms(wait_hint));
  }

 private:
  static DWORD WINAPI handler(DWORD control, DWORD /*type*/, LPVOID /*data*/, LPVOID context) {
    auto* self = static_cast<ScmService*>(context);
    switch (control) {
      // NO_ERROR makes the manager keep the last status that was reported.
      case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
      case SERVICE_CONTROL_STOP: return self->request_stop(StopRequest::kStop);
      case SERVICE_CONTROL_SHUTDOWN: return self->request_stop(StopRequest::kShutdown);
      case SERVICE_CONTROL_PRESHUTDOWN: return self->request_stop(StopRequest::kPreshutdown);
      default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // In the handler's thread: STOP_PENDING at once, the request to the loop.
  DWORD request_stop(StopRequest request) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Controls are refused while START_PENDING and after STOPPED.
      if (status_.dwCurrentState != SERVICE_RUNNING &&
          status_.dwCurrentState != SERVICE_STOP_PENDING)
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      // A second request, such as preshutdown followed by shutdown, is acknowledged without
      // posting on_stop again.
      if (stop_posted_) return NO_ERROR;
      // Under the lock: the body has not returned yet (its loop is alive).
      // A loop whose queue is full refuses: the caller may ask again.
      if (!post([this, request] {
            if (on_stop) on_stop(request);
          }))
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      // Set only after the post succeeds, so a refused post leaves a retry possible.
      stop_posted_ = true;
      set_state_locked(SERVICE_STOP_PENDING, kFirstStopHintMs);
    }
    // Logging happens outside the lock.
    const EventLogSink log(source);
    log.report(EventType::kInformation, static_cast<std::uint32_t>(LogEventId::kServiceStopping),
               std::string("norbeckd stopping: ") + stop_request_name(request) +
                   " request from the service control manager");
    return NO_ERROR;
  }

  void set_state(DWORD state, DWORD hint) {
    std::lock_guard<std::mutex> lock(mutex_);
    set_state_locked(state, hint);
  }

  void set_state_locked(DWORD state, DWORD hint) {
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    // A new pending state starts its checkpoints again at 1.
    status_.dwCheckPoint =
        pending ? (state == status_.dwCurrentState ? status_.dwCheckPoint + 1 : 1) : 0;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted = state == SERVICE_RUNNING ? kAccepted : 0;
    status_.dwWaitHint = pending ? hint : 0;
    ::SetServiceStatus(handle_, &status_);
  }

  std::mutex mutex_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  SERVICE_STATUS status_{};
  bool stop_posted_ = false;
};

// Set before the dispatcher starts; service_main receives no context of its own.
ScmService* g_service = nullptr;

void WINAPI service_main(DWORD /*argc*/, LPWSTR* /*argv*/) { g_service->main(); }

// The foreground's stop: Ctrl+C, Ctrl+Break, the console closed.
Poster* g_foreground_post = nullptr;
ServiceHostCallbacks* g_foreground = nullptr;
std::atomic<bool> g_foreground_stop_posted{false};

BOOL WINAPI console_handler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      // The exchange lets only the first event post. If the loop refuses the post, the flag is
      // cleared so the next event tries again. Returning TRUE suppresses the default termination;
      // other events get FALSE and go on to the next handler.
      if (!g_foreground_stop_posted.exchange(true)) {
        ServiceHostCallbacks* host = g_foreground;
        const bool taken = (*g_foreground_post)([host] {
          if (host->on_stop) host->on_stop(StopRequest::kStop);
        });
        if (!taken) g_foreground_stop_posted = false;  // the next Ctrl+C tries again
      }
      return TRUE;
    default: return FALSE;
  }
}

// No manager to report to, so every callback does nothing.
class ForegroundHost final : public ServiceHostCallbacks {
 public:
  void starting(std::chrono::milliseconds /*wait_hint*/) override {}
  void ready() override {}
  void stopping(std::chrono::milliseconds /*wait_hint*/) override {}
};

}  // namespace

ScmRun run_under_scm(const std::wstring& service_name, const std::wstring& event_source,
                     Poster post, ServiceBody body) {
  // Static so it outlives the dispatcher's threads; a second call would reassign its fields.
  static ScmService service;
  service.name = service_name;
  service.source = event_source;
  service.post = std::move(post);
  service.body = std::move(body);
  g_service = &service;
  // A non-const copy, because the table entry takes a non-const wchar_t*.
  std::wstring name = service_name;
  const SERVICE_TABLE_ENTRYW table[] = {{name.data(), &service_main}, {nullptr, nullptr}};
  // Blocks until the service has stopped, so service.result has been filled by main on return.
  if (!::StartServiceCtrlDispatcherW(table)) {
    const DWORD e = ::GetLastError();
    ScmRun r;
    // This error is what a process started from a console receives.
    if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      r.outcome = ScmRun::Outcome::kNotAService;
      r.error =
          "not started by the service control manager: install the service with --install and "
          "start it (sc start norbeckd), or run it in a console with --foreground";
    } else {
      r.outcome = ScmRun::Outcome::kFailed;
      r.error = "StartServiceCtrlDispatcherW failed: " + error_text(e);
    }
    return r;
  }
  return service.result;
}

int run_in_foreground(Poster post, const ServiceBody& body) {
  // Static so the pointers console_handler reads stay valid.
  static Poster stored;
  static ForegroundHost host;
  stored = std::move(post);
  g_foreground_post = &stored;
  g_foreground = &host;
  ::SetConsoleCtrlHandler(&console_handler, TRUE);
  const int code = body(host);
  ::SetConsoleCtrlHandler(&console_handler, FALSE);
  return code;
}

}  // namespace win32
}  // namespace norbeckd
