#!/usr/bin/env bash
# The README's scripts and their arguments: --help prints the usage and
# starts nothing; unknown arguments and bad numbers end with status 2 before
# anything is installed or built.
#
#   scripts-arguments-test.sh SOURCE_ROOT WORK_DIR
#
# The scripts run from a copy of scripts/ whose PATH has a cmake, apt-get,
# sudo and clang that only record that they were called: a script that went
# on to install or build leaves a trace and fails the case.
set -euo pipefail
root=$(realpath "${1:?usage: scripts-arguments-test.sh SOURCE_ROOT WORK_DIR}")
work=$(realpath -m "${2:?}")
rm -rf "$work"
mkdir -p "$work/tree/scripts" "$work/bin"
cp "$root"/scripts/*.sh "$work/tree/scripts/"
cp "$root/CMakeLists.txt" "$work/tree/"
for tool in cmake apt-get sudo clang clang++ ctest xvfb-run; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 1\n' "$tool" "$work" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done

failures=0
# script | arguments | environment | expected status | text expected in the output
cases=(
  "run-demo.sh|--help||0|Usage: scripts/run-demo.sh"
  "run-demo.sh|-h||0|Usage: scripts/run-demo.sh"
  "run-demo.sh|--bogus||2|unknown argument '--bogus'"
  "run-demo.sh|demo||2|unknown argument 'demo'"
  "test.sh|--help||0|Usage: scripts/test.sh"
  "test.sh|--bogus||2|unknown argument '--bogus'"
  "test.sh|--jobs 0||2|--jobs must be a whole number"
  "test.sh|--jobs two||2|--jobs must be a whole number"
  "test.sh|--jobs||2|--jobs needs a number"
  "test.sh|--fuzz-seconds 0||2|--fuzz-seconds must be a whole number"
  "test.sh|--fuzz-seconds=-3||2|--fuzz-seconds must be a whole number"
  "test.sh|--fuzz-seconds 99999999999||2|--fuzz-seconds must be a whole number"
  "test.sh||FUZZ_SECONDS=0|2|FUZZ_SECONDS must be a whole number"
  "test.sh||JOBS=abc|2|JOBS must be a whole number"
  "fuzz.sh|--help||0|Usage: scripts/fuzz.sh"
  "fuzz.sh|0||2|SECONDS must be a whole number"
  "fuzz.sh|-1||2|unknown argument '-1'"
  "fuzz.sh|ten||2|SECONDS must be a whole number"
  "fuzz.sh|5 extra||2|unknown argument 'extra'"
  "fuzz.sh|5 -max_total_time=0||2|the time per target is the SECONDS argument"
  "fuzz.sh|5 -runs=0||2|the time per target is the SECONDS argument"
  "fuzz.sh|5 -max_len=64 --help||0|Usage: scripts/fuzz.sh"
  "fuzz.sh|5|JOBS=0|2|JOBS must be a whole number"
  "install-deps.sh|--help||0|Usage: scripts/install-deps.sh"
  "install-deps.sh|||2|name a set"
  "install-deps.sh|everything||2|unknown argument 'everything'"
  "install-deps.sh|--list demo||0|qt6-base-dev"
  "install-deps.sh|--check demo|NORBECK_OS_RELEASE=@WORK@/fedora|1|this is not Debian or Ubuntu (fedora)"
  "install-deps.sh|demo|NORBECK_OS_RELEASE=@WORK@/fedora|1|with your system's package manager"
  "install-deps.sh|demo|NORBECK_OS_RELEASE=@WORK@/none|1|this is not Debian or Ubuntu (unknown system)"
  "fresh-machine-check.sh|--help||0|Usage: scripts/fresh-machine-check.sh"
  "fresh-machine-check.sh|--bogus||2|unknown argument '--bogus'"
  "fresh-machine-check.sh|--work||2|--work needs a directory"
  "fresh-machine-check.sh||NORBECK_FRESH_STEP_LIMIT=soon|2|NORBECK_FRESH_STEP_LIMIT must be a whole number"
  "release.sh|--help||0|Usage: scripts/release.sh"
  "release.sh|--bogus||2|unknown argument '--bogus'"
  "release.sh|--jobs 0||2|--jobs must be a whole number"
  "release.sh|--only rpm||2|--only takes deb or windows"
  "release.sh|--out||2|--out needs a value"
)
printf 'NAME="Fedora Linux"\nID=fedora\n' >"$work/fedora"
for case in "${cases[@]}"; do
  IFS='|' read -r script args env expected text <<<"$case"
  env=${env//@WORK@/$work}
  rm -f "$work/called"
  status=0
  # shellcheck disable=SC2086
  output=$(cd "$work" && env PATH="$work/bin:$PATH" NORBECK_SKIP_DEPS=1 $env \
    "$work/tree/scripts/$script" $args 2>&1 </dev/null) || status=$?
  problem=""
  [ "$status" = "$expected" ] || problem="status $status, expected $expected"
  [[ $output == *"$text"* ]] || problem="${problem:+$problem; }no '$text' in the output"
  [ ! -e "$work/called" ] || problem="${problem:+$problem; }it went on: $(tr '\n' ';' <"$work/called")"
  if [ -n "$problem" ]; then
    echo "FAIL: $script $args ${env:+($env)}: $problem"
    echo "$output" | sed 's/^/    /' | head -n 8
    failures=$((failures + 1))
  else
    echo "ok: $script $args ${env:+($env)} -> $status"
  fi
done

# The package list lives in install-deps.sh only: the demo's set is a part of
# the test set, and CI installs the test set.
demo=$("$root/scripts/install-deps.sh" --list demo)
full=$("$root/scripts/install-deps.sh" --list test)
missing=$(comm -23 <(sort <<<"$demo") <(sort <<<"$full"))
if [ -n "$missing" ]; then
  echo "FAIL: packages of the demo set missing from the test set: $missing"
  failures=$((failures + 1))
fi
if ! grep -q 'scripts/install-deps.sh test' "$root/.ci/run" || grep -q 'apt-get' "$root/.ci/run"; then
  echo "FAIL: .ci/run should install through scripts/install-deps.sh test and name no packages itself"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all ${#cases[@]} cases passed"
