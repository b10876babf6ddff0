#!/usr/bin/env bash
# Checks Norbeck.dll's export and import tables:
# - it exports exactly the names of DLL_source/exports.map, undecorated;
# - it imports only Windows' own DLLs (the C and C++ runtimes are linked in).
#   check-dll-tables.sh OBJDUMP Norbeck.dll exports.map
set -euo pipefail
objdump=${1:?usage: check-dll-tables.sh OBJDUMP DLL EXPORTS_MAP}
dll=${2:?}
map=${3:?}

# The Windows system DLLs the library may use.
allowed="kernel32.dll msvcrt.dll winmm.dll ole32.dll oleaut32.dll"

fail=0
headers=$("$objdump" -p "$dll")

format=$("$objdump" -f "$dll")
if [[ $format != *"file format pei-x86-64"* ]]; then
  echo "FAIL: $dll is not a 64-bit Windows image" >&2
  fail=1
fi

expected=$(sed -n '/global:/,/local:/p' "$map" | tr ' ;' '\n\n' | grep -E '^[A-Za-z_][A-Za-z0-9_]*$' | sort)
actual=$(awk '/\[Ordinal\/Name Pointer\] Table/ {t = 1; next} t && /^[[:space:]]*$/ {t = 0} t {print $NF}' \
  <<<"$headers" | sort)
if [ "$(printf '%s\n' "$expected" | wc -l)" -ne 35 ]; then
  echo "FAIL: $map does not list the 35 exported names" >&2
  fail=1
fi
if [ "$actual" != "$expected" ]; then
  echo "FAIL: exports differ from $map (< expected, > exported):" >&2
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
  fail=1
fi

imports=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$headers" | sort -u)
if [ -z "$imports" ]; then
  echo "FAIL: no import table found" >&2
  fail=1
fi
for dll_name in $imports; do
  case " $allowed " in
    *" $dll_name "*) ;;
    *) echo "FAIL: imports $dll_name, which is not one of Windows' own DLLs ($allowed)" >&2; fail=1 ;;
  esac
done

if [ "$fail" -eq 0 ]; then
  echo "exports: $(printf '%s\n' "$actual" | wc -l) names as in $(basename "$map"); imports: $(echo $imports)"
fi
exit "$fail"
