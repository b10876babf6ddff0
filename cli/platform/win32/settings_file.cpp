/*
 * Reads the text that `config apply` takes, from a named file or from standard input for "-", and
 * appends it to *text. It returns nullopt on success or a Failure. A directory is refused before
 * any open. Standard input is switched to binary mode, and the read ends with a usage failure once
 * the text passes kMaxSettingsBytes.
 */
#include "settings_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace norbeck::cli {

std::optional<Failure> read_settings_text(const std::string& file, std::string* text) {
  const bool standard_input = file == "-";
  const std::string name = standard_input ? std::string("standard input") : file;
  if (!standard_input) {
    // Windows refuses to open a directory with "access denied": ask first.
    const DWORD attributes = ::GetFileAttributesA(file.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Failure{kExitUsage, name +
                                     " is a directory; give a settings file (JSON, as "
                                     "'norbeckctl config dump' prints it)"};
    }
  }
  // Opened in binary mode, like standard input below, so the bytes arrive as written, without CR
  // LF translation.
  std::FILE* in = standard_input ? stdin : std::fopen(file.c_str(), "rb");
  if (in == nullptr) {
    const int err = errno;
    return Failure{err == EACCES ? kExitPermission : kExitUsage,
                   "cannot read " + file + ": " + std::strerror(err)};
  }
  if (standard_input) ::_setmode(::_fileno(stdin), _O_BINARY);
  std::optional<Failure> failure;
  char buf[65536];
  while (!failure) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n == 0) {
      if (std::ferror(in) != 0) {
        failure = Failure{kExitUsage, "cannot read " + name + ": " + std::strerror(errno)};
      }
      break;
    }
    text->append(buf, n);
    // Checked after each append, so the loop stops on the first chunk that takes the total past
    // the bound instead of reading the rest.
    if (text->size() > kMaxSettingsBytes) {
      failure =
          Failure{kExitUsage, name + " is larger than 1 MiB (" + std::to_string(kMaxSettingsBytes) +
                                  " bytes), the most a settings file may hold"};
    }
  }
  if (!standard_input) std::fclose(in);
  return failure;
}

}  // namespace norbeck::cli
