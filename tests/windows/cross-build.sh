#!/usr/bin/env bash
# Cross-builds Norbeck.dll and the Windows test programs with mingw-w64.
#   cross-build.sh SOURCE_ROOT BUILD_DIR [JOBS]
# NORBECK_STRICT_WARNINGS=ON makes warnings about shadowing, conversions and
# C-style casts errors, as in the Linux build.
set -euo pipefail
root=${1:?usage: cross-build.sh SOURCE_ROOT BUILD_DIR [JOBS]}
build=${2:?}
jobs=${3:-2}
cmake -S "$root/tests/windows/cross" -B "$build" \
  --toolchain "$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNORBECK_STRICT_WARNINGS="${NORBECK_STRICT_WARNINGS:-OFF}" >/dev/null
cmake --build "$build" -j"$jobs"
