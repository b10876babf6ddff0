#!/bin/bash
# The bash completion of norbeckctl: what it offers for a few command lines.
# usage: completion_test.sh COMPLETION_FILE
set -u
source /usr/share/bash-completion/bash_completion
source "$1"

failures=0
# expect "LINE" "WORD..." : the completions offered for LINE (completing its
# last word; a trailing space starts a new word) must be exactly WORD...
expect() {
    local line=$1
    shift
    COMP_LINE=$line
    COMP_POINT=${#line}
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _norbeckctl norbeckctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    local want
    want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
    if [[ $got != "$want" ]]; then
        echo "FAIL: '$line' offered [$got], expected [$want]"
        failures=$((failures + 1))
    fi
}

expect "norbeckctl st" status
expect "norbeckctl --json s" save set status shutdown
expect "norbeckctl --port /dev/ttyS1 con" config
expect "norbeckctl get supply" supply-voltage
expect "norbeckctl set w" wake-alarm wwan wifi
expect "norbeckctl set wifi " on off
expect "norbeckctl set boot-mode " no-power bios os
expect "norbeckctl set delay off=1" off=1min off=10min off=1h off=18h
expect "norbeckctl set delay on=3" on=30s on=30min
expect "norbeckctl set do 2" 2=on 2=off
expect "norbeckctl events --f" --follow
expect "norbeckctl config apply --d" --dry-run
expect "norbeckctl shutdown " status cancel test
expect "norbeckctl shutdown test input" input-voltage-low input-voltage-high
expect "norbeckctl shutdown test input-voltage-low "
expect "norbeckctl re" reload
expect "norbeckctl rtc sync --u" --utc

if ((failures > 0)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "all completion cases passed"
