// The MCU's serial line: opened at start and after a loss with a back-off
// (kFirstRetry, doubling up to kLongestRetry), a ByteStream the event loop
// drives (opened by the platform: mcu_port.h), written as it takes bytes.  It knows frames, not
// transactions: each frame that decodes goes to its owner, and so does each change of the link.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "event_loop.h"
#include "service_context.h"
#include "wire_frames.h"

namespace norbeckd {

class McuLine {
 public:
  struct Handlers {
    // A frame that decodes (its wire bytes kept).
    std::function<void(const WireFrames& frames)> frame;
    // up: just opened; !up: just closed or lost.  Called after the line's
    // own log line and status.
    std::function<void(bool up)> link;
    // What the status line says of the line has changed.
    std::function<void()> status;
  };

  McuLine(norbeck::daemon::EventLoop& loop, const Log& log, Counters& counters, Handlers handlers);
  ~McuLine();
  McuLine(const McuLine&) = delete;
  McuLine& operator=(const McuLine&) = delete;

  // Opens `port` now, and keeps trying while it cannot be opened.
  void open(const std::string& port);
  // Closes the line on the old port (when up) and opens `port`.
  void change_port(const std::string& port);

  bool up() const { return line_ != nullptr && line_->is_open(); }
  // Nothing waits to be written: the line may take a request.
  bool idle() const { return line_ == nullptr || line_->unsent() == 0; }
  // Writes a request's wire bytes; what the line does not take at once is
  // written when it can.  The line must be up and idle.
  void send(std::vector<std::uint8_t> wire);

 private:
  void try_open();
  void close();
  void lost(const std::string& why);
  void retry_after(std::chrono::milliseconds delay);
  void received(const std::uint8_t* data, std::size_t size);

  norbeck::daemon::EventLoop& loop_;
  const Log& log_;
  Counters& counters_;
  Handlers handlers_;
  std::string port_;
  std::unique_ptr<norbeck::daemon::ByteStream> line_;
  // Lines closed (perhaps from their own callbacks), destroyed on the next
  // turn.
  std::vector<std::unique_ptr<norbeck::daemon::ByteStream>> closed_;
  norbeck::daemon::EventLoop::TimerId reap_timer_ = 0;
  WireFrames frames_;
  norbeck::daemon::EventLoop::TimerId retry_timer_ = 0;
  std::chrono::milliseconds retry_delay_{kFirstRetry};
  std::int64_t last_open_error_ = 0;  // the failure last logged; 0 none
  std::uint64_t failed_opens_ = 0;    // since the line was last up
};

}  // namespace norbeckd
