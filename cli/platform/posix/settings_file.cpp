/*
 * Reads a settings file whole, or standard input when the name is "-", and appends it to *text.
 * Directories are refused, and reading stops as soon as the text passes kMaxSettingsBytes. It
 * returns nullopt on success, or a Failure with an exit code.
 */
#include "settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace norbeck::cli {

std::optional<Failure> read_settings_text(const std::string& file, std::string* text) {
  const bool standard_input = file == "-";
  const std::string name = standard_input ? std::string("standard input") : file;
  // Standard input is neither opened nor closed here.
  const int fd = standard_input ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only EACCES gives the permission exit code; any other open error is a usage error.
    return Failure{errno == EACCES ? kExitPermission : kExitUsage,
                   "cannot read " + file + ": " + std::generic_category().message(errno)};
  }
  struct stat st {};
  // If fstat fails, the file is simply read, since only a directory found by fstat is refused.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!standard_input) ::close(fd);
    return Failure{kExitUsage, name +
                                   " is a directory; give a settings file (JSON, as "
                                   "'norbeckctl config dump' prints it)"};
  }
  std::optional<Failure> failure;
  char buf[65536];
  while (!failure) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Interrupted reads are retried without counting as failures.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = Failure{kExitUsage,
                        "cannot read " + name + ": " + std::generic_category().message(errno)};
      break;
    }
    if (n == 0) break;
    text->append(buf, static_cast<std::size_t>(n));
    // Checked after appending, so the text can exceed the limit by up to one buffer's worth of
    // bytes before the loop ends on the failure.
    if (text->size() > kMaxSettingsBytes) {
      failure =
          Failure{kExitUsage, name + " is larger than 1 MiB (" + std::to_string(kMaxSettingsBytes) +
                                  " bytes), the most a settings file may hold"};
    }
  }
  if (!standard_input) ::close(fd);
  return failure;
}

}  // namespace norbeck::cli
