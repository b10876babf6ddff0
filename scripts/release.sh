#!/usr/bin/env bash
# Builds every package of one version.  Usage: see --help.
set -euo pipefail

usage() {
  cat <<'EOF_USAGE'
Usage: scripts/release.sh [--out DIR] [--work DIR] [--jobs N] [--only deb|windows] [--help]

Builds every package from the one version in the root CMakeLists.txt
(project(Norbeck VERSION ...)) into out/release/:
  *.deb                           the Debian packages of the components the
                                  tree has (libnorbeck1, libnorbeck-dev,
                                  norbeck-tools, norbeckd, norbeck-utility,
                                  norbeck-mcu-sim, norbeck-mqtt,
                                  python3-norbeck), checked with lintian
  norbeck-sdk-VERSION-win64.zip   the Windows SDK (mingw-w64 cross build)
  norbeck-VERSION-x64.msi         the Windows installer: norbeckctl, DLL and
                                  utility
  SHA256SUMS                      checksums of the above

Options:
  --out DIR          where the packages go (default: out/release); files of
                     an earlier run there are replaced
  --work DIR         build directories (default: build-release)
  --jobs N           parallel build jobs (default: 2)
  --only deb         only the Debian packages
  --only windows     only the Windows packages
  --help             print this text and exit

Environment:
  NORBECK_SKIP_DEPS=1   do not check or install packages
  SOURCE_DATE_EPOCH     time stamp of the packages' files (default: the
                        last commit's time)
EOF_USAGE
}

cd "$(dirname "$0")/.."
root=$PWD
out=out/release
work=build-release
jobs=2
only=""
need_value() { [ $# -ge 2 ] || { echo "release.sh: $1 needs a value (see --help)" >&2; exit 2; }; }
while [ $# -gt 0 ]; do
  case $1 in
    --help | -h) usage; exit 0 ;;
    --out) need_value "$@"; out=$2; shift 2 ;;
    --work) need_value "$@"; work=$2; shift 2 ;;
    --jobs) need_value "$@"; jobs=$2; shift 2 ;;
    --only) need_value "$@"; only=$2; shift 2 ;;
    *) echo "release.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
if ! [[ $jobs =~ ^[0-9]{1,4}$ ]] || [ "$((10#$jobs))" -lt 1 ]; then
  echo "release.sh: --jobs must be a whole number from 1 to 9999, not '$jobs'" >&2
  exit 2
fi
jobs=$((10#$jobs))
case $only in
  "" | deb | windows) ;;
  *) echo "release.sh: --only takes deb or windows, not '$only'" >&2; exit 2 ;;
esac
out=$(realpath -m "$out")
work=$(realpath -m "$work")

version=$(sed -n 's/^project(Norbeck VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "release.sh: no project(Norbeck VERSION X.Y.Z) in CMakeLists.txt" >&2; exit 1; }
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

if [ "${NORBECK_SKIP_DEPS:-0}" != 1 ]; then
  scripts/install-deps.sh packages
fi
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
mkdir -p "$out"
echo "release: version $version into $out"

if [ "$only" != windows ]; then
  echo "=== Debian packages"
  linux=$work/linux
  # Debian's hardening flags, as its own packages get them.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  CFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
  CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    cmake -S . -B "$linux" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DCMAKE_INSTALL_SYSCONFDIR=/etc -DCMAKE_INSTALL_LOCALSTATEDIR=/var \
      -DNORBECK_BUILD_TESTS=OFF -DNORBECK_BUILD_BENCH=OFF -DNORBECK_BUILD_UTILITY=ON \
      -DNORBECK_BUILD_SERVICE=ON -DNORBECK_BUILD_TOOLS=ON -DNORBECK_BUILD_MQTT=ON -DNORBECK_BUILD_PYTHON=ON \
      -DNORBECK_BUILD_PACKAGES=ON -DNORBECK_BUILD_FUZZERS=OFF \
      -DNORBECK_STRICT_WARNINGS=ON "${launcher[@]}" >/dev/null
  cmake --build "$linux" -j"$jobs"
  rm -rf "$linux/packages"
  (cd "$linux" && cpack -G DEB >/dev/null)
  rm -f "$out"/*.deb
  cp "$linux"/packages/*.deb "$out"/
  echo "--- lintian"
  lintian --fail-on error,warning "$out"/*.deb
fi

if [ "$only" != deb ]; then
  echo "=== Windows packages"
  windows=$work/windows
  cmake -S . -B "$windows" --toolchain "$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DNORBECK_STRICT_WARNINGS=ON "${launcher[@]}" >/dev/null
  cmake --build "$windows" -j"$jobs"
  rm -f "$out"/*.zip "$out"/*.msi
  packaging/windows/make-packages.sh "$windows" "$out" "$version"
fi

(cd "$out" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
echo "release: done"
ls -l "$out"
