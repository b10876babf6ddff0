// The exported BIOS version functions: one-line shims over smbios/.
#include "Norbeck.h"

#include "bios_version.h"

extern "C" {

NORBECK_API unsigned char Get_BIOS_Version(char* buffer, int32_t size) {
  return norbeck::smbios::get_bios_version(buffer, size) ? 1 : 0;
}

NORBECK_API unsigned char Get_BIOS_Version_W(NorbeckWChar* buffer, uint32_t capacity) {
  return norbeck::smbios::get_bios_version_w(buffer, capacity) ? 1 : 0;
}

}  // extern "C"
