# The header-only Debian libraries (nlohmann-json, CLI11) for the Windows
# cross build: mingw must not see /usr/include itself (glibc's headers), so
# the build tree gets an include directory holding only symlinks to their
# folders, and the targets their CMake packages would give
# (nlohmann_json::nlohmann_json, CLI11::CLI11) point at it.  Sets
# nlohmann_json_FOUND and CLI11_FOUND.  Included only when WIN32.
include_guard(GLOBAL)

set(NORBECK_HEADER_ONLY_INCLUDE ${CMAKE_BINARY_DIR}/header-only-include)
file(MAKE_DIRECTORY ${NORBECK_HEADER_ONLY_INCLUDE})

# norbeck_header_only(<target> <folder under /usr/include> <found variable>)
macro(norbeck_header_only target folder found)
  set(${found} FALSE)
  if(TARGET ${target})
    set(${found} TRUE)
  elseif(IS_DIRECTORY /usr/include/${folder})
    file(CREATE_LINK /usr/include/${folder} ${NORBECK_HEADER_ONLY_INCLUDE}/${folder} SYMBOLIC)
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${NORBECK_HEADER_ONLY_INCLUDE})
    set(${found} TRUE)
  endif()
endmacro()

norbeck_header_only(nlohmann_json::nlohmann_json nlohmann nlohmann_json_FOUND)
norbeck_header_only(CLI11::CLI11 CLI CLI11_FOUND)
