// A stand-in for norbeckd.exe in the service tests under Wine: the real
// service shell (service/platform/win32: the host, --install/--uninstall,
// the Event Log sink and the message table) around a minimal body that is
// ready at once and stops when asked.  Not the product: norbeckd.exe runs
// its Server in the same host.
//   norbeck_scm_test_service.exe --install | --uninstall
//   norbeck_scm_test_service.exe --foreground     Ctrl+C stops it
//   norbeck_scm_test_service.exe                  under the service control manager
// Under the service control manager the body takes two values from
// HKLM\SYSTEM\CurrentControlSet\Services\norbeckd\Parameters (test knobs of
// this program only): ExitCode (DWORD, the code it stops with) and
// StartDelayMs (DWORD, how long it stays START_PENDING, with a checkpoint
// every 500 ms).
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "installer.h"
#include "log.h"
#include "scm_host.h"

namespace {

// The smallest loop with a thread-safe post(): stands in for the service's
// EventLoop here.
class TestLoop {
 public:
  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    wake_.notify_one();
  }
  // Runs posted work until stop() (from posted work).
  void run() {
    while (!stopped_) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  void stop() { stopped_ = true; }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
};

DWORD parameter(const wchar_t* name, DWORD fallback) {
  DWORD value = 0, size = sizeof value;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE,
                     L"SYSTEM\\CurrentControlSet\\Services\\norbeckd\\Parameters", name,
                     RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
    return fallback;
  return value;
}

int body(TestLoop& loop, norbeckd::ServiceHostCallbacks& host, bool service) {
  const norbeckd::Log log(norbeckd::LogTarget::kAuto);
  const int exit_code = service ? static_cast<int>(parameter(L"ExitCode", 0)) : 0;
  DWORD delay = service ? parameter(L"StartDelayMs", 0) : 0;
  while (delay > 0) {
    const DWORD step = delay < 500 ? delay : 500;
    ::Sleep(step);
    delay -= step;
    host.starting(std::chrono::milliseconds(2000));
  }
  host.on_stop = [&](norbeckd::StopRequest request) {
    log.write(LOG_NOTICE, std::string("stopping on ") + norbeckd::stop_request_name(request));
    host.stopping(std::chrono::milliseconds(5000));
    loop.stop();
  };
  log.write(LOG_NOTICE, "listening on (test service), MCU line none");
  host.ready();
  loop.run();
  return exit_code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  norbeckd::win32::InstallNames names;
  if (mode == L"--install") return norbeckd::win32::install_service(names, stdout, stderr);
  if (mode == L"--uninstall") return norbeckd::win32::uninstall_service(names, stdout, stderr);
  TestLoop loop;
  if (mode == L"--foreground") {
    return norbeckd::win32::run_loop_in_foreground(
        loop,
        [](TestLoop& l, norbeckd::ServiceHostCallbacks& host) { return body(l, host, false); });
  }
  if (!mode.empty()) {
    std::fprintf(stderr,
                 "usage: norbeck_scm_test_service.exe [--install|--uninstall|--foreground]\n");
    return 2;
  }
  const auto run = norbeckd::win32::run_loop_under_scm(
      names.service, names.event_source, loop,
      [](TestLoop& l, norbeckd::ServiceHostCallbacks& host) { return body(l, host, true); });
  if (run.outcome != norbeckd::win32::ScmRun::Outcome::kRan) {
    std::fprintf(stderr, "norbeckd: %s\n", run.error.c_str());
    return 1;
  }
  return run.exit_code;
}
