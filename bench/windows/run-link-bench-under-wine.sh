#!/usr/bin/env bash
# Runs the Windows link benchmark (link_bench_win32.cpp) under Wine against
# the native simulator on COM5, and counts the context switches of every
# thread of the benchmark's Wine process during its idle windows (the
# receiver's wake-ups seen from Linux: Wine reports no per-thread cycle or
# context-switch counts of its own).
#
#   bench/windows/run-link-bench-under-wine.sh BUILD [SAMPLES] [PROGRAM]
#
# PROGRAM is norbeck_windows_link_bench (the default) or
# norbeck_windows_service_bench (service_bench_win32.cpp: through a
# service's pipe against directly on COM5).  A program announces each idle
# window as "idle-window NAME SECONDS [PROCESS]"; the switches are counted
# for the Wine process whose command line names PROCESS (default: the
# program itself).
#
# BUILD is the Linux build directory with the Windows tests registered; the
# benchmark program, the Wine prefix, norbeck-wine-bridge and the simulator
# come from there:
#   cmake --build BUILD --target norbeck-wine-bridge norbeck-mcu-sim
#   ctest --test-dir BUILD -R 'windows_(cross_build|wine_prefix)'
# Measure on a quiet machine: under load Wine's scheduling dominates.
set -euo pipefail
build=$(realpath "${1:?usage: run-link-bench-under-wine.sh BUILD [SAMPLES] [PROGRAM]}")
samples=${2:-2000}
program=${3:-norbeck_windows_link_bench}
prefix=$build/tests/windows/wineprefix
exe=$build/tests/windows/cross/bin/$program.exe
bridge=$build/tests/windows/norbeck-wine-bridge
sim=$build/mcu_sim/norbeck-mcu-sim
for f in "$exe" "$bridge" "$sim"; do
  [ -x "$f" ] || { echo "missing $f (see the usage above)" >&2; exit 1; }
done
[ -d "$prefix/dosdevices" ] || { echo "no Wine prefix at $prefix (run the windows_wine_prefix test)" >&2; exit 1; }
export WINEPREFIX=$prefix WINEDEBUG=-all

# Wine's messages (and the server's, which inherits this stderr) go to a log
# shown only when the run fails.
log=$(mktemp)
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}
finish() {
  stop_wine
  rm -f "$log"
}
trap finish EXIT
stop_wine

# "tid switches" for each thread of process $1 (voluntary + involuntary).
thread_switches() {
  local status
  for status in /proc/"$1"/task/*/status; do
    awk -v tid="$(basename "$(dirname "$status")")" \
      '/^(voluntary|nonvoluntary)_ctxt_switches/ {n += $2} END {print tid, n + 0}' "$status" 2>/dev/null || true
  done
}

# The Wine process whose command line names $1 (not the bridge, whose
# command line names the program too, nor this script and its subshells,
# whose command line may name it).
bench_pid() {
  local pid
  for pid in $(pgrep -f "$1" || true); do
    case $(cat "/proc/$pid/comm" 2>/dev/null) in
      norbeck-wine-*|bash|timeout|run-link-bench*) ;;
      *) echo "$pid"; return ;;
    esac
  done
}

# Samples the switches over the middle of an idle window of $1 seconds and
# prints the process's total rate and its busiest thread's.
count_window() {
  local name=$1 seconds=$2 who=${3:-$program} pid before after span
  pid=$(bench_pid "$who")
  [ -n "$pid" ] || { echo "  ($name: the benchmark's process was not found)"; return; }
  span=$(awk -v s="$seconds" 'BEGIN {print s - 1}')
  sleep 0.5
  before=$(thread_switches "$pid")
  sleep "$span"
  after=$(thread_switches "$pid")
  join <(sort <<<"$before") <(sort <<<"$after") | awk -v name="$name" -v span="$span" '
    { d = $3 - $2; total += d; if (d > max) max = d; threads++ }
    END { printf "context switches while idle, %-12s %7.1f per second in %d threads (busiest thread %.1f per second)\n",
                 name ":", total / span, threads, max / span }'
}

"$bridge" --sim "$sim" --mcu-link "$prefix/dosdevices/com5" --control-link "$prefix/dosdevices/com6" \
  -- wine "$exe" "$samples" 2>"$log" | while IFS= read -r line; do
  line=${line%$'\r'}
  case $line in
    "idle-window "*)
      read -r _ name seconds who <<<"$line"
      count_window "$name" "$seconds" "$who"
      ;;
    *) printf '%s\n' "$line" ;;
  esac
done
status=("${PIPESTATUS[@]}")
if [ "${status[0]}" -ne 0 ]; then
  echo "the benchmark failed (${status[0]}); Wine said:" >&2
  grep -v '^0x\|^ ' "$log" | head -20 >&2
  exit 1
fi
