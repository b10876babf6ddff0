// The Windows parts of log_sink.h: errno texts and writes to standard
// error.  Windows has no journal: its system log is the Event Log, which the
// service's own log writes (service/platform/win32/log.cpp).
#include <io.h>

#include <cerrno>
#include <cstring>

#include "log_sink.h"

namespace norbeck::daemon {

std::string errno_text(int error) {
  char buffer[256] = {};
  if (::strerror_s(buffer, sizeof buffer, error) != 0 || buffer[0] == '\0')
    return "error " + std::to_string(error);
  return buffer;
}

bool stderr_is_journal() { return false; }

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const std::size_t left = text.size() - done;
    const unsigned int chunk = left > 0x10000000 ? 0x10000000U : static_cast<unsigned int>(left);
    const int n = ::_write(fd, text.data() + done, chunk);
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_stderr(const std::string& line) { return write_all(2, line); }

}  // namespace norbeck::daemon
