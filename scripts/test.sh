#!/usr/bin/env bash
# Builds and runs every test: the normal build (with the utility when Qt 6 is
# installed), the library under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer, static analysis (clang-tidy), and the fuzz
# targets for a bounded time.  Every build treats shadowing, implicit
# conversions and C-style casts as errors (NORBECK_STRICT_WARNINGS).
# Usage: scripts/test.sh            (everything)
#        FUZZ_SECONDS=10 scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}

step() { printf '\n=== %s ===\n' "$*"; }

export NORBECK_STRICT_WARNINGS=ON
build_opts=(-DNORBECK_STRICT_WARNINGS=ON)
# ccache, when installed, makes the rebuilds of a second run cheap.
if command -v ccache >/dev/null; then
  build_opts+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

step "build and test (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${build_opts[@]}" >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
# The Windows tests (mingw-w64 cross build, run under Wine) register only when
# their tools are installed; CI has them, so their absence is an error unless
# NORBECK_SKIP_WINDOWS=1 says otherwise.
if [ "${NORBECK_SKIP_WINDOWS:-0}" != 1 ] && ! ctest --test-dir build -N -L windows | grep -q 'Total Tests: [1-9]'; then
  echo "The Windows tests were not registered: install g++-mingw-w64-x86-64-posix wine wine64, or set NORBECK_SKIP_WINDOWS=1" >&2
  exit 1
fi

# The sanitizer builds cover the library, the simulator and their tests.
common=(-DCMAKE_BUILD_TYPE=Debug -DNORBECK_BUILD_BENCH=OFF -DNORBECK_BUILD_UTILITY=OFF "${build_opts[@]}")

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan "${common[@]}" -DNORBECK_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE no-sanitizer

step "ThreadSanitizer"
cmake -S . -B build-tsan "${common[@]}" -DNORBECK_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -LE no-sanitizer

step "format (clang-format, .clang-format)"
if command -v clang-format >/dev/null; then
  git ls-files '*.c' '*.cpp' '*.h' | grep -v '^tests/fuzz/' | xargs clang-format --dry-run --Werror
else
  echo "clang-format not installed: format check skipped" >&2
fi

step "static analysis (clang-tidy)"
JOBS=$jobs scripts/tidy.sh

if command -v clang++ >/dev/null; then
  step "fuzz targets, ${fuzz_seconds} s each"
  scripts/fuzz.sh "$fuzz_seconds"
fi

step "all tests passed"
