# Language standards, default build type and warnings shared by the root
# project and the Windows test project (tests/windows/cross).  Included once:
# a project that includes it before adding the root hands the same settings
# down to it.
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 99)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(PROJECT_IS_TOP_LEVEL AND NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# NORBECK_STRICT_WARNINGS (the test command turns it on): shadowing, implicit
# conversions and C-style casts are errors.
option(NORBECK_STRICT_WARNINGS "Treat shadowing, conversions and C-style casts as errors" OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra)
  if(NORBECK_STRICT_WARNINGS)
    add_compile_options(
      "$<$<COMPILE_LANGUAGE:C,CXX>:-Wshadow;-Wconversion;-Wsign-conversion;-Werror>"
      $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>)
  endif()
endif()

# Windows programs and Norbeck.dll side by side: Windows finds a DLL next to
# the program that loads it.
if(WIN32 AND NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()
