// The SMBIOS table on Linux.
//
// The kernel exports the raw structure table as /sys/firmware/dmi/tables/DMI,
// readable by root only.  For everyone else the table is made up from
// /sys/class/dmi/id/bios_version, which every user may read: one BIOS
// Information structure whose version string is that file's text, so that the
// walk finds the same version either way.  Neither file (no DMI, or another
// POSIX system): the read fails.
#include "smbios_table_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "smbios_platform.h"
#include "smbios_walk.h"
#include "text_utf16.h"

namespace norbeck {
namespace smbios {
namespace {

constexpr std::size_t kPathCapacity = 4096;
constexpr const char kDefaultRawTablePath[] = "/sys/firmware/dmi/tables/DMI";
constexpr const char kDefaultBiosVersionPath[] = "/sys/class/dmi/id/bios_version";

char g_raw_table_path[kPathCapacity] = "/sys/firmware/dmi/tables/DMI";
char g_bios_version_path[kPathCapacity] = "/sys/class/dmi/id/bios_version";

// The made-up BIOS Information structure: the formatted length of an SMBIOS
// 2.4 BIOS Information structure, all fields zero but the version string
// number.
constexpr std::size_t kMadeUpFormattedLength = 0x18;

enum class FileRead { kOk, kUnavailable, kTooLarge };

ssize_t read_retrying(int fd, void* dst, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd, dst, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Reads the regular file `path` into dst, at most `capacity` bytes.  Whatever
// fails leaves dst as it was (zero) and length 0.
FileRead read_file(const char* path, std::uint8_t* dst, std::size_t capacity, std::size_t& length) {
  length = 0;
  // O_NONBLOCK: a misdirected path to a FIFO must not hang the call.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return FileRead::kUnavailable;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return FileRead::kUnavailable;
  }
  // sysfs reports sizes that need not match the content: read to the end.
  FileRead result = FileRead::kOk;
  for (;;) {
    if (length == capacity) {
      std::uint8_t extra;
      const ssize_t n = read_retrying(fd, &extra, 1);
      if (n > 0) result = FileRead::kTooLarge;
      if (n < 0) result = FileRead::kUnavailable;
      break;
    }
    const ssize_t n = read_retrying(fd, dst + length, capacity - length);
    if (n < 0) {
      result = FileRead::kUnavailable;
      break;
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (result != FileRead::kOk) {
    std::memset(dst, 0, length);
    length = 0;
  }
  return result;
}

// A one-structure table from the version file.
TableSource table_from_version_file(std::uint8_t* table, std::size_t capacity,
                                    std::size_t& length) {
  // Room for the formatted area and the two zeros that end the string set.
  if (capacity < kMadeUpFormattedLength + 2) return TableSource::kTooLarge;
  std::uint8_t* text = table + kMadeUpFormattedLength;
  std::size_t text_len = 0;
  switch (read_file(g_bios_version_path, text, capacity - kMadeUpFormattedLength - 2, text_len)) {
    case FileRead::kOk: break;
    case FileRead::kUnavailable: return TableSource::kUnavailable;
    case FileRead::kTooLarge: return TableSource::kTooLarge;
  }
  // A NUL would end the string early; the file ends the text with a newline.
  if (const void* nul = std::memchr(text, 0, text_len)) {
    const std::size_t cut = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - text);
    std::memset(text + cut, 0, text_len - cut);
    text_len = cut;
  }
  if (text_len > 0 && text[text_len - 1] == '\n') text[--text_len] = 0;

  table[0] = kBiosInformationType;
  table[1] = static_cast<std::uint8_t>(kMadeUpFormattedLength);
  // An empty text becomes no string at all: number 0, two zeros.
  table[kBiosVersionNumberOffset] = text_len > 0 ? 1 : 0;
  length = kMadeUpFormattedLength + text_len + 2;
  return TableSource::kTable;
}

bool copy_path(char (&dst)[kPathCapacity], const char* path) {
  const std::size_t n = std::strlen(path);
  if (n >= kPathCapacity) return false;
  std::memcpy(dst, path, n + 1);
  return true;
}

}  // namespace

bool set_smbios_table_paths(const char* raw_table, const char* bios_version) {
  if (raw_table == nullptr) raw_table = kDefaultRawTablePath;
  if (bios_version == nullptr) bios_version = kDefaultBiosVersionPath;
  if (std::strlen(raw_table) >= kPathCapacity || std::strlen(bios_version) >= kPathCapacity)
    return false;
  return copy_path(g_raw_table_path, raw_table) && copy_path(g_bios_version_path, bios_version);
}

TableSource read_platform_smbios_table(std::uint8_t* table, std::size_t capacity,
                                       std::size_t& length) {
  length = 0;
  switch (read_file(g_raw_table_path, table, capacity, length)) {
    case FileRead::kOk: return TableSource::kTable;
    case FileRead::kTooLarge: return TableSource::kTooLarge;
    case FileRead::kUnavailable: break;  // not root, or no raw export: the version file
  }
  return table_from_version_file(table, capacity, length);
}

void convert_platform_text_to_utf16(const char* text, std::size_t count, NorbeckWChar* out,
                                    std::uint32_t capacity) {
  utf8_or_latin1_to_utf16(text, count, out, capacity);
}

}  // namespace smbios
}  // namespace norbeck
