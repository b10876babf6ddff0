#!/usr/bin/env bash
# Checks Norbeck_Utility.exe as built: a GUI program that imports Norbeck.dll
# and otherwise only Windows' own DLLs (the C and C++ runtimes linked in), and
# carries its manifest (common controls 6, asInvoker) and version 1.0.0.1.
#   check-exe.sh OBJDUMP STRINGS EXE
set -euo pipefail
objdump=${1:?usage: check-exe.sh OBJDUMP STRINGS EXE}
strings=${2:?}
exe=${3:?}
fail=0
headers=$("$objdump" -p "$exe")
grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || { echo "not a GUI program" >&2; fail=1; }
dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u)
grep -qx 'norbeck.dll' <<<"$dlls" || { echo "Norbeck.dll is not imported" >&2; fail=1; }
allowed='^(norbeck|kernel32|user32|gdi32|comctl32|shell32|msvcrt|advapi32)\.dll$'
if bad=$(grep -Ev "$allowed" <<<"$dlls"); then
  echo "imports DLLs that Windows does not bring: $bad" >&2
  fail=1
fi
text=$("$strings" -a "$exe")
grep -q 'requestedExecutionLevel level="asInvoker"' <<<"$text" || { echo "no asInvoker manifest" >&2; fail=1; }
grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' <<<"$text" ||
  { echo "no common controls 6 dependency" >&2; fail=1; }
wide=$("$strings" -a -e l "$exe")
for field in FileVersion ProductVersion; do
  grep -A1 -x "$field" <<<"$wide" | grep -qx '1.0.0.1' || { echo "$field is not 1.0.0.1" >&2; fail=1; }
done
[ "$fail" -eq 0 ] && echo "Norbeck_Utility.exe: imports $(tr '\n' ' ' <<<"$dlls")"
exit "$fail"
