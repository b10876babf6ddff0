// The BIOS version functions: read the table, walk it, hand out the text.
#include "bios_version.h"

#include <cstring>

#include "smbios_platform.h"
#include "smbios_walk.h"

namespace norbeck {
namespace smbios {
namespace {

// The table as last read; one per process.
std::uint8_t g_table[kTableBufferSize];

}  // namespace

bool ReadRawSmbiosTable() {
  std::memset(g_table, 0, sizeof g_table);
  std::size_t length = 0;
  const TableSource result = read_platform_smbios_table(g_table, kMaxTableData, length);
  if (result != TableSource::kTable || length > kMaxTableData) {
    std::memset(g_table, 0, sizeof g_table);  // drop a partial read
    return false;
  }
  return true;
}

bool get_bios_version(char* buffer, std::int32_t size) {
  if (buffer == nullptr || size < 1) return false;
  if (!ReadRawSmbiosTable()) return false;
  return FindBiosVersion(g_table, buffer, size);
}

bool get_bios_version_w(NorbeckWChar* buffer, std::uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return false;
  char narrow[kVersionTextSize] = {};
  if (!ReadRawSmbiosTable()) return false;
  if (!FindBiosVersion(g_table, narrow, static_cast<std::int32_t>(sizeof narrow))) return false;
  // The length test is on the narrow text; its UTF-16 form is never longer.
  const std::size_t len = std::strlen(narrow);
  if (len >= capacity) return false;
  convert_platform_text_to_utf16(narrow, len + 1, buffer, capacity);
  return true;
}

}  // namespace smbios
}  // namespace norbeck
