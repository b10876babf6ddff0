// The host clock's jumps on Linux, seen through a timerfd.
#pragma once

#include <string>

namespace norbeckd {

// A descriptor that becomes readable when the host's real-time clock is set
// (a jump, not the gradual adjustment of a time daemon): a timer on
// CLOCK_REALTIME, far in the future, armed with cancel-on-set.
class ClockJumpWatcher {
 public:
  ClockJumpWatcher() = default;
  ~ClockJumpWatcher();
  ClockJumpWatcher(const ClockJumpWatcher&) = delete;
  ClockJumpWatcher& operator=(const ClockJumpWatcher&) = delete;

  // Creates and arms the timer; false with `error` when the system has no
  // such timer.
  bool open(std::string& error);
  void close();
  // -1 when not open.
  int fd() const { return fd_; }
  // To be called when fd() is readable (also harmless when it is not):
  // true when the clock was set since the last call.  Re-arms the timer.
  bool clock_was_set();

 private:
  bool arm();
  int fd_ = -1;
};

}  // namespace norbeckd
