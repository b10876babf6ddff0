#!/usr/bin/env bash
# The Windows packages from a mingw-w64 build of the project:
#   norbeck-sdk-VERSION-win64.zip  Norbeck.dll, Norbeck.h, norbeck_version.h,
#                                  Norbeck.lib (Visual Studio) and
#                                  libNorbeck.dll.a (MinGW), the CMake
#                                  package, Norbeck_Utility.exe, the example
#                                  and SHA256SUMS
#   norbeck-VERSION-x64.msi          norbeckctl.exe, the DLL and the utility for
#                                    every user of the machine
#
#   make-packages.sh WINDOWS_BUILD_DIR OUT_DIR VERSION
#
# Needs: cmake, llvm-dlltool (package llvm) or x86_64-w64-mingw32-dlltool,
# x86_64-w64-mingw32-objdump, zip, wixl, msibuild, sha256sum.
set -euo pipefail
usage="usage: make-packages.sh WINDOWS_BUILD_DIR OUT_DIR VERSION"
[ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
build=$(realpath "$1")
out=$(realpath -m "$2")
version=$3
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "make-packages.sh: VERSION must be X.Y.Z, not '$version'" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

for tool in cmake x86_64-w64-mingw32-objdump zip wixl msibuild sha256sum; do
  command -v "$tool" >/dev/null || { echo "make-packages.sh: $tool not found (scripts/install-deps.sh packages)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/norbeck-windows.XXXXXX")
trap 'rm -rf "$work"' EXIT
sdk_name=norbeck-sdk-$version-win64
sdk=$work/$sdk_name

# The installed tree, stripped: bin/, include/, lib/ with the CMake package.
for component in lib dev utility; do
  cmake --install "$build" --prefix "$sdk" --component "$component" --strip >/dev/null
done
for file in bin/Norbeck.dll bin/Norbeck_Utility.exe include/Norbeck.h include/norbeck_version.h \
            lib/libNorbeck.dll.a lib/cmake/Norbeck/NorbeckConfig.cmake lib/cmake/Norbeck/NorbeckTargets.cmake; do
  [ -f "$sdk/$file" ] || { echo "make-packages.sh: the Windows build installed no $file ($build)" >&2; exit 1; }
done
# The pkg-config file is for MinGW-style builds only; it stays.

# The DLL exports exactly the names of Norbeck.def.
def=$here/Norbeck.def
def_names=$(sed -n '/^EXPORTS/,$p' "$def" | sed '1d; s/[;].*//; s/^[[:space:]]*//; s/[[:space:]].*$//' | grep -v '^$' | sort)
dll_names=$(x86_64-w64-mingw32-objdump -p "$sdk/bin/Norbeck.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
if [ "$def_names" != "$dll_names" ]; then
  echo "make-packages.sh: Norbeck.def and the exports of Norbeck.dll differ:" >&2
  diff <(echo "$def_names") <(echo "$dll_names") >&2 || true
  exit 1
fi

# Norbeck.lib for Visual Studio: llvm-dlltool writes the short import format
# that Microsoft's lib.exe writes; mingw-w64's dlltool, the fallback, writes
# a long-format archive that link.exe also accepts.
if command -v llvm-dlltool >/dev/null; then
  llvm-dlltool -m i386:x86-64 -D Norbeck.dll -d "$def" -l "$sdk/lib/Norbeck.lib"
elif command -v x86_64-w64-mingw32-dlltool >/dev/null; then
  x86_64-w64-mingw32-dlltool -m i386:x86-64 -D Norbeck.dll -d "$def" -l "$sdk/lib/Norbeck.lib"
else
  echo "make-packages.sh: neither llvm-dlltool (package llvm) nor x86_64-w64-mingw32-dlltool found" >&2
  exit 1
fi
cp "$def" "$sdk/lib/Norbeck.def"

# The example and how to build it.
mkdir -p "$sdk/example"
cp "$root/examples/read_all.c" "$here/example/CMakeLists.txt" "$sdk/example/"
cp "$here/README-sdk.txt" "$sdk/README.txt"
cp "$root/LICENSE" "$sdk/LICENSE.txt"

(cd "$sdk" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
mkdir -p "$out"
rm -f "$out/$sdk_name.zip"
# Stable order and times, so that the same build gives the same zip.
find "$sdk" -exec touch -h -d "@${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}" {} +
(cd "$work" && find "$sdk_name" -type f | LC_ALL=C sort | zip -q -X -D "$out/$sdk_name.zip" -@)

# The MSI: norbeckctl, the DLL and the utility, from a tree of their own
# (the SDK has no norbeckctl).
msi_stage=$work/msi-stage
for component in lib utility tools; do
  cmake --install "$build" --prefix "$msi_stage" --component "$component" --strip >/dev/null
done
for file in bin/Norbeck.dll bin/Norbeck_Utility.exe bin/norbeckctl.exe; do
  [ -f "$msi_stage/$file" ] || { echo "make-packages.sh: the Windows build installed no $file ($build)" >&2; exit 1; }
done
msi=$out/norbeck-$version-x64.msi
rm -f "$msi"
# wixl takes relative source paths only: it runs in the work directory.
cp "$root/Utility/win32/res/Norbeck_Utility.ico" "$here/norbeck.wxs" "$work/"
(cd "$work" && wixl -a x64 -D Version="$version" -D StageDir=msi-stage -D IconFile=Norbeck_Utility.ico \
  -o "$msi" norbeck.wxs)
# What wixl cannot write: Program Files\Norbeck at the end of the system
# PATH (the Environment table: "=-*PATH" is the system's variable, created
# with the entry and removed with it; "[~];" appends), and the two actions
# that write and remove it, at their standard places in the sequence.
printf 'Environment\tName\tValue\tComponent_\ns72\tl255\tL255\ts72\nEnvironment\tEnvironment\nNorbeckPath\t=-*PATH\t[~];[INSTALLDIR]\tNorbeckctlExe\n' \
  >"$work/Environment.idt"
msibuild "$msi" -i "$work/Environment.idt"
msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', 3300)"
msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', 5200)"
echo "$out/$sdk_name.zip"
echo "$msi"
