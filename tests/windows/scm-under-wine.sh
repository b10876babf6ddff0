#!/usr/bin/env bash
# norbeckd's Windows service shell under Wine, with the stand-in service
# program (the real host, installer, Event Log sink and message table around
# a minimal body):
#   scm-under-wine.sh PREFIX BIN_DIR
# install (twice), the settings read back, start with net start, RUNNING,
# a slow start seen START_PENDING with checkpoints, stop, STOPPED, a failing
# body's exit code, the automatic start of a new Wine session, uninstall
# (twice) of the running service, nothing left; and the foreground mode's
# log on standard error.  The unit tests (message table, event ids, Event
# Log sink, refusals) run first.  Prints "N passed, N failed".
set -uo pipefail
prefix=$(realpath -m "${1:?usage: scm-under-wine.sh PREFIX BIN_DIR}")
bin=$(realpath "${2:?usage: scm-under-wine.sh PREFIX BIN_DIR}")
export WINEPREFIX=$prefix WINEDEBUG=-all
svc=$bin/norbeck_scm_test_service.exe
tests=$bin/norbeck_scm_tests.exe
work=$(mktemp -d)
passed=0
failed=0

stop_wine() { wineserver -k 2>/dev/null; wineserver -w 2>/dev/null; }
finish() {
  # Leave the prefix as found: no service that a later Wine session starts.
  wine "$svc" --uninstall >/dev/null 2>&1
  stop_wine
  rm -rf "$work"
}
trap finish EXIT

ok() { echo "ok: $1"; passed=$((passed + 1)); }
bad() { echo "FAILED: $1" >&2; failed=$((failed + 1)); }
# check NAME COMMAND...: the command's status is the result.
check() {
  local name=$1
  shift
  if "$@"; then ok "$name"; else bad "$name"; fi
}
has() { grep -qF -- "$2" "$1" || { echo "--- $1 has no \"$2\":" >&2; cat "$1" >&2; return 1; }; }

state() { wine sc query norbeckd 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $4}'; }
# wait_state STATE SECONDS: polls sc query (each call takes a while under load).
wait_state() {
  local want=$1 until=$((SECONDS + $2)) now=""
  while [ $SECONDS -lt $until ]; do
    now=$(state)
    [ "$now" = "$want" ] && return 0
    sleep 0.3
  done
  echo "--- the service is ${now:-not there}, not $want, after $2 s" >&2
  return 1
}
reg_dword() {
  wine reg add 'HKLM\SYSTEM\CurrentControlSet\Services\norbeckd\Parameters' /v "$1" /t REG_DWORD /d "$2" /f >/dev/null 2>&1
}

stop_wine
# The unit tests: message table, event ids, sink, refusals.
check "unit tests" wine "$tests"

# A Wine session ends with its last program, and a new one starts the
# automatic services: a program in the foreground keeps this session (and
# shows the foreground log on standard error).
wine "$svc" --foreground >"$work/fg.out" 2>"$work/fg.err" &
keeper=$!
for _ in $(seq 100); do grep -q "listening on" "$work/fg.err" && break; sleep 0.2; done
check "foreground: the log on standard error" has "$work/fg.err" "norbeckd: notice: listening on (test service)"

wine "$svc" --install >"$work/install1" 2>&1
check "install: done" has "$work/install1" "norbeckd: installed; start it with: sc start norbeckd"
check "install: the service" has "$work/install1" "norbeckd: service norbeckd installed: \"Norbeck power-management service\""
check "install: the event source" has "$work/install1" "norbeckd: Event Log source norbeckd in the Application log registered"
check "install: the folders" has "$work/install1" 'norbeckd: folder C:\ProgramData\Norbeck\hooks.d created'
wine "$svc" --install >"$work/install2" 2>&1
check "install again: done" has "$work/install2" "norbeckd: installed; start it with"
check "install again: the service kept" has "$work/install2" "service norbeckd was installed already; its settings are brought up to date"
check "install again: the folders kept" has "$work/install2" 'folder C:\ProgramData\Norbeck\history exists, owned and writable only by SYSTEM and administrators; kept as it is'
check "installed: settings, source, folders" env NORBECK_SCM_EXPECT=installed wine "$tests" --gtest_filter='Installed*'
check "installed: stopped" wait_state STOPPED 30

wine net start norbeckd >"$work/start" 2>&1
check "net start: running" wait_state RUNNING 60
wine sc stop norbeckd >"$work/stop" 2>&1
check "sc stop: stopped" wait_state STOPPED 60
wine sc query norbeckd >"$work/query" 2>&1
check "stopped: exit code 0" has "$work/query" "WIN32_EXIT_CODE    : 0"

# A slow start: START_PENDING with checkpoints and the body's wait hint (2 s).
reg_dword StartDelayMs 6000
wine sc start norbeckd >/dev/null 2>&1
pending=no
for _ in $(seq 40); do
  wine sc query norbeckd 2>/dev/null | tr -d '\r' >"$work/pending"
  if grep -q "START_PENDING" "$work/pending" && grep -q "WAIT_HINT          : 0x7d0" "$work/pending"; then
    pending=yes
    break
  fi
  grep -q "RUNNING" "$work/pending" && break
done
check "slow start: START_PENDING with the body's wait hint" test "$pending" = yes
check "slow start: then running" wait_state RUNNING 60
wine sc stop norbeckd >/dev/null 2>&1
check "slow start: stopped" wait_state STOPPED 60

# A failing body: STOPPED with ERROR_SERVICE_SPECIFIC_ERROR (1066) and its code.
reg_dword StartDelayMs 0
reg_dword ExitCode 7
wine sc start norbeckd >/dev/null 2>&1
check "failing body: running" wait_state RUNNING 60
wine sc stop norbeckd >/dev/null 2>&1
check "failing body: stopped" wait_state STOPPED 60
wine sc query norbeckd 2>/dev/null | tr -d '\r' >"$work/failed"
check "failing body: exit code 1066" has "$work/failed" "WIN32_EXIT_CODE    : 1066"
check "failing body: service exit code 7" has "$work/failed" "SERVICE_EXIT_CODE  : 7"
reg_dword ExitCode 0

# Automatic start: a new Wine session starts the service by itself.
kill "$keeper" 2>/dev/null
stop_wine
wait "$keeper" 2>/dev/null
check "automatic start: running in a new session" wait_state RUNNING 60

# The configuration the user wrote stays after --uninstall.
echo "[Device]" >"$prefix/drive_c/ProgramData/Norbeck/norbeckd.conf.d/10-site.conf"
wine "$svc" --uninstall >"$work/uninstall1" 2>&1
check "uninstall: stopped the running service" has "$work/uninstall1" "norbeckd: service norbeckd stopped"
check "uninstall: removed" has "$work/uninstall1" "norbeckd: service norbeckd removed"
check "uninstall: the event source" has "$work/uninstall1" "norbeckd: Event Log source norbeckd removed"
check "uninstall: the configuration kept" has "$work/uninstall1" 'folder C:\ProgramData\Norbeck\norbeckd.conf.d kept: it holds files'
check "uninstall: empty folders removed" has "$work/uninstall1" 'folder C:\ProgramData\Norbeck\metrics removed (empty)'
check "uninstall: done" has "$work/uninstall1" "norbeckd: uninstalled"
check "uninstalled: nothing left" env NORBECK_SCM_EXPECT=uninstalled wine "$tests" --gtest_filter='Uninstalled*'
wine "$svc" --uninstall >"$work/uninstall2" 2>&1
check "uninstall again: not installed" has "$work/uninstall2" "norbeckd: service norbeckd is not installed"
check "uninstall again: done" has "$work/uninstall2" "norbeckd: uninstalled"
rm -f "$prefix/drive_c/ProgramData/Norbeck/norbeckd.conf.d/10-site.conf"
rmdir "$prefix/drive_c/ProgramData/Norbeck/norbeckd.conf.d" "$prefix/drive_c/ProgramData/Norbeck" 2>/dev/null

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
