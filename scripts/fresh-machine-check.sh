#!/usr/bin/env bash
# Tries the README's main job on a fresh, minimal Debian 12 root.  Usage:
# see --help.
set -euo pipefail

usage() {
  cat <<'EOF_USAGE'
Usage: scripts/fresh-machine-check.sh [--work DIR] [--keep] [--help]

Checks what a new user on a fresh Debian 12 machine gets, in a minimal
Debian 12 root made with mmdebstrap (--variant=minbase, plus git and
ca-certificates) and entered with chroot, with /proc, /sys, /dev and
/dev/pts bound in:

  1. with only cmake, make and g++ installed there, the library and the
     simulator build with `cmake -S . -B build && cmake --build build`;
  2. scripts/run-demo.sh, run there headless as the README says, installs
     what the demo needs, exits 0 and saves the three pages
     (out/screenshots/page1.png ... page3.png).

The project is cloned from this checkout (its committed state, with the
uncommitted changes of tracked files and the untracked files that git does
not ignore laid over it).  The root's tarball is made once (about 2 minutes
and 230 MB) and cached; everything else is made afresh and removed on every
path (failure and interrupt included) unless --keep is given.

Needs root (chroot and mounts), mmdebstrap (Debian package mmdebstrap) and
Debian's package mirror; without root or mmdebstrap it exits 77 (skipped).

Options:
  --work DIR  where the root is unpacked (default: a new directory below
              /var/tmp); removed at the end unless --keep
  --keep      keep the root and print where it is
  --help      print this text and exit

Environment:
  NORBECK_FRESH_ROOT_CACHE  the cached root tarball (default:
      ${XDG_CACHE_HOME:-$HOME/.cache}/norbeck/debian12-minbase.tar); made
      again when missing or older than 30 days
  NORBECK_FRESH_STEP_LIMIT  seconds each step may take (default 1800)

Exit status: 0 passed, 1 failed (the step and its output are printed),
2 usage, 77 skipped.
EOF_USAGE
}

work="" keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --help | -h) usage; exit 0 ;;
    --keep) keep=1; shift ;;
    --work)
      [ $# -ge 2 ] || { echo "fresh-machine-check: --work needs a directory (see --help)" >&2; exit 2; }
      work=$2; shift 2 ;;
    --work=*) work=${1#*=}; shift ;;
    *) echo "fresh-machine-check: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

limit=${NORBECK_FRESH_STEP_LIMIT:-1800}
[[ $limit =~ ^[0-9]{1,6}$ ]] && [ "$limit" -ge 1 ] ||
  { echo "fresh-machine-check: NORBECK_FRESH_STEP_LIMIT must be a whole number of seconds, not '$limit'" >&2; exit 2; }

skip() { echo "fresh-machine-check: skipped: $*"; exit 77; }
fail() { echo "fresh-machine-check: FAIL: $*" >&2; exit 1; }
say() { echo "fresh-machine-check: $*"; }

[ "$(id -u)" -eq 0 ] || skip "chroot and bind mounts need root (run it as root, e.g. in CI)"
command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed (apt-get install mmdebstrap)"
for tool in chroot mount umount mountpoint tar git timeout; do
  command -v "$tool" >/dev/null || fail "$tool not found"
done

src=$(cd "$(dirname "$0")/.." && pwd)
cache=${NORBECK_FRESH_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/norbeck/debian12-minbase.tar}

# The root tarball, made once and reused for 30 days.
if [ ! -s "$cache" ] || [ -n "$(find "$cache" -mtime +30 2>/dev/null)" ]; then
  mkdir -p "$(dirname "$cache")"
  say "making a minimal Debian 12 root with mmdebstrap (cached as $cache)"
  partial=$cache.partial.$$
  rm -f "$partial"
  if ! timeout "$limit" mmdebstrap --quiet --variant=minbase --include=git,ca-certificates \
    --aptopt='Acquire::Check-Valid-Until "false"' bookworm "$partial" >"$partial.log" 2>&1; then
    tail -n 30 "$partial.log" >&2
    rm -f "$partial" "$partial.log"
    fail "mmdebstrap could not make the root (is Debian's mirror reachable? apt's own configuration applies)"
  fi
  mv "$partial" "$cache"
  rm -f "$partial.log"
fi

if [ -z "$work" ]; then
  work=$(mktemp -d /var/tmp/norbeck-fresh.XXXXXX)
else
  [ ! -e "$work" ] || [ -z "$(ls -A "$work" 2>/dev/null)" ] ||
    { echo "fresh-machine-check: --work $work exists and is not empty; give a new directory" >&2; exit 2; }
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
fi
root=$work/root
mounted=()
child=""

# Unmounts everything this script mounted (lazily, innermost first) and
# removes the work directory, but never while anything is still mounted
# below it.
cleanup() {
  local rc=$? i
  trap - EXIT INT TERM HUP
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -l "${mounted[i]}" 2>/dev/null || true
  done
  if [ "$keep" = 1 ]; then
    say "kept $work"
  elif grep -q " $work/" /proc/self/mounts; then
    echo "fresh-machine-check: something is still mounted below $work; not removing it" >&2
    rc=1
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

mkdir -p "$root"
tar -C "$root" -xf "$cache"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
for f in /etc/apt/apt.conf.d/99*; do
  [ -f "$f" ] && cp "$f" "$root/etc/apt/apt.conf.d/"
done
# No service starts inside the root while packages are installed.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

bind() {
  mkdir -p "$root$1"
  mount --bind "$1" "$root$1"
  mounted+=("$root$1")
}
mount -t proc proc "$root/proc"
mounted+=("$root/proc")
bind /sys
bind /dev
bind /dev/pts

# The project: its committed state, with this checkout's uncommitted work.
git clone --quiet --no-local "$src" "$root/root/norbeck"
git -C "$src" diff HEAD --binary >"$work/uncommitted.diff"
if [ -s "$work/uncommitted.diff" ]; then
  git -C "$root/root/norbeck" apply --whitespace=nowarn "$work/uncommitted.diff"
fi
(cd "$src" && git ls-files --others --exclude-standard -z) |
  (cd "$src" && xargs -0 -r cp --parents -t "$root/root/norbeck")

# run_in_root STEP COMMAND: the command in the root, as a fresh login would
# have it (no display, no variables of this machine); its output goes to a
# log that is printed when it fails.
run_in_root() {
  local step=$1 log
  log=$work/$(tr -c 'a-zA-Z0-9\n' '-' <<<"$step").log
  shift
  say "$step"
  # In the background, so that a signal to this script is handled at once
  # (bash runs traps only between commands); timeout passes the signal on to
  # the whole step.
  timeout "$limit" chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb bash -c "$*" >"$log" 2>&1 &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=""
  if [ "$status" != 0 ]; then
    [ "$status" != 124 ] || echo "fresh-machine-check: step '$step' took more than $limit s" >&2
    tail -n 40 "$log" >&2
    fail "step '$step' failed (its last lines above; the whole log was $log)"
  fi
}

run_in_root "install only cmake, make and g++" \
  'apt-get update -qq -o DPkg::Lock::Timeout=600 &&
   DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 cmake make g++ >/dev/null'
run_in_root "build the library alone" \
  'cd /root/norbeck && cmake -S . -B build && cmake --build build -j"$(nproc)"'
for built in DLL_source/libNorbeck.so.1 mcu_sim/norbeck-mcu-sim; do
  [ -e "$root/root/norbeck/build/$built" ] || fail "the library-alone build made no build/$built"
done
grep -q "left out   the utility" "$work/build-the-library-alone.log" ||
  fail "the library-alone configure did not say that the utility is left out"
say "the library alone: built (libNorbeck.so.1, norbeck-mcu-sim)"

run_in_root "run scripts/run-demo.sh" 'cd /root/norbeck && scripts/run-demo.sh'
for page in 1 2 3; do
  shot=$root/root/norbeck/out/screenshots/page$page.png
  [ -s "$shot" ] || fail "run-demo.sh saved no $shot"
  [ "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$shot is not a PNG file"
done
say "run-demo.sh: exit 0, pages 1-3 saved"
say "passed"
