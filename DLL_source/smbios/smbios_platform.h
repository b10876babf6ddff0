// What a platform (DLL_source/platform/<os>/) supplies to the BIOS version
// functions: the raw table source and the narrow-to-UTF-16 conversion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Norbeck.h"  // NorbeckWChar

namespace norbeck {
namespace smbios {

enum class TableSource {
  kTable,        // table data (possibly none) was placed in the buffer
  kUnavailable,  // no source could be reached: the read fails
  kTooLarge,     // the table has more than `capacity` bytes: the read fails
};

// Places the raw SMBIOS structure table, from its first structure on, at the
// start of `table` (all zero on entry) and sets `length` to its byte count;
// never writes more than `capacity` bytes.  kTable with length 0 means that
// the source answered without table data (the walk then finds an empty
// version text).
TableSource read_platform_smbios_table(std::uint8_t* table, std::size_t capacity,
                                       std::size_t& length);

// Converts `count` bytes of narrow text (its NUL included) into at most
// `capacity` UTF-16 units of `out`, by the platform's rule for narrow text.
// Writes no more units than it reads bytes.
void convert_platform_text_to_utf16(const char* text, std::size_t count, NorbeckWChar* out,
                                    std::uint32_t capacity);

}  // namespace smbios
}  // namespace norbeck
