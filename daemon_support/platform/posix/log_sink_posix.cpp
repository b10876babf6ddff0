// The POSIX parts of log_sink.h: errno texts, the journal's stream and
// writes to standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log_sink.h"

namespace norbeck::daemon {
namespace {

// strerror_r comes in two kinds: the XSI one returns 0 and fills the
// buffer, the GNU one returns the text (in the buffer or a static one).
[[maybe_unused]] const char* strerror_text(int rc, const char* buffer) {
  return rc == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerror_text(const char* text, const char* /*buffer*/) {
  return text;
}

}  // namespace

std::string errno_text(int error) {
  char buffer[256] = {};
  const char* text = strerror_text(::strerror_r(error, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "error " + std::to_string(error);
  return text;
}

bool stderr_is_journal() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read at start-up, before any thread starts
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_stderr(const std::string& line) { return write_all(STDERR_FILENO, line); }

}  // namespace norbeck::daemon
