# Looks for what each optional component needs (only for the components
# that are wanted) and decides them: NORBECK_WITH_<NAME> is ON or OFF
# afterwards.  The Debian package named beside each check is the one the
# summary and the errors point to.
include_guard(GLOBAL)

set(norbeck_linux FALSE)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(norbeck_linux TRUE)
endif()

# norbeck_dependency(<found> <package> <list>): adds the package to the list
# of missing ones when <found> is false.
macro(norbeck_dependency found package list)
  if(NOT ${found})
    list(APPEND ${list} ${package})
  endif()
endmacro()

foreach(component TESTS UTILITY SERVICE TOOLS MQTT PYTHON WINDOWS FUZZERS PACKAGES)
  norbeck_component_wanted(${component} norbeck_want_${component})
endforeach()

# pkg-config modules and CMake packages shared by several components, looked
# for once and quietly.
if(norbeck_linux AND (norbeck_want_SERVICE OR norbeck_want_MQTT))
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(NORBECK_DEP_INIH QUIET inih)
    pkg_check_modules(NORBECK_DEP_SYSTEMD QUIET libsystemd)
    if(norbeck_want_MQTT)
      pkg_check_modules(NORBECK_DEP_MOSQUITTO QUIET libmosquitto)
    endif()
  endif()
endif()
if(norbeck_linux AND (norbeck_want_SERVICE OR norbeck_want_TOOLS OR norbeck_want_MQTT))
  find_package(nlohmann_json 3 QUIET)
endif()
if(norbeck_linux AND norbeck_want_TOOLS)
  find_package(CLI11 2 CONFIG QUIET)
endif()
# Windows: the same header-only libraries through symlinks in the build tree.
if(WIN32 AND norbeck_want_TOOLS)
  include(NorbeckHeaderOnlyWindows)
endif()

# The tests: GoogleTest, on Linux (they run the simulator on a
# pseudo-terminal).
set(missing "")
if(norbeck_want_TESTS AND NOT WIN32)
  find_package(GTest QUIET)
  norbeck_dependency(GTest_FOUND libgtest-dev missing)
endif()
if(WIN32)
  norbeck_component_resolve(TESTS "the tests" UNAVAILABLE
    "the tests build on Linux only (the Windows programs are tested from the Linux build under Wine)")
else()
  norbeck_component_resolve(TESTS "the tests" MISSING ${missing})
endif()

# The utility: Win32 on Windows, Qt 6 Widgets elsewhere.
set(missing "")
if(norbeck_want_UTILITY AND NOT WIN32)
  find_package(Qt6 COMPONENTS Widgets QUIET)
  norbeck_dependency(Qt6Widgets_FOUND qt6-base-dev missing)
endif()
norbeck_component_resolve(UTILITY "the utility (Norbeck_Utility)" MISSING ${missing})

# norbeckd: libinih, libsystemd, nlohmann-json.
set(missing "")
if(norbeck_want_SERVICE AND norbeck_linux)
  norbeck_dependency(PKG_CONFIG_FOUND pkg-config missing)
  norbeck_dependency(NORBECK_DEP_INIH_FOUND libinih-dev missing)
  norbeck_dependency(NORBECK_DEP_SYSTEMD_FOUND libsystemd-dev missing)
  norbeck_dependency(nlohmann_json_FOUND nlohmann-json3-dev missing)
endif()
if(norbeck_linux)
  norbeck_component_resolve(SERVICE "the service (norbeckd)" MISSING ${missing})
else()
  norbeck_component_resolve(SERVICE "the service (norbeckd)" UNAVAILABLE "it builds on Linux only")
endif()

# norbeckctl: CLI11, nlohmann-json.
set(missing "")
if(norbeck_want_TOOLS AND norbeck_linux)
  norbeck_dependency(CLI11_FOUND libcli11-dev missing)
  norbeck_dependency(nlohmann_json_FOUND nlohmann-json3-dev missing)
endif()
if(WIN32 AND norbeck_want_TOOLS)
  norbeck_dependency(CLI11_FOUND libcli11-dev missing)
  norbeck_dependency(nlohmann_json_FOUND nlohmann-json3-dev missing)
endif()
if(norbeck_linux OR WIN32)
  norbeck_component_resolve(TOOLS "the command-line tool (norbeckctl)" MISSING ${missing})
else()
  norbeck_component_resolve(TOOLS "the command-line tool (norbeckctl)" UNAVAILABLE
    "it builds on Linux and Windows only")
endif()

# norbeck-mqtt: libmosquitto, libinih, libsystemd, nlohmann-json (and the
# value tables in model/, which need nlohmann-json only).
set(missing "")
if(norbeck_want_MQTT AND norbeck_linux)
  norbeck_dependency(PKG_CONFIG_FOUND pkg-config missing)
  norbeck_dependency(NORBECK_DEP_MOSQUITTO_FOUND libmosquitto-dev missing)
  norbeck_dependency(NORBECK_DEP_INIH_FOUND libinih-dev missing)
  norbeck_dependency(NORBECK_DEP_SYSTEMD_FOUND libsystemd-dev missing)
  norbeck_dependency(nlohmann_json_FOUND nlohmann-json3-dev missing)
endif()
if(norbeck_linux)
  norbeck_component_resolve(MQTT "the MQTT bridge (norbeck-mqtt)" MISSING ${missing})
else()
  norbeck_component_resolve(MQTT "the MQTT bridge (norbeck-mqtt)" UNAVAILABLE "it builds on Linux only")
endif()

# The Python package: pure Python over the library, for Python 3.8 or later.
set(missing "")
if(norbeck_want_PYTHON)
  find_package(Python3 3.8 COMPONENTS Interpreter QUIET)
  norbeck_dependency(Python3_Interpreter_FOUND python3 missing)
endif()
norbeck_component_resolve(PYTHON "the Python package (norbeck)" MISSING ${missing})

# The Windows build under Wine: a mingw-w64 cross build made and run by the
# Linux tests.
set(missing "")
if(norbeck_want_WINDOWS AND NOT WIN32 AND NORBECK_WITH_TESTS)
  find_program(NORBECK_MINGW_CXX x86_64-w64-mingw32-g++-posix)
  find_program(NORBECK_MINGW_OBJDUMP x86_64-w64-mingw32-objdump)
  find_program(NORBECK_WINE_PROGRAM wine)
  find_program(NORBECK_WINESERVER wineserver)
  norbeck_dependency(NORBECK_MINGW_CXX g++-mingw-w64-x86-64-posix missing)
  norbeck_dependency(NORBECK_MINGW_OBJDUMP g++-mingw-w64-x86-64-posix missing)
  norbeck_dependency(NORBECK_WINE_PROGRAM wine missing)
  norbeck_dependency(NORBECK_WINE_PROGRAM wine64 missing)
  norbeck_dependency(NORBECK_WINESERVER wine missing)
endif()
if(WIN32)
  norbeck_component_resolve(WINDOWS "the Windows build under Wine (tests)" UNAVAILABLE
    "it is the Linux build's cross build (this is the Windows build itself)")
elseif(NOT NORBECK_WITH_TESTS)
  norbeck_component_resolve(WINDOWS "the Windows build under Wine (tests)" UNAVAILABLE
    "the tests make and run it (NORBECK_BUILD_TESTS is off or left out)")
else()
  norbeck_component_resolve(WINDOWS "the Windows build under Wine (tests)" MISSING ${missing})
endif()

# The fuzzers: clang with libFuzzer and its sanitizers.
set(missing "")
set(why "")
if(norbeck_want_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(why "the fuzzers need clang: configure a build of their own with CC=clang CXX=clang++ (Debian packages clang and libclang-rt-14-dev), as scripts/fuzz.sh does")
  else()
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer,address,undefined")
    set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=fuzzer,address,undefined")
    check_cxx_source_compiles("
      #include <cstddef>
      #include <cstdint>
      extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }"
      NORBECK_HAVE_LIBFUZZER)
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    norbeck_dependency(NORBECK_HAVE_LIBFUZZER libclang-rt-14-dev missing)
  endif()
endif()
if(why)
  norbeck_component_resolve(FUZZERS "the libFuzzer targets" UNAVAILABLE "${why}")
else()
  norbeck_component_resolve(FUZZERS "the libFuzzer targets" MISSING ${missing})
endif()

# The Debian packages: dpkg-shlibdeps (dpkg-dev) works out their
# dependencies.
set(missing "")
if(norbeck_want_PACKAGES AND NOT WIN32)
  find_program(NORBECK_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(NORBECK_DPKG_DEB_FOR_CPACK dpkg-deb)
  norbeck_dependency(NORBECK_DPKG_SHLIBDEPS dpkg-dev missing)
  norbeck_dependency(NORBECK_DPKG_DEB_FOR_CPACK dpkg missing)
endif()
if(WIN32)
  norbeck_component_resolve(PACKAGES "the Debian packages" UNAVAILABLE
    "the Windows packages come from packaging/windows/make-packages.sh")
else()
  norbeck_component_resolve(PACKAGES "the Debian packages" MISSING ${missing})
endif()
