# BIOS version from the SMBIOS structure table.  The platform-free walk goes
# into norbeck_core (unit tests link it); the two exported functions live in
# the shared library only.  The table source itself is platform code
# (platform/<os>/smbios_table_<os>.cpp, picked up with the platform sources).
list(APPEND NORBECK_SMBIOS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/smbios_walk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_utf16.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bios_version.cpp)
list(APPEND NORBECK_SMBIOS_EXPORTS
  ${CMAKE_CURRENT_LIST_DIR}/../api/exports_bios.cpp)
