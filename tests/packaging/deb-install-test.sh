#!/usr/bin/env bash
# Installs the Debian packages on this machine for real, uses them as an
# integrator would, purges them and checks that nothing is left.
#
#   deb-install-test.sh DEB_DIR WORK_DIR CONSUMER_SOURCE PROBE_SOURCE
#
# DEB_DIR holds the packages (scripts/release.sh --only deb).  Steps:
#   dpkg installs them (through apt-get, which waits for the dpkg lock and
#   may not download anything); the users and groups of the services, the
#   enabled units, the conffiles, the linker cache, the man pages, the bash
#   completion, the example hooks, the Python package and the desktop entry
#   are checked; the consumer project is built against the installed header
#   and library with find_package and with pkg-config; a probe program and
#   `norbeckctl status --json` read the MCU's version from the installed
#   simulator directly and through the installed norbeckd (in the
#   foreground, with the installed configuration); the system's Python
#   imports the installed binding; norbeck-mqtt checks its installed
#   configuration (and an administrator's drop-in); then every package is
#   purged and none of its files, directories, enablement links, drop-ins or
#   state may be left.  The users and groups norbeck and norbeck-mqtt stay
#   after a purge, as Debian does with system users; the test removes them
#   itself when it made them.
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
# An installed (compressed) man page that man's formatter reads without a
# warning, when mandoc is there.
man_lint() {
  command -v mandoc >/dev/null || return 0
  local out
  out=$(mandoc -T lint -W warning "$1" 2>&1) || fail "$1: $out"
}

rm -rf "$work"
mkdir -p "$work"
# The system users and groups the packages make, and which of them this
# machine had before.
users=(norbeck norbeck-mqtt)
groups=(norbeck norbeck-mqtt)
declare -A user_existed group_existed
for u in "${users[@]}"; do
  user_existed[$u]=0
  getent passwd "$u" >/dev/null && user_existed[$u]=1
done
for g in "${groups[@]}"; do
  group_existed[$g]=0
  getent group "$g" >/dev/null && group_existed[$g]=1
done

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
  for u in "${users[@]}"; do
    [ "${user_existed[$u]}" = 1 ] || userdel "$u" 2>/dev/null || true
  done
  for g in "${groups[@]}"; do
    [ "${group_existed[$g]}" = 1 ] || groupdel "$g" 2>/dev/null || true
  done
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
# Every file under /etc a package ships is one of its conffiles.
check_conffiles() {
  local package=$1 conffiles f
  conffiles=$(dpkg-query -W -f='${Conffiles}\n' "$package" | awk 'NF {print $1}')
  for f in $(dpkg -L "$package" | grep '^/etc/'); do
    [ -f "$f" ] || continue
    grep -qx "$f" <<<"$conffiles" || fail "$f is not a conffile of $package"
  done
  [ -z "${2:-}" ] || grep -qx "$2" <<<"$conffiles" || fail "$2 is not a conffile of $package"
}
in_group() { grep -qx "$2" <<<"$(id -nG "$1" | tr ' ' '\n')"; }
if has norbeck-tools; then
  [ -x /usr/bin/norbeckctl ] || fail "no /usr/bin/norbeckctl"
  [ -f /usr/share/man/man1/norbeckctl.1.gz ] || fail "no man page norbeckctl(1)"
  man_lint /usr/share/man/man1/norbeckctl.1.gz
  [ -f /usr/share/bash-completion/completions/norbeckctl ] || fail "no bash completion for norbeckctl"
  bash -n /usr/share/bash-completion/completions/norbeckctl || fail "the bash completion is not valid bash"
fi
if has norbeckd; then
  getent passwd norbeck >/dev/null || fail "norbeckd made no user norbeck"
  getent group norbeck >/dev/null || fail "norbeckd made no group norbeck"
  in_group norbeck dialout || fail "the user norbeck is not in the group dialout"
  [ "$(stat -c %U:%G /var/lib/norbeck)" = norbeck:norbeck ] || fail "/var/lib/norbeck does not belong to norbeck"
  [ -L /etc/systemd/system/multi-user.target.wants/norbeckd.service ] || fail "norbeckd.service is not enabled"
  check_conffiles norbeckd /etc/norbeck/norbeckd.conf
  [ -d /etc/norbeck/hooks.d ] || fail "no /etc/norbeck/hooks.d"
  # An administrator's drop-in, which the purge removes as norbeck-mqtt's;
  # it also keeps the norbeckd run below from ever powering anything off.
  mkdir -p /etc/norbeck/norbeckd.conf.d
  printf '[Shutdown]\nCommand=/bin/true\n' >/etc/norbeck/norbeckd.conf.d/50-test.conf
  for page in man8/norbeckd.8 man5/norbeckd.conf.5 man7/norbeckd-control.7; do
    [ -f /usr/share/man/$page.gz ] || fail "no man page $page"
    man_lint /usr/share/man/$page.gz
  done
  examples=/usr/share/doc/norbeckd/examples/hooks.d
  for hook in 10-sync-disks 50-log-event; do
    [ -f "$examples/$hook" ] && [ -x "$examples/$hook" ] || fail "no executable example hook $examples/$hook"
  done
fi
if has norbeck-mqtt; then
  getent passwd norbeck-mqtt >/dev/null || fail "norbeck-mqtt made no user norbeck-mqtt"
  for g in norbeck-mqtt norbeck dialout; do
    in_group norbeck-mqtt "$g" || fail "the user norbeck-mqtt is not in the group $g"
  done
  [ -L /etc/systemd/system/multi-user.target.wants/norbeck-mqtt.service ] || fail "norbeck-mqtt.service is not enabled"
  check_conffiles norbeck-mqtt /etc/norbeck/norbeck-mqtt.conf
  [ -f /usr/share/man/man8/norbeck-mqtt.8.gz ] || fail "no man page norbeck-mqtt(8)"
  man_lint /usr/share/man/man8/norbeck-mqtt.8.gz
  # The installed configuration, then with an administrator's drop-in (which
  # the purge has to take away).
  out=$(/usr/sbin/norbeck-mqtt --check-config 2>&1) || fail "norbeck-mqtt --check-config: $out"
  grep -qx 'Host=localhost' <<<"$out" || fail "norbeck-mqtt --check-config printed: $out"
  mkdir -p /etc/norbeck/norbeck-mqtt.conf.d
  printf '[Broker]\nHost=broker.invalid\nPort=8883\n' >/etc/norbeck/norbeck-mqtt.conf.d/50-test.conf
  out=$(/usr/sbin/norbeck-mqtt --check-config 2>&1) || fail "norbeck-mqtt --check-config with a drop-in: $out"
  grep -qx 'Host=broker.invalid' <<<"$out" && grep -qx 'Port=8883' <<<"$out" ||
    fail "norbeck-mqtt --check-config did not read the drop-in: $out"
  printf '[Broker]\nHots=x\n' >/etc/norbeck/norbeck-mqtt.conf.d/60-typo.conf
  if out=$(/usr/sbin/norbeck-mqtt --check-config 2>&1); then
    fail "norbeck-mqtt --check-config accepted an unknown key: $out"
  fi
  grep -q 'Hots' <<<"$out" || fail "norbeck-mqtt --check-config did not name the unknown key: $out"
  rm /etc/norbeck/norbeck-mqtt.conf.d/60-typo.conf
  echo "norbeck-mqtt --check-config: ok"
fi
if has python3-norbeck; then
  [ -f /usr/lib/python3/dist-packages/norbeck/__init__.py ] || fail "the binding is not in /usr/lib/python3/dist-packages"
  # The system's interpreter, from / (not this source tree), and nothing
  # from the environment that would point it elsewhere.
  out=$(cd / && env -u PYTHONPATH -u NORBECK_LIBRARY /usr/bin/python3 -c \
    'import norbeck; print(norbeck.__file__); print(norbeck.library_version())' 2>&1) ||
    fail "the system's python3 cannot use the binding: $out"
  [ "$(sed -n 1p <<<"$out")" = /usr/lib/python3/dist-packages/norbeck/__init__.py ] ||
    fail "python3 imported norbeck from elsewhere: $out"
  lib_version=$(dpkg-deb -f "$deb_dir"/libnorbeck-dev_*.deb Version)
  lib_version=${lib_version%-*}
  [ "$(sed -n 2p <<<"$out")" = "${lib_version%.*}" ] || fail "norbeck.library_version() printed: $out"
  echo "python3: norbeck.library_version() = $(sed -n 2p <<<"$out")"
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

# norbeckctl status --json on PORT: every value read, over the route
# expected (serial or service), with the MCU version the simulator was given.
ctl_status() {
  local port=$1 via=$2 version=$3 json
  json=$(/usr/bin/norbeckctl --json --port "$port" status 2>"$work/ctl.err") ||
    fail "norbeckctl --json status on $port (exit $?): $json $(cat "$work/ctl.err")"
  /usr/bin/python3 -c '
import json, sys
j = json.loads(sys.argv[1])
want_via, want_version = sys.argv[2], int(sys.argv[3])
problems = []
if j.get("ok") is not True or j.get("errors"): problems.append("not ok: %s" % j.get("errors"))
if j.get("via") != want_via: problems.append("via %r, not %r" % (j.get("via"), want_via))
if j.get("values", {}).get("mcu_version") != want_version:
    problems.append("mcu_version %r, not %d" % (j.get("values", {}).get("mcu_version"), want_version))
if problems: sys.exit("; ".join(problems))
' "$json" "$via" "$version" || fail "norbeckctl --json status on $port printed: $json"
}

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
    ctl_status "$work/com" serial 42
    echo "norbeckctl status --json, direct: ok"
  fi

  if has norbeckd; then
    NORBECK_PORT=$work/com /usr/sbin/norbeckd --foreground --dry-run --log-target=stderr --socket "$work/norbeckd.sock" \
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
    if has norbeck-tools; then
      ctl_status "$work/norbeckd.sock" service 43
      echo "norbeckctl status --json through norbeckd: ok"
    fi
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
for path in /etc/norbeck /var/lib/norbeck; do
  if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
done
for unit in norbeckd.service norbeck-mqtt.service; do
  for path in /etc/systemd/system/multi-user.target.wants/$unit \
              /var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also \
              /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/$unit \
              /var/lib/systemd/deb-systemd-helper-masked/$unit; do
    if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
  done
done
[ ${#left[@]} -eq 0 ] || fail "left after the purge: ${left[*]}"
! in_linker_cache || fail "libNorbeck.so.1 is still in the linker cache"
for pair in norbeckd:norbeck norbeck-mqtt:norbeck-mqtt; do
  if has "${pair%%:*}" && [ "${user_existed[${pair#*:}]}" = 0 ]; then
    getent passwd "${pair#*:}" >/dev/null || fail "the purge removed the user ${pair#*:} (system users stay)"
    echo "user ${pair#*:} kept by the purge, as Debian does; removed by the test"
  fi
done
echo "all checks passed"
