// The core's lock, event and tick counter on Win32: a critical section, an
// unnamed manual-reset event created signalled, and timeGetTime.
#include <windows.h>
#include <mmsystem.h>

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

}  // namespace norbeck
