#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time on a copy of its seed corpus.  Fails on any finding.
# Usage: see --help.
set -euo pipefail

usage() {
  cat <<'EOF_USAGE'
Usage: scripts/fuzz.sh [SECONDS] [-LIBFUZZER_FLAG=VALUE...]

Builds the libFuzzer targets with clang (AddressSanitizer and
UndefinedBehaviorSanitizer, build directory build-fuzz) and runs each for
SECONDS seconds (default 60, at least 1) on a copy of its seed corpus.
Findings are written to fuzz-artifacts/; any finding fails the run.

Further arguments are libFuzzer flags for every target, in libFuzzer's own
form -name=value (e.g. -max_len=512 -jobs=2).

Options:
  --help    print this text and exit

Environment:
  JOBS=N                       parallel build jobs (default: processors)
  NORBECK_STRICT_WARNINGS=ON   warnings as errors, as scripts/test.sh does
EOF_USAGE
}

seconds=60
if [ $# -gt 0 ]; then
  case $1 in
    --help | -h) usage; exit 0 ;;
    -*) ;;
    *)
      # 0 would mean "no limit" to libFuzzer.
      if ! [[ $1 =~ ^[0-9]{1,7}$ ]] || [ "$((10#$1))" -lt 1 ]; then
        echo "fuzz.sh: SECONDS must be a whole number from 1 to 9999999, not '$1' (see --help)" >&2
        exit 2
      fi
      seconds=$((10#$1))
      shift
      ;;
  esac
fi
for flag in "$@"; do
  case $flag in
    --help | -h) usage; exit 0 ;;
    -max_total_time=* | -runs=*)
      echo "fuzz.sh: '$flag': the time per target is the SECONDS argument" >&2
      exit 2
      ;;
    -[a-z]*=*) ;;
    *) echo "fuzz.sh: unknown argument '$flag' (libFuzzer flags are -name=value; see --help)" >&2; exit 2 ;;
  esac
done
jobs=${JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[0-9]{1,7}$ ]] || [ "$((10#$jobs))" -lt 1 ]; then
  echo "fuzz.sh: JOBS must be a whole number of at least 1, not '$jobs'" >&2
  exit 2
fi

cd "$(dirname "$0")/.."
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DNORBECK_BUILD_FUZZERS=ON -DNORBECK_BUILD_TESTS=OFF -DNORBECK_BUILD_BENCH=OFF \
  -DNORBECK_BUILD_UTILITY=OFF -DNORBECK_STRICT_WARNINGS="${NORBECK_STRICT_WARNINGS:-OFF}" >/dev/null
cmake --build build-fuzz -j"$((10#$jobs))" --target fuzzers
shopt -s nullglob
targets=(build-fuzz/fuzz/fuzz_*)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built"; exit 1; }
mkdir -p fuzz-artifacts
for t in "${targets[@]}"; do
  name=$(basename "$t"); name=${name#fuzz_}
  work=build-fuzz/corpus/$name
  rm -rf "$work"; mkdir -p "$work"
  for seeds in tests/fuzz/corpus/"$name" tests/fuzz/regressions/"$name"; do
    [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  done
  echo "--- $name: ${seconds}s"
  "$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=fuzz-artifacts/"$name"- \
    "$@" "$work" 2>&1 | grep -E 'stat::number_of_executed_units|ERROR|SUMMARY|Done' || true
  # libFuzzer exits non-zero on a finding; the pipeline above hides that, so check artifacts.
  if compgen -G "fuzz-artifacts/$name-*" >/dev/null; then
    echo "finding in $name: see fuzz-artifacts/"; exit 1
  fi
done
