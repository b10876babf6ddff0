// Where the POSIX SMBIOS table source looks (see smbios_table_posix.cpp).
#pragma once

namespace norbeck {
namespace smbios {

// Points the table source at other files, for tests with fixture files:
// `raw_table` replaces /sys/firmware/dmi/tables/DMI and `bios_version`
// replaces /sys/class/dmi/id/bios_version; nullptr restores the default.  The
// paths are copied.  False, and nothing changed, when a path is 4096 bytes or
// longer.  Not to be called while a BIOS version call runs.
bool set_smbios_table_paths(const char* raw_table, const char* bios_version);

}  // namespace smbios
}  // namespace norbeck
