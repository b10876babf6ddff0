// The raw SMBIOS table from WMI (see smbios_table_win32.cpp).
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <cstdint>

#include "smbios_platform.h"

namespace norbeck {
namespace smbios {

// Copies the table held by the SMBiosData property into `table`.  Only a
// one-dimensional array of bytes (VT_ARRAY | VT_UI1) holds a table; any other
// value (VT_NULL among them) gives kTable with length 0.  An array of more
// than `capacity` bytes gives kTooLarge and copies nothing.
TableSource copy_table_from_variant(const VARIANT& value, std::uint8_t* table, std::size_t capacity,
                                    std::size_t& length);

}  // namespace smbios
}  // namespace norbeck
