// Synchronisation primitives the core takes from the platform layer: the
// request lock, the manual-reset completion event, the millisecond tick
// counter and the start of a detached thread.  POSIX builds them on the C++
// standard library, Windows on a critical section, CreateEventA, timeGetTime
// and _beginthreadex.
#pragma once

#include <cstdint>
#include <memory>

namespace norbeck {

// A mutual-exclusion lock (BasicLockable, so std::lock_guard works).
class RequestLock {
 public:
  RequestLock();
  ~RequestLock();
  RequestLock(const RequestLock&) = delete;
  RequestLock& operator=(const RequestLock&) = delete;
  void lock();
  void unlock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A manual-reset event, created signalled.  set() before a successful
// wait() orders the setter's writes before the waiter's reads.
class ManualResetEvent {
 public:
  ManualResetEvent();
  ~ManualResetEvent();
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;
  void set();
  void reset();
  // true when the event is (or becomes) signalled within timeout_ms.
  bool wait(std::uint32_t timeout_ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A 32-bit millisecond tick counter that wraps around; compare ticks only
// by unsigned difference.
std::uint32_t tick_ms();

// Starts a thread of its own that runs entry(context) once and ends; nobody
// joins it.  false when no thread could be started: entry never runs then
// and context stays the caller's.
bool start_detached_thread(void (*entry)(void* context), void* context);

}  // namespace norbeck
