#!/usr/bin/env bash
# Builds and runs every test.  Usage: see --help.
set -euo pipefail

usage() {
  cat <<'EOF_USAGE'
Usage: scripts/test.sh [--jobs N] [--fuzz-seconds N] [--help]

Installs the packages the tests need (scripts/install-deps.sh test), then
builds and runs every test: the normal build (with the utility when Qt 6 is
installed, the Windows build under Wine, the packages), the library under
AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer,
the format check (clang-format), static analysis (clang-tidy), and the fuzz
targets for a bounded time.  Every build treats shadowing, implicit
conversions and C-style casts as errors (NORBECK_STRICT_WARNINGS).

Options:
  --jobs N          parallel build and test jobs (default: $JOBS, else the
                    number of processors)
  --fuzz-seconds N  seconds per fuzz target, at least 1 (default:
                    $FUZZ_SECONDS, else 60)
  --help            print this text and exit

Environment:
  NORBECK_SKIP_DEPS=1     do not check or install packages
  NORBECK_SKIP_WINDOWS=1  accept a machine without mingw-w64 and Wine
EOF_USAGE
}

# positive_number NAME VALUE: VALUE is a whole number of at least 1.
positive_number() {
  if ! [[ $2 =~ ^[0-9]{1,7}$ ]] || [ "$((10#$2))" -lt 1 ]; then
    echo "test.sh: $1 must be a whole number from 1 to 9999999, not '$2'" >&2
    exit 2
  fi
}

jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}
jobs_from="JOBS" fuzz_from="FUZZ_SECONDS"
while [ $# -gt 0 ]; do
  case $1 in
    --help | -h) usage; exit 0 ;;
    --jobs | --fuzz-seconds)
      [ $# -ge 2 ] || { echo "test.sh: $1 needs a number (see --help)" >&2; exit 2; }
      if [ "$1" = --jobs ]; then jobs=$2 jobs_from=--jobs; else fuzz_seconds=$2 fuzz_from=--fuzz-seconds; fi
      shift 2
      ;;
    --jobs=*) jobs=${1#*=} jobs_from=--jobs; shift ;;
    --fuzz-seconds=*) fuzz_seconds=${1#*=} fuzz_from=--fuzz-seconds; shift ;;
    *) echo "test.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
positive_number "$jobs_from" "$jobs"
positive_number "$fuzz_from" "$fuzz_seconds"
jobs=$((10#$jobs)) fuzz_seconds=$((10#$fuzz_seconds))

cd "$(dirname "$0")/.."
if [ "${NORBECK_SKIP_DEPS:-0}" != 1 ]; then
  scripts/install-deps.sh test
fi

step() { printf '\n=== %s ===\n' "$*"; }

export NORBECK_STRICT_WARNINGS=ON
build_opts=(-DNORBECK_STRICT_WARNINGS=ON)
# ccache, when installed, makes the rebuilds of a second run cheap.
if command -v ccache >/dev/null; then
  build_opts+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# Every component is asked for by name: a dependency missing from the test
# set stops the configure instead of leaving the component's tests out.
components=(-DNORBECK_BUILD_TESTS=ON -DNORBECK_BUILD_SERVICE=ON -DNORBECK_BUILD_TOOLS=ON
  -DNORBECK_BUILD_MQTT=ON -DNORBECK_BUILD_PYTHON=ON)
windows=ON
[ "${NORBECK_SKIP_WINDOWS:-0}" != 1 ] || windows=AUTO

step "build and test (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORBECK_BUILD_BENCH=ON "${components[@]}" \
  -DNORBECK_BUILD_UTILITY=ON -DNORBECK_BUILD_PACKAGES=ON -DNORBECK_BUILD_WINDOWS="$windows" \
  "${build_opts[@]}" >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
# The Windows tests (mingw-w64 cross build, run under Wine) register only when
# their tools are installed; CI has them, so their absence is an error unless
# NORBECK_SKIP_WINDOWS=1 says otherwise.
if [ "${NORBECK_SKIP_WINDOWS:-0}" != 1 ] && ! grep -q 'Total Tests: [1-9]' <<<"$(ctest --test-dir build -N -L windows)"; then
  echo "The Windows tests were not registered: install g++-mingw-w64-x86-64-posix wine wine64, or set NORBECK_SKIP_WINDOWS=1" >&2
  exit 1
fi

# The sanitizer builds cover the library, the simulator and their tests.
common=(-DCMAKE_BUILD_TYPE=Debug "${components[@]}" -DNORBECK_BUILD_BENCH=OFF -DNORBECK_BUILD_UTILITY=OFF
  -DNORBECK_BUILD_WINDOWS=OFF -DNORBECK_BUILD_PACKAGES=OFF "${build_opts[@]}")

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
  JOBS=$jobs scripts/fuzz.sh "$fuzz_seconds"
fi

step "all tests passed"
