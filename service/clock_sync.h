// Keeps the MCU's clock on the host's local time ([Clock] SyncMCU): sets it
// when the line comes up, a day after each set (sooner when the local time's
// offset from UTC changes) and when the host's clock is set.  Each set is
// logged; a refusal is logged and the service carries on.
#pragma once

#include <string>

#include "mcu_clock.h"
#include "server.h"

namespace norbeckd {

class McuClockSync {
 public:
  explicit McuClockSync(Server& server);
  ~McuClockSync();
  McuClockSync(const McuClockSync&) = delete;
  McuClockSync& operator=(const McuClockSync&) = delete;

 private:
  void configure(const Config& config);
  void enable();
  void disable();
  void set_clock(const std::string& why);
  void reply(int status, const std::vector<std::uint8_t>& data, const std::string& sent,
             const std::string& why);
  void schedule(Clock::time_point when, const std::string& why);
  void cancel();

  Server& server_;
  bool enabled_ = false;
  ClockJumpWatcher watcher_;
  Server::TimerId timer_ = 0;
  bool timer_set_ = false;
  bool in_flight_ = false;
  std::string again_;  // a set asked for while one was on its way: its reason
  std::uint64_t link_generation_ = 0;
};

}  // namespace norbeckd
