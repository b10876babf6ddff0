#!/usr/bin/env bash
# A Wine prefix for the Windows tests, inside the build directory.
#   wine-prefix.sh create PREFIX   a fresh prefix (an old one is removed)
#   wine-prefix.sh stop PREFIX     stop its Wine server and check that no
#                                  process of the prefix is left running
set -euo pipefail
action=${1:?usage: wine-prefix.sh create|stop PREFIX}
prefix=$(realpath -m "${2:?usage: wine-prefix.sh create|stop PREFIX}")
export WINEPREFIX=$prefix WINEDEBUG=-all

# Processes started for this prefix: they carry it in their environment.
prefix_processes() {
  local pid
  for pid in $(pgrep -u "$(id -u)" -f . || true); do
    [ "$pid" = "$$" ] && continue
    if tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then
      echo "$pid $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)"
    fi
  done
}

stop_server() {
  if [ -d "$prefix" ]; then
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
  fi
}

case $action in
  create)
    stop_server
    rm -rf "$prefix"
    mkdir -p "$(dirname "$prefix")"
    # No Mono or Gecko: the tests need neither, and there is no network.
    WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -u >/dev/null 2>&1
    # wineboot has created dosdevices; COM5 and COM6 are linked per test run.
    test -d "$prefix/dosdevices" || { echo "wineboot did not create $prefix" >&2; exit 1; }
    ;;
  stop)
    stop_server
    left=$(prefix_processes)
    if [ -n "$left" ]; then
      echo "processes of $prefix still running:" >&2
      echo "$left" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: wine-prefix.sh create|stop PREFIX" >&2
    exit 2
    ;;
esac
