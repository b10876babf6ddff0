#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages a step needs; the one list of them.
# Usage: see --help.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/install-deps.sh [--list] [--check] SET...

Installs the Debian or Ubuntu packages that SET needs and are missing, with
apt-get (as root, or through sudo).  Running it again installs nothing.
Works on Debian 12 and Ubuntu 22.04 or later; other systems get the list
and an exit status of 1.

Sets:
  demo      what scripts/run-demo.sh builds and runs (library, simulator,
            Qt utility, virtual X server)
  test      what scripts/test.sh needs: every build, the Windows build under
            Wine, the service, the tools, the bindings, the packages, format
            and static analysis, fuzzing
  packages  what scripts/release.sh needs (Debian packages, Windows SDK zip
            and MSI)
  all       all of the above

Options:
  --list    print the packages of the sets, one a line, and exit
  --check   print the missing packages; exit 1 when some are missing
  --help    print this text and exit

NORBECK_SKIP_DEPS=1 makes scripts/run-demo.sh, scripts/test.sh and
scripts/release.sh skip this step.
EOF
}

# The clang that Debian's "clang" package brings, for its sanitizer and
# fuzzer runtime (libclang-rt-N-dev).
clang_runtime() {
  local major
  major=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
  echo "libclang-rt-${major:-14}-dev"
}

set_demo=(cmake make g++ pkg-config qt6-base-dev xvfb xauth)
set_windows=(g++-mingw-w64-x86-64-posix wine wine64)
set_service=(libinih-dev libsystemd-dev systemd mandoc)
set_tools=(libcli11-dev nlohmann-json3-dev libmosquitto-dev)
set_packages=("${set_demo[@]}" "${set_service[@]}" "${set_tools[@]}" "${set_windows[@]}"
  imagemagick python3 dpkg-dev fakeroot file lintian desktop-file-utils msitools wixl zip llvm lld)

packages_of() {
  case $1 in
    demo) printf '%s\n' "${set_demo[@]}" ;;
    packages) printf '%s\n' "${set_packages[@]}" ;;
    test)
      printf '%s\n' "${set_packages[@]}" clang clang-tidy clang-format ccache "$(clang_runtime)" \
        libgtest-dev libgmock-dev libbenchmark-dev \
        mosquitto mosquitto-clients openssl python3-pytest python3-jsonschema mypy python3-pyflakes \
        prometheus python3-prometheus-client nodejs mmdebstrap
      ;;
    all) packages_of test ;;
    *) return 1 ;;
  esac
}

mode=install
sets=()
for arg in "$@"; do
  case $arg in
    --help | -h) usage; exit 0 ;;
    --list) mode=list ;;
    --check) mode=check ;;
    demo | test | packages | all) sets+=("$arg") ;;
    *) echo "install-deps: unknown argument '$arg' (sets: demo test packages all; see --help)" >&2; exit 2 ;;
  esac
done
[ ${#sets[@]} -gt 0 ] || { echo "install-deps: name a set: demo, test, packages or all (see --help)" >&2; exit 2; }

wanted=()
for s in "${sets[@]}"; do
  while IFS= read -r p; do wanted+=("$p"); done < <(packages_of "$s")
done
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | awk '!seen[$0]++')

if [ "$mode" = list ]; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

# Debian, Ubuntu or a system built on them, with apt-get and dpkg.
# NORBECK_OS_RELEASE names another os-release file (the tests use it).
os_release=${NORBECK_OS_RELEASE:-/etc/os-release}
os_id="" os_like=""
if [ -r "$os_release" ]; then
  # shellcheck disable=SC1090
  os_id=$(. "$os_release" && echo "${ID:-}")
  # shellcheck disable=SC1090
  os_like=$(. "$os_release" && echo "${ID_LIKE:-}")
fi
case " $os_id $os_like " in
  *" debian "* | *" ubuntu "*) ;;
  *)
    echo "install-deps: this is not Debian or Ubuntu (${os_id:-unknown system}); install these packages" \
      "(Debian names) with your system's package manager, then run again with NORBECK_SKIP_DEPS=1:" >&2
    printf '  %s\n' "${wanted[@]}" >&2
    exit 1
    ;;
esac
for tool in apt-get dpkg-query; do
  command -v "$tool" >/dev/null || { echo "install-deps: $tool not found; is this Debian or Ubuntu?" >&2; exit 1; }
done

missing=()
for p in "${wanted[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)" != installed ]; then
    missing+=("$p")
  fi
done

if [ "$mode" = check ]; then
  [ ${#missing[@]} -eq 0 ] && exit 0
  printf '%s\n' "${missing[@]}"
  exit 1
fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: the packages for ${sets[*]} are installed"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || {
    echo "install-deps: needs root to install ${missing[*]}: run it as root, or install sudo" >&2
    exit 1
  }
  as_root=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another apt or dpkg may hold the lock for a while (unattended upgrades).
"${as_root[@]}" apt-get update -qq -o DPkg::Lock::Timeout=600
"${as_root[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
echo "install-deps: done"
