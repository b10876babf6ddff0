#!/usr/bin/env bash
# Installs the Debian packages on this machine for real, uses them as an
# integrator would, purges them and checks that nothing is left.
#
#   deb-install-test.sh DEB_DIR WORK_DIR CONSUMER_SOURCE PROBE_SOURCE
#
# DEB_DIR holds the packages (scripts/release.sh --only deb).  Steps:
#   dpkg installs them (through apt-get, which waits for the dpkg lock and
#   may not download anything); the user and group norbeck, the enabled
#   unit, the conffile, the linker cache and the desktop entry are checked;
#   the consumer project is built against the installed header and library
#   with find_package and with pkg-config; a probe program reads the MCU's
#   version from the installed simulator directly, through the installed
#   norbeckd (in the foreground, with the installed configuration) and, when
#   norbeck-tools is there, norbeckctl status does too; then every package
#   is purged and none of its files, directories, enablement links or state
#   may be left.  The user and group norbeck stay after a purge, as Debian
#   does with system users; the test removes them itself when it made them.
#
# Needs root (exit 77, skipped, otherwise) and leaves the machine as it found
# it, also when a step fails.  Packages of these names that are already
# installed are never touched (exit 77).
set -euo pipefail
deb_dir=$(realpath "${1:?usage: deb-install-test.sh DEB_DIR WORK_DIR CONSUMER_SOURCE PROBE_SOURCE}")
work=$(realpath -m "${2:?}")
consumer_source=$(realpath "${3:?}")
probe_source=$(realpath "${4:?}")

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "installing packages needs root (run ctest as root, e.g. in CI)"
command -v apt-get >/dev/null && command -v dpkg >/dev/null || skip "not a Debian system (no apt-get/dpkg)"

shopt -s nullglob
debs=("$deb_dir"/*.deb)
[ ${#debs[@]} -gt 0 ] || fail "no packages in $deb_dir"
packages=()
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  if [ -n "$status" ] && [ "$status" != not-installed ] && [ "$status" != config-files ]; then
    skip "$p is installed on this machine already; the test does not touch it"
  fi
done
has() { grep -qx "$1" <<<"$(printf '%s\n' "${packages[@]}")"; }

rm -rf "$work"
mkdir -p "$work"
user_existed=0 group_existed=0
getent passwd norbeck >/dev/null && user_existed=1
getent group norbeck >/dev/null && group_existed=1

pids=()
installed=0
cleanup() {
  local rc=$?
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$installed" = 1 ]; then
    apt-get purge -y -qq -o DPkg::Lock::Timeout=600 "${packages[@]}" >/dev/null 2>&1 ||
      dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  fi
  [ "$user_existed" = 1 ] || userdel norbeck 2>/dev/null || true
  [ "$group_existed" = 1 ] || groupdel norbeck 2>/dev/null || true
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "--- install: ${packages[*]}"
# Only these packages: what they need must be on the machine already.
others=$(apt-get install -s --no-install-recommends "${debs[@]}" 2>/dev/null | awk '/^Inst / {print $2}' |
  grep -vxF -f <(printf '%s\n' "${packages[@]}") || true)
[ -z "$others" ] || skip "the packages need others this machine lacks (not installed by a test): $(echo $others)"
installed=1
apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${debs[@]}" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt-get install of the packages failed"; }
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$p")" = installed ] || fail "$p is not installed"
done

echo "--- installed state"
# grep reads the whole output: with pipefail, an early exit of grep -q would
# fail the writer (SIGPIPE).
in_linker_cache() { grep -q 'libNorbeck\.so\.1 ' <<<"$(ldconfig -p)"; }
in_linker_cache || fail "libNorbeck.so.1 is not in the linker cache (ldconfig trigger)"
if has norbeckd; then
  getent passwd norbeck >/dev/null || fail "norbeckd made no user norbeck"
  getent group norbeck >/dev/null || fail "norbeckd made no group norbeck"
  grep -qx dialout <<<"$(id -nG norbeck | tr ' ' '\n')" || fail "the user norbeck is not in the group dialout"
  [ "$(stat -c %U:%G /var/lib/norbeck)" = norbeck:norbeck ] || fail "/var/lib/norbeck does not belong to norbeck"
  [ -L /etc/systemd/system/multi-user.target.wants/norbeckd.service ] || fail "norbeckd.service is not enabled"
  conffiles=$(dpkg-query -W -f='${Conffiles}\n' norbeckd | awk 'NF {print $1}')
  for f in $(dpkg -L norbeckd | grep '^/etc/'); do
    [ -f "$f" ] || continue
    grep -qx "$f" <<<"$conffiles" || fail "$f is not a conffile of norbeckd"
  done
  [ -d /etc/norbeck/hooks.d ] || fail "no /etc/norbeck/hooks.d"
fi
if has norbeck-utility; then
  desktop-file-validate /usr/share/applications/norbeck-utility.desktop || fail "the desktop entry is not valid"
  for size in 16 32 48 256; do
    [ -f /usr/share/icons/hicolor/${size}x${size}/apps/norbeck-utility.png ] || fail "no ${size}x${size} icon"
  done
  /usr/bin/Norbeck_Utility --help >/dev/null || fail "Norbeck_Utility --help failed"
fi

echo "--- consumer project against the installed files"
version=$(dpkg-deb -f "$deb_dir"/libnorbeck-dev_*.deb Version)
version=${version%-*}
for way in find_package pkg-config; do
  cmake -S "$consumer_source" -B "$work/consumer-$way" -DNORBECK_FIND_BY=$way -DNORBECK_VERSION="$version" \
    >"$work/consumer-$way.log" 2>&1 || { cat "$work/consumer-$way.log" >&2; fail "configuring the consumer ($way)"; }
  cmake --build "$work/consumer-$way" >>"$work/consumer-$way.log" 2>&1 ||
    { cat "$work/consumer-$way.log" >&2; fail "building the consumer ($way)"; }
  output=$("$work/consumer-$way/norbeck-consumer") || fail "the consumer ($way) failed: $output"
  [[ $output == "library ${version%.*}, header $version" ]] || fail "the consumer ($way) printed: $output"
  echo "$way: $output"
done
# The probe: pkg-config's flags only, as a Makefile would use them.
# shellcheck disable=SC2046
cc -o "$work/probe" "$probe_source" $(pkg-config --cflags --libs norbeck) || fail "building the probe with pkg-config"

if has norbeck-mcu-sim; then
  echo "--- installed programs against the installed simulator"
  mkfifo "$work/sim-in"
  /usr/bin/norbeck-mcu-sim --link "$work/com" <"$work/sim-in" >"$work/sim-out" 2>&1 &
  pids+=($!)
  exec 3>"$work/sim-in"
  for _ in $(seq 200); do [ -L "$work/com" ] && break; sleep 0.05; done
  [ -L "$work/com" ] || fail "the simulator made no link: $(cat "$work/sim-out")"
  printf 'set version 42\n' >&3

  out=$(NORBECK_PORT=$work/com "$work/probe") || fail "the probe on the simulator: $out"
  [ "$out" = "mcu version 42" ] || fail "the probe on the simulator printed: $out"
  echo "direct: $out"

  if has norbeck-tools; then
    NORBECK_PORT=$work/com /usr/bin/norbeckctl status >"$work/ctl.log" 2>&1 ||
      { cat "$work/ctl.log" >&2; fail "norbeckctl status on the simulator"; }
    echo "norbeckctl status: ok"
  fi

  if has norbeckd; then
    NORBECK_PORT=$work/com /usr/sbin/norbeckd --foreground --log-target=stderr --socket "$work/norbeckd.sock" \
      --config /etc/norbeck/norbeckd.conf >"$work/norbeckd.log" 2>&1 &
    service_pid=$!
    pids+=("$service_pid")
    for _ in $(seq 400); do
      [ -S "$work/norbeckd.sock" ] && break
      kill -0 "$service_pid" 2>/dev/null || break
      sleep 0.05
    done
    [ -S "$work/norbeckd.sock" ] || fail "norbeckd did not listen: $(cat "$work/norbeckd.log")"
    printf 'set version 43\n' >&3
    out=$(NORBECK_PORT=$work/norbeckd.sock "$work/probe") || fail "the probe through norbeckd: $out"
    [ "$out" = "mcu version 43" ] || fail "the probe through norbeckd printed: $out"
    echo "through norbeckd: $out"
    kill -TERM "$service_pid"
    wait "$service_pid" || fail "norbeckd ended with status $? on SIGTERM: $(cat "$work/norbeckd.log")"
  fi
  printf 'quit\n' >&3
  exec 3>&-
fi

echo "--- purge"
# What the packages own, before they go.
owned=$(dpkg -L "${packages[@]}" | sort -u)
apt-get purge -y -qq -o DPkg::Lock::Timeout=600 "${packages[@]}" >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
installed=0
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ -z "$status" ] || [ "$status" = not-installed ] || fail "$p is still known to dpkg ($status)"
done
left=()
while IFS= read -r path; do
  [ -n "$path" ] || continue
  # Directories that other packages own too stay, of course.
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    dpkg -S "$path" >/dev/null 2>&1 && continue
  fi
  if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
done <<<"$owned"
for path in /etc/norbeck /var/lib/norbeck /etc/systemd/system/multi-user.target.wants/norbeckd.service \
            /var/lib/systemd/deb-systemd-helper-enabled/norbeckd.service.dsh-also \
            /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/norbeckd.service \
            /var/lib/systemd/deb-systemd-helper-masked/norbeckd.service; do
  if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
done
[ ${#left[@]} -eq 0 ] || fail "left after the purge: ${left[*]}"
! in_linker_cache || fail "libNorbeck.so.1 is still in the linker cache"
if has norbeckd && [ "$user_existed" = 0 ]; then
  getent passwd norbeck >/dev/null || fail "the purge removed the user norbeck (system users stay)"
  echo "user and group norbeck kept by the purge, as Debian does; removed by the test"
fi
echo "all checks passed"
