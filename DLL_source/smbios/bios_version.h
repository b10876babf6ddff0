// The BIOS version functions behind Get_BIOS_Version and Get_BIOS_Version_W.
//
// Each call reads the table anew through the platform's source into the
// process's one table buffer and walks it; nothing is cached.  Calls must not
// overlap: the table buffer and the walk's scratch areas are shared.
#pragma once

#include <cstdint>

#include "Norbeck.h"  // NorbeckWChar

namespace norbeck {
namespace smbios {

// Clears the table buffer and fills it from the platform's source with at
// most 63999 bytes.  False when the source cannot be reached or the table has
// 64000 bytes or more (the buffer is then left all zero).
bool ReadRawSmbiosTable();

// Get_BIOS_Version: the version text into `buffer` of `size` bytes.
bool get_bios_version(char* buffer, std::int32_t size);

// Get_BIOS_Version_W: the version text in UTF-16 into `buffer` of `capacity`
// units; `buffer` is written only on success.
bool get_bios_version_w(NorbeckWChar* buffer, std::uint32_t capacity);

}  // namespace smbios
}  // namespace norbeck
