#!/usr/bin/env bash
# Runs norbeck_windows_files_tests.exe under Wine with the symbolic links it
# needs made on the Unix side (Wine 8's CreateSymbolicLinkW makes none):
#   files-under-wine.sh PREFIX EXE [gtest options]
set -euo pipefail
prefix=${1:?usage: files-under-wine.sh PREFIX EXE}
exe=${2:?}
shift 2
export WINEPREFIX=$prefix WINEDEBUG=-all
links=$prefix/drive_c/norbeck-files-links-$$
rm -rf "$links"
mkdir -p "$links/real/sub" "$links/hooks.d"
printf '@echo off\r\n' > "$links/real.cmd"
ln -s real "$links/dirlink"
ln -s ../real.cmd "$links/hooks.d/30-link.cmd"
rc=0
NORBECK_WINE_LINKS="C:\\norbeck-files-links-$$" wine "$exe" "$@" || rc=$?
rm -rf "$links"
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
exit $rc
