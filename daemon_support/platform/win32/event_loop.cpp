#include "event_loop.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace norbeck::daemon {
namespace {

// Completion keys that are no handle (handles are multiples of 4).
constexpr ULONG_PTR kPostKey = 1;
constexpr ULONG_PTR kWatchKey = 2;

// What a thread pool's wait hands to the loop: the port and the watch.
struct WaitContext {
  HANDLE port;
  std::uint64_t id;
};

// Runs in the thread pool's wait thread: queues the signal on the port, with
// the watch's number where an OVERLAPPED would be (never dereferenced).
VOID CALLBACK on_signalled(PVOID context, BOOLEAN /*timed_out*/) {
  const auto* c = static_cast<const WaitContext*>(context);
  (void)PostQueuedCompletionStatus(
      c->port, 0, kWatchKey, reinterpret_cast<LPOVERLAPPED>(static_cast<std::uintptr_t>(c->id)));
}

}  // namespace

struct EventLoop::Watch {
  HANDLE handle = nullptr;
  std::function<void()> fn;
  // A process or thread stays signalled once it ended: reported once.
  bool once = false;
  // The thread pool's registration while armed.
  HANDLE wait = nullptr;
  WaitContext context{};
};

EventLoop::EventLoop() : port_(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {}

EventLoop::~EventLoop() {
  for (auto& [id, w] : watches_) disarm(*w);
  watches_.clear();
  watch_of_handle_.clear();
  if (port_ == nullptr) return;
  // The completions already queued: those of operations cancelled by closed
  // streams, whose `done` frees what the system wrote to.
  OVERLAPPED_ENTRY entries[kMaxCompletions];
  ULONG n = 0;
  while (GetQueuedCompletionStatusEx(port_, entries, kMaxCompletions, &n, 0, FALSE) && n > 0) {
    for (ULONG k = 0; k < n; ++k) {
      const OVERLAPPED_ENTRY& e = entries[k];
      if (e.lpCompletionKey == kPostKey || e.lpCompletionKey == kWatchKey ||
          e.lpOverlapped == nullptr)
        continue;
      auto* op = reinterpret_cast<Overlapped*>(e.lpOverlapped);
      const auto done = op->done;
      if (done) done(ERROR_OPERATION_ABORTED, e.dwNumberOfBytesTransferred);
    }
  }
  CloseHandle(port_);
}

bool EventLoop::attach(HANDLE file) {
  if (port_ == nullptr || file == nullptr || file == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The handle itself is the key: the loop asks it for each completion's
  // result.
  return CreateIoCompletionPort(file, port_, reinterpret_cast<ULONG_PTR>(file), 0) != nullptr;
}

bool EventLoop::arm(Watch& w) {
  const ULONG flags = WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD;
  if (!RegisterWaitForSingleObject(&w.wait, w.handle, on_signalled, &w.context, INFINITE, flags)) {
    w.wait = nullptr;
    return false;
  }
  return true;
}

void EventLoop::disarm(Watch& w) {
  if (w.wait == nullptr) return;
  // Waits until a callback that runs has ended: nothing touches w after.
  (void)UnregisterWaitEx(w.wait, INVALID_HANDLE_VALUE);
  w.wait = nullptr;
}

bool EventLoop::watch(HANDLE waitable, std::function<void()> signalled) {
  if (port_ == nullptr || waitable == nullptr || waitable == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (watch_of_handle_.count(waitable) != 0) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  if (watches_.size() >= kMaxWatches) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return false;
  }
  const std::uint64_t id = next_watch_++;
  auto w = std::make_unique<Watch>();
  w->handle = waitable;
  w->fn = std::move(signalled);
  w->once = GetProcessId(waitable) != 0 || GetThreadId(waitable) != 0;
  w->context = WaitContext{port_, id};
  if (!arm(*w)) return false;
  watches_.emplace(id, std::move(w));
  watch_of_handle_.emplace(waitable, id);
  return true;
}

void EventLoop::unwatch(HANDLE waitable) {
  const auto it = watch_of_handle_.find(waitable);
  if (it == watch_of_handle_.end()) return;
  const auto w = watches_.find(it->second);
  disarm(*w->second);
  watches_.erase(w);
  watch_of_handle_.erase(it);
  // A signal already queued finds no watch of its number and is dropped.
}

void EventLoop::signalled(std::uint64_t watch_id) {
  const auto it = watches_.find(watch_id);
  if (it == watches_.end()) return;  // unwatched since
  Watch& w = *it->second;
  disarm(w);  // the wait fired once: released before anything else
  if (w.once) {
    const std::function<void()> fn = std::move(w.fn);
    unwatch(w.handle);
    fn();
    return;
  }
  const std::function<void()> fn = w.fn;  // it may unwatch itself
  fn();
  // Armed again unless the callback unwatched it (a new watch of the same
  // handle has a new number and is armed already).
  const auto again = watches_.find(watch_id);
  if (again == watches_.end() || again->second->wait != nullptr) return;
  if (!arm(*again->second)) {
    // Cannot wait any more: the watch ends as if unwatched; its owner learns
    // nothing more from it.  Rare (the thread pool is out of resources).
    unwatch(again->second->handle);
  }
}

bool EventLoop::post(std::function<void()> fn) {
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(posted_mutex_);
    if (posted_.size() >= kMaxPosted) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return false;
    }
    posted_.push_back(std::move(fn));
    wake = !post_queued_;
    post_queued_ = true;
  }
  // One wake-up on the port for whatever is posted until the loop takes it.
  if (wake && !PostQueuedCompletionStatus(port_, 0, kPostKey, nullptr)) {
    const std::lock_guard<std::mutex> lock(posted_mutex_);
    post_queued_ = false;  // the next post tries again
  }
  return true;
}

void EventLoop::run_posted() {
  std::deque<std::function<void()>> now;
  {
    const std::lock_guard<std::mutex> lock(posted_mutex_);
    now.swap(posted_);
    post_queued_ = false;
  }
  for (auto& fn : now) fn();
}

int EventLoop::next_timeout() const {
  // At most a day (TimerQueue::kLongestWaitMs): fits an int and a DWORD.
  return static_cast<int>(timers_.timeout_ms(Clock::now()));
}

bool EventLoop::turn(std::chrono::milliseconds limit) {
  if (port_ == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  int timeout = next_timeout();
  if (limit.count() >= 0) {
    const auto cap = static_cast<int>(limit.count());
    if (timeout < 0 || timeout > cap) timeout = cap;
  }
  OVERLAPPED_ENTRY entries[kMaxCompletions];
  ULONG n = 0;
  const DWORD wait = timeout < 0 ? INFINITE : static_cast<DWORD>(timeout);
  ++wakeups_;
  if (!GetQueuedCompletionStatusEx(port_, entries, kMaxCompletions, &n, wait, FALSE)) {
    if (GetLastError() != WAIT_TIMEOUT) return false;
    n = 0;
  }
  for (ULONG k = 0; k < n; ++k) {
    const OVERLAPPED_ENTRY& e = entries[k];
    if (e.lpCompletionKey == kPostKey) {
      run_posted();
    } else if (e.lpCompletionKey == kWatchKey) {
      signalled(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(e.lpOverlapped)));
    } else if (e.lpOverlapped != nullptr) {
      // The Overlapped begins with its OVERLAPPED.
      auto* op = reinterpret_cast<Overlapped*>(e.lpOverlapped);
      DWORD bytes = e.dwNumberOfBytesTransferred;
      DWORD error = 0;
      // The result is in the OVERLAPPED already; the handle is not waited on.
      if (!GetOverlappedResult(reinterpret_cast<HANDLE>(e.lpCompletionKey), &op->ov, &bytes, FALSE))
        error = GetLastError();
      const auto done = op->done;  // done may destroy op
      if (done) done(error, bytes);
    }
  }
  timers_.run_due(Clock::now());
  timers_.run_deferred();
  return true;
}

int EventLoop::run() {
  running_ = true;
  while (running_) {
    if (!turn()) {
      running_ = false;
      return 1;
    }
  }
  return 0;
}

}  // namespace norbeck::daemon
