/*
 * Keeps the MCU's serial line open and turns its bytes into frames. try_open opens the port; on
 * failure retry_after schedules another try with a doubling delay, and lost and change_port close
 * the line and start that cycle again. Once open, the stream's bytes go one at a time through the
 * frame decoder, and each frame that decodes goes to the frame handler; the link and status
 * handlers hear of each change. A closed stream is parked in closed_ and destroyed by a timer on
 * the next loop turn, because the close may come from within that stream's own callback.
 */
#include "mcu_line.h"

#include <algorithm>

#include "frame_codec.h"
#include "mcu_port.h"

namespace norbeckd {
namespace {

std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// The stream's words for a loss (byte_stream.h) as the line's log has
// always put them: "end of file", or the system's text of the error.
std::string loss_text(const std::string& why) {
  // Strips the stream's prefix, so "read failed: Input/output error" becomes "Input/output error".
  if (why == "end of stream") return "end of file";
  for (const std::string prefix : {"read failed: ", "write failed: "}) {
    if (why.compare(0, prefix.size(), prefix) == 0) return why.substr(prefix.size());
  }
  return why;
}

}  // namespace

McuLine::McuLine(norbeck::daemon::EventLoop& loop, const Log& log, Counters& counters,
                 Handlers handlers)
    : loop_(loop), log_(log), counters_(counters), handlers_(std::move(handlers)) {}

// Both timers capture this, so they are cancelled here or they could run after the object is gone.
McuLine::~McuLine() {
  loop_.cancel(retry_timer_);
  loop_.cancel(reap_timer_);
  if (line_ != nullptr) line_->close();
}

void McuLine::open(const std::string& port) {
  port_ = port;
  try_open();
}

void McuLine::change_port(const std::string& port) {
  // Logs the close and tells the link handler only when the line was up; the back-off and error
  // state are then reset so that the new port's first failure is logged and its retries start from
  // kFirstRetry.
  if (up()) {
    close();
    log_.write(LOG_NOTICE, "MCU line " + port_ + " closed: the configuration names " + port,
               {{"PORT", port_}, {"LINK", "down"}});
    if (handlers_.link) handlers_.link(false);
  }
  loop_.cancel(retry_timer_);
  retry_timer_ = 0;
  retry_delay_ = kFirstRetry;
  last_open_error_ = 0;
  failed_opens_ = 0;
  open(port);
}

void McuLine::retry_after(std::chrono::milliseconds delay) {
  loop_.cancel(retry_timer_);
  retry_timer_ = loop_.after(delay, [this] {
    retry_timer_ = 0;
    if (!up()) try_open();
  });
}

void McuLine::try_open() {
  McuPortOpen opened = open_mcu_port(loop_, port_);
  if (opened.stream == nullptr) {
    ++failed_opens_;
    // A failure is logged only when its error code differs from the one last logged, so a port
    // that keeps failing the same way is logged once; failed_opens_ still counts every try.
    if (opened.error != last_open_error_) {
      log_.write(LOG_WARNING,
                 "cannot open the MCU line " + port_ + ": " + opened.problem + "; retrying after " +
                     seconds_text(retry_delay_) + ", the wait doubling up to " +
                     seconds_text(kLongestRetry),
                 {{"PORT", port_}, {"LINK", "down"}});
      last_open_error_ = opened.error;
      if (handlers_.status) handlers_.status();
    }
    retry_after(retry_delay_);
    // Doubles after scheduling, so the waits run kFirstRetry, twice that, four times that, and so
    // on, capped at kLongestRetry.
    retry_delay_ = std::min<std::chrono::milliseconds>(retry_delay_ * 2, kLongestRetry);
    return;
  }
  // Any previous stream is closed before the new one is taken, and the decoder is reset so that a
  // partial frame from the old stream cannot join bytes from the new one.
  close();
  line_ = std::move(opened.stream);
  frames_ = WireFrames();
  retry_delay_ = kFirstRetry;
  last_open_error_ = 0;
  // After three failures this reads "MCU line <port> open after 3 failed attempts"; the count is
  // cleared just after.
  log_.write(
      LOG_NOTICE,
      "MCU line " + port_ + " open" +
          (failed_opens_ > 0 ? " after " + std::to_string(failed_opens_) + " failed attempts" : ""),
      {{"PORT", port_}, {"LINK", "up"}});
  failed_opens_ = 0;
  norbeck::daemon::ByteStream::Handlers h;
  h.received = [this](const std::uint8_t* data, std::size_t size) { received(data, size); };
  h.closed = [this](const std::string& why) { lost(loss_text(why)); };
  line_->start(std::move(h));
  if (handlers_.status) handlers_.status();
  if (handlers_.link) handlers_.link(true);
}

void McuLine::close() {
  if (line_ == nullptr) return;
  line_->close();
  // Perhaps from the line's own callback: destroyed once that has returned.
  closed_.push_back(std::move(line_));
  if (reap_timer_ == 0) {
    reap_timer_ = loop_.at(norbeck::daemon::EventLoop::Clock::now(), [this] {
      reap_timer_ = 0;
      closed_.clear();
    });
  }
}

void McuLine::lost(const std::string& why) {
  close();
  log_.write(LOG_WARNING,
             "MCU line " + port_ + " lost (" + why + "); reopening after " +
                 seconds_text(kFirstRetry) + ", the wait doubling up to " +
                 seconds_text(kLongestRetry),
             {{"PORT", port_}, {"LINK", "down"}});
  retry_after(kFirstRetry);
  // The first reopen waits kFirstRetry, so the delay after it is already doubled; -1 is never a
  // platform code, which makes the next failure to open differ from it and get logged.
  retry_delay_ = 2 * kFirstRetry;
  last_open_error_ = -1;  // the next failure to open is news
  if (handlers_.status) handlers_.status();
  if (handlers_.link) handlers_.link(false);
}

void McuLine::received(const std::uint8_t* data, std::size_t size) {
  // Stops as soon as the line is down, for instance when a frame handler closed it, and the rest
  // of the buffer is dropped.
  for (std::size_t i = 0; i < size && up(); ++i) {
    // A result of kFrameOk is a complete frame and 0 means the frame is still incomplete; any
    // other value counts as a damaged frame.
    const int r = frames_.feed(data[i]);
    if (r == norbeck::kFrameOk) {
      if (handlers_.frame) handlers_.frame(frames_);
    } else if (r != 0) {
      ++counters_.damaged_frames;
    }
  }
}

void McuLine::send(std::vector<std::uint8_t> wire) {
  // With no stream the bytes are dropped without a word.
  if (line_ == nullptr) return;
  line_->write(wire.data(), wire.size());
}

}  // namespace norbeckd
