// Synchronisation primitives the core takes from the platform layer: the
// request lock, the manual-reset completion event and the millisecond tick
// counter.  POSIX builds them on the C++ standard library, Windows on a
// critical section, CreateEventA and timeGetTime.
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

}  // namespace norbeck
