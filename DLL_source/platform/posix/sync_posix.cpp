// The core's lock, event, tick counter and detached threads on the C++
// standard library.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "sync.h"

namespace norbeck {

struct RequestLock::Impl {
  std::mutex mutex;
};

RequestLock::RequestLock() : impl_(new Impl) {}
RequestLock::~RequestLock() = default;
void RequestLock::lock() { impl_->mutex.lock(); }
void RequestLock::unlock() { impl_->mutex.unlock(); }

struct ManualResetEvent::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = true;
};

ManualResetEvent::ManualResetEvent() : impl_(new Impl) {}
ManualResetEvent::~ManualResetEvent() = default;

void ManualResetEvent::set() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->signalled = true;
  }
  impl_->cv.notify_all();
}

void ManualResetEvent::reset() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->signalled = false;
}

bool ManualResetEvent::wait(std::uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // A zero wait only looks: a timed wait on an expired deadline still costs
  // the kernel's timer slack.
  if (timeout_ms == 0) return impl_->signalled;
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [this] { return impl_->signalled; });
}

std::uint32_t tick_ms() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bool start_detached_thread(void (*entry)(void* context), void* context) {
  try {
    std::thread(entry, context).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace norbeck
