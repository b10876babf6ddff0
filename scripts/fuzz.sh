#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time on a copy of its seed corpus.  Fails on any finding.
# Usage: scripts/fuzz.sh [seconds-per-target] [extra libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DNORBECK_BUILD_FUZZERS=ON -DNORBECK_BUILD_TESTS=OFF -DNORBECK_BUILD_BENCH=OFF \
  -DNORBECK_BUILD_UTILITY=OFF -DNORBECK_STRICT_WARNINGS="${NORBECK_STRICT_WARNINGS:-OFF}" >/dev/null
cmake --build build-fuzz -j"${JOBS:-$(nproc)}" --target fuzzers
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
