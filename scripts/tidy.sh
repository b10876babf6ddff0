#!/usr/bin/env bash
# Static analysis: clang-tidy (checks in .clang-tidy) over the library, the
# simulator, the utility's page logic, norbeckctl, norbeckd, norbeck-mqtt and what
# the two services share.  Any finding fails the run.
# Usage: scripts/tidy.sh [BUILD_DIR]   (default build-tidy, configured here)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-tidy}
jobs=${JOBS:-$(nproc)}
if ! command -v run-clang-tidy >/dev/null; then
  echo "tidy: run-clang-tidy not found: install clang-tidy" >&2
  exit 1
fi
# Only the compile commands are needed (nothing is built here); the page
# logic is configured with the tests, which are not analysed themselves.
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DNORBECK_BUILD_TESTS=ON -DNORBECK_BUILD_BENCH=OFF -DNORBECK_BUILD_UTILITY=OFF \
  -DNORBECK_BUILD_SERVICE=ON -DNORBECK_BUILD_TOOLS=ON -DNORBECK_BUILD_MQTT=ON >/dev/null
root=$(pwd)
run-clang-tidy -p "$build" -quiet -j "$jobs" \
  "^${root}/(DLL_source/(codec|core|api|smbios|platform/posix)|mcu_sim/(src|tools)|Utility/logic|model|daemon_support|service|mqtt|cli)/.*\.cpp$"
