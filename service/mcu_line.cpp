#include "mcu_line.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "file_access.h"
#include "frame_codec.h"
#include "serial_line_posix.h"

namespace norbeckd {
namespace {

constexpr std::size_t kReadChunk = 4096;

// Why the service's user may not open the line, and the fix: " (owner root,
// group dialout, mode 0660; norbeckd runs as norbeck, not in that group:
// ...)".
std::string permission_help(const std::string& port) {
  const norbeck::daemon::FileAccess a = norbeck::daemon::file_access(port);
  if (!a.known) return "";
  const std::string me = norbeck::daemon::user_name(::geteuid());
  std::string fix;
  if (a.group_read_write()) {
    fix = "add the user " + me + " to the group " + a.group + " (sudo usermod -aG " + a.group +
          " " + me + "; under systemd the unit's SupplementaryGroups=" + a.group +
          " gives it), then restart norbeckd";
  } else {
    fix = "give the group " + a.group +
          " read and write access (mode 0660, e.g. by a udev rule) "
          "and add the user " +
          me + " to it";
  }
  return " (" + a.text() + "; norbeckd runs as " + me + "): " + fix;
}

std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

McuLine::McuLine(norbeck::daemon::EventLoop& loop, const Log& log, Counters& counters,
                 Handlers handlers)
    : loop_(loop), log_(log), counters_(counters), handlers_(std::move(handlers)) {}

McuLine::~McuLine() {
  loop_.cancel(retry_timer_);
  close();
}

void McuLine::open(const std::string& port) {
  port_ = port;
  try_open();
}

void McuLine::change_port(const std::string& port) {
  if (fd_ >= 0) {
    close();
    log_.write(LOG_NOTICE, "MCU line " + port_ + " closed: the configuration names " + port,
               {{"PORT", port_}, {"LINK", "down"}});
    if (handlers_.link) handlers_.link(false);
  }
  loop_.cancel(retry_timer_);
  retry_timer_ = 0;
  retry_delay_ = kFirstRetry;
  last_open_errno_ = 0;
  failed_opens_ = 0;
  open(port);
}

void McuLine::retry_after(std::chrono::milliseconds delay) {
  loop_.cancel(retry_timer_);
  retry_timer_ = loop_.after(delay, [this] {
    retry_timer_ = 0;
    if (fd_ < 0) try_open();
  });
}

void McuLine::try_open() {
  const int fd = norbeck::open_serial_line(port_.c_str());
  if (fd < 0) {
    const int e = errno;
    ++failed_opens_;
    if (e != last_open_errno_) {
      log_.write(LOG_WARNING,
                 "cannot open the MCU line " + port_ + ": " + errno_text(e) +
                     (e == EWOULDBLOCK || e == EBUSY ? " (another program holds it)" : "") +
                     (e == EACCES || e == EPERM ? permission_help(port_) : "") +
                     "; retrying after " + seconds_text(retry_delay_) +
                     ", the wait doubling up to " + seconds_text(kLongestRetry),
                 {{"PORT", port_}, {"LINK", "down"}});
      last_open_errno_ = e;
      if (handlers_.status) handlers_.status();
    }
    retry_after(retry_delay_);
    retry_delay_ = std::min<std::chrono::milliseconds>(retry_delay_ * 2, kLongestRetry);
    return;
  }
  fd_ = fd;
  frames_ = WireFrames();
  out_.clear();
  retry_delay_ = kFirstRetry;
  last_open_errno_ = 0;
  log_.write(
      LOG_NOTICE,
      "MCU line " + port_ + " open" +
          (failed_opens_ > 0 ? " after " + std::to_string(failed_opens_) + " failed attempts" : ""),
      {{"PORT", port_}, {"LINK", "up"}});
  failed_opens_ = 0;
  (void)loop_.watch_events(
      fd_, [this] { return static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)); },
      [this](short revents) { ready(revents); });
  if (handlers_.status) handlers_.status();
  if (handlers_.link) handlers_.link(true);
}

void McuLine::close() {
  if (fd_ < 0) return;
  loop_.unwatch(fd_);
  norbeck::close_serial_line(fd_);
  fd_ = -1;
  out_.clear();
}

void McuLine::lost(const std::string& why) {
  close();
  log_.write(LOG_WARNING,
             "MCU line " + port_ + " lost (" + why + "); reopening after " +
                 seconds_text(kFirstRetry) + ", the wait doubling up to " +
                 seconds_text(kLongestRetry),
             {{"PORT", port_}, {"LINK", "down"}});
  retry_after(kFirstRetry);
  retry_delay_ = 2 * kFirstRetry;
  last_open_errno_ = -1;  // the next failure to open is news
  if (handlers_.status) handlers_.status();
  if (handlers_.link) handlers_.link(false);
}

void McuLine::ready(short revents) {
  if (revents & POLLIN) {
    read();
  } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
    lost("hang-up");
  }
  if (fd_ >= 0 && (revents & POLLOUT)) flush();
}

void McuLine::read() {
  std::uint8_t buf[kReadChunk];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    lost(n == 0 ? "end of file" : errno_text(errno));
    return;
  }
  for (ssize_t i = 0; i < n && fd_ >= 0; ++i) {
    const int r = frames_.feed(buf[i]);
    if (r == norbeck::kFrameOk) {
      if (handlers_.frame) handlers_.frame(frames_);
    } else if (r != 0) {
      ++counters_.damaged_frames;
    }
  }
}

void McuLine::send(std::vector<std::uint8_t> wire) {
  out_ = std::move(wire);
  flush();
}

void McuLine::flush() {
  while (!out_.empty()) {
    const ssize_t n = ::write(fd_, out_.data(), out_.size());
    if (n > 0) {
      out_.erase(out_.begin(), out_.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;  // the rest when the line takes it
    lost(n == 0 ? "write accepted nothing" : errno_text(errno));
    return;
  }
}

}  // namespace norbeckd
