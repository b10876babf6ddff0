// The SMBIOS table walk and string pick; see smbios_walk.h.
#include "smbios_walk.h"

#include <cstring>

namespace norbeck {
namespace smbios {
namespace {

// Scratch of one walk.  Static rather than on the stack: together they are
// close to 90 kB, more than a caller's thread may have to spare.
std::uint8_t g_structure_copy[kTableBufferSize];
char g_string_slots[kStringSlotCount][kStringSlotSize];
char g_version_text[kVersionTextSize];

// Byte i of a kTableBufferSize area; zero beyond it, so that scans of
// malformed data stop at the area's end instead of reading past it.
inline std::uint8_t byte_at(const std::uint8_t* area, std::size_t i) {
  return i < kTableBufferSize ? area[i] : 0;
}

}  // namespace

void PickStructureString(unsigned number, const std::uint8_t* structure, char* out) {
  out[0] = '\0';
  std::size_t pos = structure[1];  // the strings start after the formatted area
  std::size_t count = 0;
  if (byte_at(structure, pos) != 0 || byte_at(structure, pos + 1) != 0) {
    for (;;) {
      // One string: the bytes up to the next zero (empty in malformed data).
      const std::size_t start = pos;
      while (byte_at(structure, pos) != 0) ++pos;
      if (count < kStringSlotCount) {
        std::size_t len = pos - start;
        if (len > kStringSlotSize - 1) len = kStringSlotSize - 1;
        std::memcpy(g_string_slots[count], structure + start, len);
        g_string_slots[count][len] = '\0';
      }
      ++count;
      ++pos;  // past its zero
      // Two zeros here: the end of the string set.
      if (byte_at(structure, pos) == 0 && byte_at(structure, pos + 1) == 0) break;
    }
  }
  // Strings past the 25th are counted but have no slot: they read as empty.
  if (number >= 1 && number <= count && number <= kStringSlotCount) {
    const char* slot = g_string_slots[number - 1];
    std::memcpy(out, slot, std::strlen(slot) + 1);  // at most kStringSlotSize
  }
}

bool FindBiosVersion(const std::uint8_t* table, char* buffer, std::int32_t size) {
  if (buffer == nullptr || size < 1) return false;
  std::memset(g_structure_copy, 0, sizeof g_structure_copy);

  std::size_t p = 0;
  std::size_t structure_size = 0;
  for (;;) {
    // The type and formatted length must lie inside the table.
    if (p + 1 >= kTableBufferSize) return false;
    const std::uint8_t type = table[p];
    const std::size_t formatted = table[p + 1];
    const std::size_t strings = p + formatted;
    // The string set takes at least its two closing zeros, inside the table.
    if (strings + 1 >= kTableBufferSize) return false;
    std::size_t k = strings;
    while (k + 1 < kTableBufferSize && !(table[k] == 0 && table[k + 1] == 0)) ++k;
    if (k + 1 >= kTableBufferSize) return false;  // not ended inside the table
    structure_size = formatted + (k + 2 - strings);
    if (type == kBiosInformationType) break;
    // structure_size is at least 2, so the walk always moves on and ends.
    p += structure_size;
  }

  if (structure_size >= kTableBufferSize) return false;
  std::memcpy(g_structure_copy, table + p, structure_size);
  PickStructureString(g_structure_copy[kBiosVersionNumberOffset], g_structure_copy, g_version_text);

  const std::size_t len = std::strlen(g_version_text);  // at most 999
  if (len + 1 <= static_cast<std::size_t>(size)) {
    std::memcpy(buffer, g_version_text, len + 1);
    return true;
  }
  buffer[0] = '\0';
  return false;
}

}  // namespace smbios
}  // namespace norbeck
