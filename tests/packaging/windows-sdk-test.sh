#!/usr/bin/env bash
# The Windows SDK zip as a Visual Studio user gets it: the files are there
# and match SHA256SUMS, the CMake package names the DLL and the MinGW import
# library, and a program compiled for the MSVC ABI (clang, target
# x86_64-pc-windows-msvc) and linked by lld-link against Norbeck.lib alone
# (no MinGW file) runs under Wine with the SDK's Norbeck.dll and gets the
# library's version; the example builds with MinGW through the SDK's CMake
# package.
#
#   windows-sdk-test.sh ZIP WORK_DIR VERSION CLANG LLD_LINK WINEPREFIX SOURCE_ROOT
set -euo pipefail
zip=$(realpath "${1:?usage: windows-sdk-test.sh ZIP WORK_DIR VERSION CLANG LLD_LINK WINEPREFIX SOURCE_ROOT}")
work=$(realpath -m "${2:?}")
version=${3:?}
clang=${4:?}
lld_link=${5:?}
prefix=$(realpath "${6:?}")
root=$(realpath "${7:?}")
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in "$clang" "$lld_link"; do
  [ -x "$tool" ] || fail "$tool is not installed (Debian: clang, lld; scripts/install-deps.sh test)"
done

rm -rf "$work"
mkdir -p "$work"
(cd "$work" && unzip -q "$zip")
sdk=$work/norbeck-sdk-$version-win64
[ -d "$sdk" ] || fail "the zip has no folder norbeck-sdk-$version-win64"

for file in bin/Norbeck.dll bin/Norbeck_Utility.exe include/Norbeck.h include/norbeck_version.h \
            lib/Norbeck.lib lib/libNorbeck.dll.a lib/Norbeck.def lib/cmake/Norbeck/NorbeckConfig.cmake \
            lib/cmake/Norbeck/NorbeckConfigVersion.cmake lib/cmake/Norbeck/NorbeckTargets.cmake \
            example/read_all.c example/CMakeLists.txt README.txt LICENSE.txt SHA256SUMS; do
  [ -f "$sdk/$file" ] || fail "the SDK has no $file"
done
(cd "$sdk" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
listed=$(cd "$sdk" && awk '{print $2}' SHA256SUMS | sort)
present=$(cd "$sdk" && find . -type f ! -name SHA256SUMS -printf '%P\n' | sort)
[ "$listed" = "$present" ] || fail "SHA256SUMS does not list exactly the SDK's files"
grep -q "NORBECK_VERSION_STRING \"$version\"" "$sdk/include/norbeck_version.h" || fail "norbeck_version.h is not $version"
grep -q 'bin/Norbeck.dll' "$sdk"/lib/cmake/Norbeck/NorbeckTargets-*.cmake || fail "the CMake package does not name bin/Norbeck.dll"
grep -q 'lib/libNorbeck.dll.a' "$sdk"/lib/cmake/Norbeck/NorbeckTargets-*.cmake || fail "the CMake package names no import library"

# MSVC ABI: compiled and linked without any MinGW file.
cat >"$work/probe.c" <<'EOF_C'
#include <stddef.h> /* wchar_t: the C runtime's headers bring it; freestanding, this does */
#include "Norbeck.h"
/* Entry point without a C runtime: the exit code is major * 100 + minor. */
int probe_entry(void) {
  int32_t major = -1;
  int32_t minor = -1;
  Get_DLL_Version(&major, &minor);
  return major * 100 + minor;
}
EOF_C
"$clang" --target=x86_64-pc-windows-msvc -ffreestanding -O1 -c -I "$sdk/include" "$work/probe.c" -o "$work/probe.obj"
"$lld_link" /nologo /entry:probe_entry /subsystem:console /nodefaultlib /out:"$work/probe.exe" "$work/probe.obj" \
  "$sdk/lib/Norbeck.lib" || fail "lld-link could not link against Norbeck.lib"
cp "$sdk/bin/Norbeck.dll" "$work/"
major=${version%%.*}
minor=${version#*.}
minor=${minor%%.*}
status=0
WINEPREFIX=$prefix WINEDEBUG=-all wine "$work/probe.exe" || status=$?
WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
WINEPREFIX=$prefix wineserver -w 2>/dev/null || true
[ "$status" -eq $((major * 100 + minor)) ] || fail "the MSVC-linked probe exited with $status, expected $((major * 100 + minor))"
echo "Norbeck.lib: an MSVC-ABI program links and runs (library $major.$minor)"

# MinGW: the example through the CMake package, as the SDK's README says.
cmake -S "$sdk/example" -B "$work/example-build" --toolchain "$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DNorbeck_DIR="$sdk/lib/cmake/Norbeck" >"$work/example.log" 2>&1 &&
  cmake --build "$work/example-build" >>"$work/example.log" 2>&1 ||
  { cat "$work/example.log" >&2; fail "the example does not build with MinGW and the SDK's CMake package"; }
grep -q 'DLL Name: Norbeck.dll' <<<"$(x86_64-w64-mingw32-objdump -p "$work/example-build/norbeck-read-all.exe")" ||
  fail "the example does not import Norbeck.dll"
echo "example: builds with MinGW through find_package(Norbeck)"
