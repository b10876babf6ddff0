// Whether the host's clock was set (a jump, not the gradual adjustment of a
// time daemon): norbeckd sets the MCU's clock again at once then.  Linux
// watches a cancel-on-set timer (platform/posix/clock_jump_watcher.h),
// Windows the WM_TIMECHANGE broadcast.  Portable header.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "event_loop.h"

namespace norbeckd {

class HostClockWatch {
 public:
  HostClockWatch();
  ~HostClockWatch();
  HostClockWatch(const HostClockWatch&) = delete;
  HostClockWatch& operator=(const HostClockWatch&) = delete;

  // Calls `jumped` in the loop's thread each time the host's clock is set,
  // until close().  False with `error` when the system cannot tell.
  bool open(norbeck::daemon::EventLoop& loop, std::function<void()> jumped, std::string& error);
  void close();
  bool is_open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norbeckd
