// write_file_atomically() (metrics.h) on Linux: mkostemp beside the file,
// fchmod, fsync, rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "log.h"
#include "metrics.h"

namespace norbeckd {

bool write_file_atomically(const std::string& path, const std::string& text, unsigned mode,
                           std::string& error) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A hidden name that a collector of "*.prom" files does not read.
  std::string temp = dir + (slash == std::string::npos ? "/" : "") + "." + base + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create a temporary file in " + dir + ": " + errno_text(errno);
    return false;
  }
  // The messages name the step, the file and the cause, never the
  // temporary file's random name: the same cause gives the same message,
  // which the caller logs once.
  auto fail = [&](const std::string& step) {
    error = step + " the temporary file for " + path + ": " + errno_text(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  };
  if (!norbeck::daemon::write_all(fd, text)) return fail("cannot write");
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("cannot set the mode of");
  if (::fsync(fd) != 0) return fail("cannot sync");
  if (::close(fd) != 0) {
    error = "cannot write the temporary file for " + path + ": " + errno_text(errno);
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot rename the temporary file to " + path + ": " + errno_text(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace norbeckd
