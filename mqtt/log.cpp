#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace norbeck_mqtt {
namespace {

// strerror_r comes in two kinds: the XSI one returns 0 and fills the
// buffer, the GNU one returns the text (in the buffer or a static one).
[[maybe_unused]] const char* strerror_text(int rc, const char* buffer) {
  return rc == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }

}  // namespace

std::string errno_text(int error) {
  char buffer[256] = {};
  const char* text = strerror_text(::strerror_r(error, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "error " + std::to_string(error);
  return text;
}

bool Log::stderr_is_journal() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): only main() calls it, before any thread starts
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

void Log::write(int priority, const std::string& message) const {
  std::string line;
  if (journal_) {
    line = "<" + std::to_string(priority) + ">";
  } else {
    const char* level = priority <= LOG_ERR       ? "error"
                        : priority == LOG_WARNING ? "warning"
                        : priority == LOG_NOTICE  ? "notice"
                                                  : "info";
    line = std::string("norbeck-mqtt: ") + level + ": ";
  }
  // One entry is one line.
  for (const char c : message) line += (c == '\n' ? ' ' : c);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace norbeck_mqtt
