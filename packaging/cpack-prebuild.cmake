# Run by CPack after the components are installed into its staging
# directory and before the packages are made: manual pages compressed as
# Debian wants them (gzip -9n, no name or time stamp).
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(page IN LISTS files)
  if(page MATCHES "/share/man/[^/]+/[^/]+$" AND NOT page MATCHES "\\.gz$" AND NOT IS_SYMLINK "${page}")
    execute_process(COMMAND gzip -9 -n -f "${page}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip ${page} failed (${rc})")
    endif()
  endif()
endforeach()
