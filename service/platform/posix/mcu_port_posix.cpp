/*
 * Opens the MCU's serial line and wraps it in a ByteStream that gives up exclusive use of the line
 * before closing it. open_mcu_port calls open_serial_line; on failure it returns the errno and a
 * text built from it, with a hint that another program holds the line (EWOULDBLOCK, EBUSY) or an
 * account of the device's owner, group and mode and how to gain access (EACCES, EPERM). On success
 * the returned stream owns the descriptor.
 */
#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "fd_stream.h"
#include "file_access.h"
#include "log.h"
#include "mcu_port.h"
#include "serial_line_posix.h"

namespace norbeckd {
namespace {

using norbeck::daemon::ByteStream;
using norbeck::daemon::FdStream;

// Why the service's user may not open the line, and the fix: " (owner root,
// group dialout, mode 0660; norbeckd runs as norbeck, not in that group:
// ...)".
std::string permission_help(const std::string& port) {
  // When the owner, group and mode cannot be read, no hint is added and the caller's text is just
  // the errno text.
  const norbeck::daemon::FileAccess a = norbeck::daemon::file_access(port);
  if (!a.known) return "";
  const std::string me = norbeck::daemon::user_name(::geteuid());
  std::string fix;
  // The group already has read and write access, so only the service user's membership is missing;
  // otherwise the group itself must first be given access.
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
  // The result is a suffix that starts with a space, so the caller can append it straight after
  // the errno text.
  return " (" + a.text() + "; norbeckd runs as " + me + "): " + fix;
}

// The line's FdStream; closing it gives up the exclusive use first
// (close_serial_line).
class SerialStream final : public ByteStream {
 public:
  SerialStream(norbeck::daemon::EventLoop& loop, int fd) : fd_(loop, fd) {}
  // Closing from the destructor means that dropping the stream also releases the exclusive claim
  // on the line.
  ~SerialStream() override { close(); }
  void start(Handlers handlers) override { fd_.start(std::move(handlers)); }
  void write(const std::uint8_t* data, std::size_t size) override { fd_.write(data, size); }
  std::size_t unsent() const override { return fd_.unsent(); }
  void pause_reading(bool paused) override { fd_.pause_reading(paused); }
  bool is_open() const override { return fd_.is_open(); }
  void close() override {
    // TIOCNXCL clears exclusive mode on the terminal, so it must run while the descriptor is still
    // open, before FdStream::close gives it up.
    if (fd_.fd() >= 0) (void)::ioctl(fd_.fd(), TIOCNXCL);
    fd_.close();
  }

 private:
  FdStream fd_;
};

}  // namespace

McuPortOpen open_mcu_port(norbeck::daemon::EventLoop& loop, const std::string& port) {
  McuPortOpen r;
  const int fd = norbeck::open_serial_line(port.c_str());
  if (fd < 0) {
    // errno is saved at once, because the calls that build the text below may change it.
    const int e = errno;
    r.error = e;
    r.problem = errno_text(e) +
                (e == EWOULDBLOCK || e == EBUSY ? " (another program holds it)" : "") +
                (e == EACCES || e == EPERM ? permission_help(port) : "");
    return r;
  }
  // The stream takes over the descriptor; r.error and r.problem stay at their defaults on success.
  r.stream = std::make_unique<SerialStream>(loop, fd);
  return r;
}

}  // namespace norbeckd
