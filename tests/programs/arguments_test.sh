#!/bin/bash
# The command lines of the small programs: --help, bad arguments and the
# errors a new user meets first.  Each case runs with a time bound.
# usage: arguments_test.sh PROGRAM_KIND PROGRAM [SIMULATOR]
#   PROGRAM_KIND: read-all | link-bench | utility-capture
set -u
kind=$1
program=$2
simulator=${3:-}
failures=0
work=$(mktemp -d)
sim_pid=""
cleanup() {
    if [[ -n $sim_pid ]]; then
        kill "$sim_pid" 2>/dev/null
        wait "$sim_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# check NAME EXPECTED_EXIT PATTERN -- COMMAND...: runs COMMAND (at most 60 s)
# and checks its exit code and that its output (both streams) matches
# the extended regular expression PATTERN.
check() {
    local name=$1 want=$2 pattern=$3
    shift 4
    local out
    out=$(timeout 60 "$@" 2>&1)
    local got=$?
    if [[ $got != "$want" ]]; then
        echo "FAIL $name: exit $got, expected $want; output:"
        echo "$out" | head -20
        failures=$((failures + 1))
    elif ! grep -Eq -- "$pattern" <<<"$out"; then
        echo "FAIL $name: output does not match /$pattern/:"
        echo "$out" | head -20
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

# A simulator on a pseudo-terminal linked at $work/port, stopped at exit.
start_simulator() {
    mkfifo "$work/sim-in"
    "$simulator" --link "$work/port" <"$work/sim-in" >"$work/sim-out" 2>&1 &
    sim_pid=$!
    exec 3>"$work/sim-in"
    local i
    for ((i = 0; i < 600; i++)); do
        [[ -L $work/port ]] && return 0
        sleep 0.05
    done
    echo "FAIL: the simulator did not start"
    exit 1
}

case $kind in
read-all)
    check "help" 0 "^Usage: norbeck-read-all" -- "$program" --help
    check "unknown flag" 2 "unknown argument '--frobnicate'" -- "$program" --frobnicate
    check "missing port" 3 "port: $work/none \(NORBECK_PORT\)" -- \
        env NORBECK_PORT="$work/none" "$program"
    ;;
link-bench)
    check "help" 0 "^Usage: norbeck_link_bench" -- "$program" --help
    for bad in 0 3 -1 abc 12x 99999999999; do
        check "samples '$bad'" 2 "SAMPLES must be a number from 4 to 1000000, not '$bad'" -- \
            "$program" "$bad"
    done
    check "two arguments" 2 "one argument at most" -- "$program" 10 20
    ;;
utility-capture)
    export QT_QPA_PLATFORM=offscreen
    check "help" 0 "^usage: norbeck-utility-capture" -- "$program" --help
    check "no --out" 2 "--out DIR is required" -- "$program"
    check "bad --events" 2 "--events takes a number" -- "$program" --out "$work/x" --events many
    # No device: the message box is answered and recorded; exit 3.
    check "no device" 3 "message box \(answered OK\): Norbeck_Utility: Connect to device failed!!!" -- \
        "$program" --out "$work/nodevice" --port "$work/none"
    if [[ $(cat "$work/nodevice/messagebox.txt" 2>/dev/null) != $'Norbeck_Utility\tConnect to device failed!!!' ]]; then
        echo "FAIL no device: messagebox.txt is not the box's caption and text"
        failures=$((failures + 1))
    fi
    for page in 1 2 3; do
        if [[ ! -s $work/nodevice/page$page.png ]]; then
            echo "FAIL no device: page$page.png not saved"
            failures=$((failures + 1))
        fi
    done
    start_simulator
    # The events it waits for never come: exit 4 after its 5 s wait.
    check "events missing" 4 "only 0 of the 2 awaited event lines" -- \
        "$program" --out "$work/noevents" --port "$work/port" --events 2
    check "all fine" 0 "saved page1.png, page2.png, page3.png" -- \
        "$program" --out "$work/fine" --port "$work/port"
    ;;
*)
    echo "unknown program kind $kind"
    exit 2
    ;;
esac

if ((failures > 0)); then
    echo "$failures case(s) failed"
    exit 1
fi
