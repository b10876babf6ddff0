#!/usr/bin/env bash
# The main job: installs what it needs, builds the library, the simulator and
# the utility, starts the simulated MCU on a pseudo-terminal and opens
# Norbeck_Utility connected to it.  Usage: see --help.
set -euo pipefail

usage() {
  cat <<'EOF_USAGE'
Usage: scripts/run-demo.sh [--help]

Installs the packages the demo needs (scripts/install-deps.sh demo), builds
the library, the simulator and the Qt utility (no tests, no benchmarks),
starts the simulated MCU on a pseudo-terminal and opens Norbeck_Utility
connected to it.

With a display ($DISPLAY set) the window opens; lines typed on this terminal
go to the simulator's standard input while the window is open (e.g.
"event shutdown 1", "event alarm 2", "set voltage 11800"; "help" lists
them), and so does anything written to the FIFO out/demo/sim-input from
another terminal.  Closing the window stops the simulator.

Without a display the utility runs under a virtual X server (xvfb-run): it
waits for each page's refresh, the script sends three events to the
simulator, and a screenshot of each page is saved to
  out/screenshots/page1.png  (Config 1, system)
  out/screenshots/page2.png  (Config 2, power)
  out/screenshots/page3.png  (Config 3, event log)
with the controls' texts and pixel rectangles in page1.txt ... page3.txt;
then the simulator is stopped and the script ends.

Exit status: 0 when the utility ran and ended normally, non-zero when the
build failed, the simulator or the utility could not start, or the utility
failed or was killed.

Environment:
  BUILD_DIR=DIR        build directory (default: build-demo)
  NORBECK_SKIP_DEPS=1  do not check or install packages (you installed them)
EOF_USAGE
}

for arg in "$@"; do
  case $arg in
    --help | -h) usage; exit 0 ;;
    *) echo "run-demo: unknown argument '$arg' (see --help)" >&2; exit 2 ;;
  esac
done

cd "$(dirname "$0")/.."
root=$PWD
build_dir=${BUILD_DIR:-build-demo}

if [ "${NORBECK_SKIP_DEPS:-0}" != 1 ]; then
  scripts/install-deps.sh demo
fi

# Only what the demo runs: the library, the simulator, the utility and its
# capture program.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
components=(-DNORBECK_BUILD_UTILITY=ON -DNORBECK_BUILD_TESTS=OFF -DNORBECK_BUILD_BENCH=OFF
  -DNORBECK_BUILD_SERVICE=OFF -DNORBECK_BUILD_TOOLS=OFF -DNORBECK_BUILD_MQTT=OFF -DNORBECK_BUILD_PYTHON=OFF
  -DNORBECK_BUILD_WINDOWS=OFF -DNORBECK_BUILD_FUZZERS=OFF -DNORBECK_BUILD_PACKAGES=OFF)
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${components[@]}" "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -j2 --target norbeck-mcu-sim Norbeck_Utility norbeck-utility-capture

sim="$root/$build_dir/mcu_sim/norbeck-mcu-sim"
utility="$root/$build_dir/Utility/qt/Norbeck_Utility"
capture="$root/$build_dir/Utility/qt/norbeck-utility-capture"
for program in "$sim" "$utility" "$capture"; do
  if [ ! -x "$program" ]; then
    echo "run-demo: $program was not built (is Qt 6 installed? see README)" >&2
    exit 1
  fi
done

demo_dir="$root/out/demo"
shots_dir="$root/out/screenshots"
mkdir -p "$demo_dir" "$shots_dir"
fifo="$demo_dir/sim-input"
rm -f "$fifo"
mkfifo "$fifo"

sim_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -f "$fifo"
}
trap cleanup EXIT

# The simulator reads its commands from the FIFO; this script keeps the FIFO
# open for writing (descriptor 3), so other writers may come and go.
"$sim" --exit-on-eof <"$fifo" >"$demo_dir/sim-output" 2>&1 &
sim_pid=$!
exec 3>"$fifo"

# Its first output line is the pseudo-terminal's slave path.
port=""
for _ in $(seq 1 100); do
  port=$(head -n 1 "$demo_dir/sim-output" 2>/dev/null || true)
  [ -n "$port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "run-demo: the simulator ended" >&2; exit 1; }
  sleep 0.05
done
[ -n "$port" ] || { echo "run-demo: the simulator printed no port" >&2; exit 1; }
echo "run-demo: simulated MCU on $port (commands: $fifo)"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  NORBECK_PORT="$port" "$utility" &
  utility_pid=$!
  echo "run-demo: type simulator commands here, e.g. 'event shutdown 1'; close the window to end"
  reading=1
  while kill -0 "$utility_pid" 2>/dev/null; do
    if [ "$reading" = 1 ]; then
      status=0
      IFS= read -r -t 1 line || status=$?
      if [ "$status" = 0 ]; then
        printf '%s\n' "$line" >&3
      elif [ "$status" -le 128 ]; then
        reading=0  # end of input: just wait for the window
      fi
    else
      break
    fi
  done
  utility_status=0
  wait "$utility_pid" 2>/dev/null || utility_status=$?
  if [ "$utility_status" != 0 ]; then
    echo "run-demo: the utility ended with status $utility_status" >&2
    exit "$utility_status"
  fi
else
  if ! command -v xvfb-run >/dev/null; then
    echo "run-demo: no display and no xvfb-run (install the xvfb package)" >&2
    exit 1
  fi
  rm -f "$shots_dir"/page[123].png "$shots_dir"/page[123].txt
  # The capture tool prints "ready" once the window is open and the system
  # page filled; the events are sent then and appear on the event log page.
  status=0
  xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" \
    "$capture" --port "$port" --out "$shots_dir" --events 3 |
    while IFS= read -r line; do
      if [ "$line" = ready ]; then
        printf 'event shutdown 1\nevent alarm 2\nevent shutdown 6\n' >&3
      fi
    done || status=$?
  if [ "$status" != 0 ]; then
    echo "run-demo: the utility could not take its screenshots (status $status)" >&2
    exit "$status"
  fi
  echo "run-demo: screenshots in $shots_dir: page1.png page2.png page3.png"
fi

printf 'quit\n' >&3
exec 3>&-
wait "$sim_pid" || true
sim_pid=""
echo "run-demo: simulator stopped"
