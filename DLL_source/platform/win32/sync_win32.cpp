// The core's lock, event, tick counter and detached threads on Win32: a
// critical section, an unnamed manual-reset event created signalled,
// timeGetTime and _beginthreadex.
#include <windows.h>
#include <mmsystem.h>
#include <process.h>

#include <cstdint>
#include <new>

#include "sync.h"

namespace norbeck {

struct RequestLock::Impl {
  CRITICAL_SECTION section;
  Impl() { ::InitializeCriticalSection(&section); }
  ~Impl() { ::DeleteCriticalSection(&section); }
};

RequestLock::RequestLock() : impl_(new Impl) {}
RequestLock::~RequestLock() = default;
void RequestLock::lock() { ::EnterCriticalSection(&impl_->section); }
void RequestLock::unlock() { ::LeaveCriticalSection(&impl_->section); }

struct ManualResetEvent::Impl {
  // A missing event (creation failed at load) makes every wait fail, so its
  // request ends with -4.
  HANDLE handle = ::CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ~Impl() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
};

ManualResetEvent::ManualResetEvent() : impl_(new Impl) {}
ManualResetEvent::~ManualResetEvent() = default;

void ManualResetEvent::set() {
  if (impl_->handle != nullptr) ::SetEvent(impl_->handle);
}

void ManualResetEvent::reset() {
  if (impl_->handle != nullptr) ::ResetEvent(impl_->handle);
}

bool ManualResetEvent::wait(std::uint32_t timeout_ms) {
  return impl_->handle != nullptr &&
         ::WaitForSingleObject(impl_->handle, timeout_ms) == WAIT_OBJECT_0;
}

std::uint32_t tick_ms() { return ::timeGetTime(); }

namespace {

struct DetachedStart {
  void (*entry)(void* context);
  void* context;
};

unsigned __stdcall run_detached(void* start) {
  const DetachedStart s = *static_cast<DetachedStart*>(start);
  delete static_cast<DetachedStart*>(start);
  s.entry(s.context);
  return 0;
}

}  // namespace

// Not std::thread(...).detach(): the runtime's thread library
// (winpthreads) loses a detached thread now and then when many start and end
// at once (a storm of events), and its body never runs.  A thread of
// _beginthreadex whose handle is closed at once is detached by Windows
// itself.
bool start_detached_thread(void (*entry)(void* context), void* context) {
  auto* start = new (std::nothrow) DetachedStart{entry, context};
  if (start == nullptr) return false;
  const std::uintptr_t thread = ::_beginthreadex(nullptr, 0, &run_detached, start, 0, nullptr);
  if (thread == 0) {
    delete start;
    return false;
  }
  ::CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
}

}  // namespace norbeck
