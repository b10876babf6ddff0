#!/usr/bin/env bash
# Runs Norbeck_Utility.exe under Wine on a virtual X server (Xvfb) in its
# capture mode and checks the pictures and texts it saved.
#
#   utility-under-wine.sh connected|no-device PREFIX EXE OUT CHECKER [BRIDGE SIM]
#
# connected   the native simulator serves COM5 (norbeck-wine-bridge starts
#             it with --link PREFIX/dosdevices/com5, its command channel is
#             PREFIX/dosdevices/com6); the MCU's state is set first, two
#             events are sent once the system page is filled
# no-device   COM5 does not exist: the program shows its message box
#
# The Wine server of PREFIX is stopped before (a GUI program cannot join a
# server session that a console program started without a display) and
# after the run; Xvfb ends with xvfb-run.  Nothing is left running.
set -euo pipefail
mode=${1:?usage: utility-under-wine.sh connected|no-device PREFIX EXE OUT CHECKER [BRIDGE SIM]}
prefix=$(realpath "${2:?}")
exe=$(realpath "${3:?}")
out=$(realpath -m "${4:?}")
checker=${5:?}
export WINEPREFIX=$prefix WINEDEBUG=-all
here=$(cd "$(dirname "$0")" && pwd)
# The output directory as the program sees it: Wine's drive Z: is /.
win_out="Z:${out//\//\\}"
self=$here/$(basename "$0")

stop_wine() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}

# The state the simulated MCU starts from, and the texts the pages must show
# for it are in capture_check_test.cpp.
sim_setup=(
  "set version 12"
  "set ignition 1"
  "set voltage 24000"
  "set os_control 1"
  "set wifi 1"
  "set mdo 5"
  "set mdi 2"
  "set sim_card 1"
  "set startup_shutdown 3"
  "set power_type 3"
  "set alarm 7 30 15"
  "set rtc 1"
)
sim_events=("event shutdown 3" "event alarm 1")

# One command on the simulator's channel (fd 3); its answer must be "ok ...".
sim_command() {
  local answer
  printf '%s\n' "$1" >&3
  IFS= read -r -t 10 answer <&3 || { echo "no answer from the simulator to '$1' within 10 s" >&2; return 1; }
  answer=${answer%$'\r'}
  case $answer in ok*) ;; *) echo "simulator: '$1' -> '$answer'" >&2; return 1 ;; esac
}

case $mode in
  connected|no-device)
    # Outer part: a fresh server session under a new virtual X server.
    rm -rf "$out"
    mkdir -p "$out"
    # No window manager runs on the virtual X server: Wine draws the frames
    # and captions itself, as Windows would.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
    stop_wine
    command -v xvfb-run >/dev/null || { echo "xvfb-run is not installed" >&2; exit 1; }
    rc=0
    xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" "$self" "inner-$mode" "${@:2}" || rc=$?
    stop_wine
    [ -f "$out/capture.log" ] && echo "capture: $(cat "$out/capture.log")"
    # PNG copies of the pictures for people, when ImageMagick is there.
    if [ -x /usr/bin/convert ]; then
      for bmp in "$out"/*.bmp; do
        [ -e "$bmp" ] && /usr/bin/convert "$bmp" "${bmp%.bmp}.png" 2>/dev/null || true
      done
    fi
    [ "$rc" -eq 0 ] || { echo "the capture run failed ($rc)" >&2; exit "$rc"; }
    filter=ConnectedCapture.*
    [ "$mode" = no-device ] && filter=NoDeviceCapture.*
    NORBECK_CAPTURE_DIR=$out "$checker" --gtest_filter="$filter" --gtest_brief=1
    ;;
  inner-connected)
    bridge=${6:?connected needs BRIDGE and SIM}
    sim=${7:?}
    exec "$bridge" --sim "$sim" --mcu-link "$prefix/dosdevices/com5" --control-link "$prefix/dosdevices/com6" \
      -- "$self" driver "${@:2}"
    ;;
  driver)
    # Started by the bridge: the simulator's first line tells that COM5 exists.
    exec 3<>"$prefix/dosdevices/com6"
    IFS= read -r -t 10 first <&3 || { echo "the simulator did not start" >&2; exit 1; }
    for line in "${sim_setup[@]}"; do sim_command "$line"; done
    wine "$exe" --capture "$win_out" --events ${#sim_events[@]} &
    pid=$!
    # The program writes "ready" once the system page is filled and saved.
    for _ in $(seq 600); do
      [ -e "$out/ready" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ -e "$out/ready" ]; then
      for line in "${sim_events[@]}"; do sim_command "$line"; done
    fi
    rc=0
    wait "$pid" || rc=$?
    exec 3>&-
    stop_wine
    exit "$rc"
    ;;
  inner-no-device)
    # No COM5 in the prefix: Connect fails.
    [ -L "$prefix/dosdevices/com5" ] && rm -f "$prefix/dosdevices/com5"
    rc=0
    wine "$exe" --capture "$win_out" || rc=$?
    stop_wine
    exit "$rc"
    ;;
  *)
    echo "usage: utility-under-wine.sh connected|no-device PREFIX EXE OUT CHECKER [BRIDGE SIM]" >&2
    exit 2
    ;;
esac
