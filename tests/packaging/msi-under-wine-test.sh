#!/usr/bin/env bash
# The MSI as an administrator uses it, in a fresh Wine prefix: a silent
# per-machine install (msiexec /i /qn) puts norbeckctl, the utility and the
# DLL in Program Files\Norbeck, that folder once at the end of the system
# PATH (norbeckctl runs by its name), a Start-menu shortcut and an entry
# under Uninstall; the installed utility runs in its capture mode against
# the simulator (Utility/win32/test/utility-under-wine.sh, whose checker
# checks the pages); an upgrade to a newer version replaces the older one
# and leaves the PATH entry once; a silent uninstall (msiexec /x /qn) leaves
# no file, folder or registry value of the product (the PATH entry
# included), and the prefix's processes end.
#
#   msi-under-wine-test.sh MSI WORK_DIR UTILITY_UNDER_WINE CHECKER BRIDGE SIM
set -euo pipefail
msi=$(realpath "${1:?usage: msi-under-wine-test.sh MSI WORK_DIR UTILITY_UNDER_WINE CHECKER BRIDGE SIM}")
work=$(realpath -m "${2:?}")
under_wine=${3:?}
checker=${4:?}
bridge=${5:?}
sim=${6:?}
here=$(cd "$(dirname "$0")" && pwd)
# Started without WINEPREFIX in its environment: its check for leftover
# processes goes by that variable.
wine_prefix_tool=(env -u WINEPREFIX "$here/../windows/wine-prefix.sh")
prefix=$work/prefix
# No menu entries, icons or .desktop files of Wine's on this machine: its
# menu builder would copy the Start-menu shortcut into $HOME.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
host_entries() {
  find "$HOME/.local/share/applications" "$HOME/.config/menus" "$HOME/.local/share/desktop-directories" \
    "$HOME/.local/share/icons" -iname '*norbeck*' 2>/dev/null || true
}
fail() { echo "FAIL: $*" >&2; exit 1; }

cleanup() {
  local rc=$?
  "${wine_prefix_tool[@]}" stop "$prefix" || rc=1
  # About 700 MB: only the logs stay.
  rm -rf "$prefix"
  exit "$rc"
}
rm -rf "$work"
mkdir -p "$work"
trap cleanup EXIT
trap 'exit 130' INT TERM
"${wine_prefix_tool[@]}" create "$prefix"
stop_server() { wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true; }

drive_c=$prefix/drive_c
product_files() { { find "$drive_c" -iname '*norbeck*' 2>/dev/null || true; } | sort; }
product_registry() { grep -ih 'norbeck' "$prefix"/system.reg "$prefix"/user.reg 2>/dev/null | grep -v '^"Z:' || true; }
installer_cache() { { find "$drive_c/windows/Installer" -type f 2>/dev/null || true; } | sort; }
[ -z "$(product_files)" ] || fail "the fresh prefix has Norbeck files already"
[ -z "$(host_entries)" ] || fail "this machine's menus or icons have Norbeck entries already: $(host_entries)"
cache_before=$(installer_cache)

echo "--- msiexec /i /qn"
wine msiexec /i "$msi" /qn >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "msiexec /i failed"; }
stop_server
install_dir="$drive_c/Program Files/Norbeck"
for file in Norbeck_Utility.exe Norbeck.dll norbeckctl.exe; do
  [ -f "$install_dir/$file" ] || fail "no $file in Program Files\\Norbeck"
done

echo "--- norbeckctl on the PATH"
path_value() { wine reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH 2>/dev/null | tr -d '\r'; }
[ "$(path_value | grep -o 'C:\\Program Files\\Norbeck' | wc -l)" = 1 ] ||
  fail "Program Files\\Norbeck is not on the system PATH once: $(path_value)"
stop_server
# A new session reads the system PATH: norbeckctl runs by its name.
wine cmd /c "norbeckctl --version" >"$work/norbeckctl-version.txt" 2>&1 ||
  fail "norbeckctl does not run by its name: $(cat "$work/norbeckctl-version.txt")"
grep -q '^norbeckctl [0-9]' "$work/norbeckctl-version.txt" ||
  fail "norbeckctl --version: $(cat "$work/norbeckctl-version.txt")"
stop_server
# The package is per-machine (ALLUSERS=1): Windows puts the shortcut in the
# common Start menu; Wine's msiexec puts it in the installing user's.
shortcut=$(find "$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Norbeck" \
  "$drive_c"/users/*/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs/Norbeck \
  -name 'Norbeck Utility.lnk' 2>/dev/null || true)
[ -n "$shortcut" ] || fail "no Start-menu shortcut Norbeck\\Norbeck Utility"
wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s >"$work/uninstall-keys.txt" 2>&1 || true
stop_server
grep -q 'Norbeck [0-9]' "$work/uninstall-keys.txt" || fail "no Uninstall entry for the product"
[ -n "$(product_registry)" ] || fail "the install wrote no registry value of the product"

echo "--- the installed utility against the simulator"
"$under_wine" connected "$prefix" "$install_dir/Norbeck_Utility.exe" "$work/capture" "$checker" "$bridge" "$sim" ||
  fail "the installed utility's capture run failed"
rm -f "$prefix/dosdevices/com5" "$prefix/dosdevices/com6"

echo "--- an upgrade replaces the older version"
# The same package as a newer version: a new product code and version, and
# an Upgrade row that finds this one.
upgrade=$work/norbeck-upgrade.msi
cp "$msi" "$upgrade"
version=$(msiinfo export "$msi" Property | awk -F'\t' '$1 == "ProductVersion" { print $2 }' | tr -d '\r')
newer=${version%.*}.$((${version##*.} + 1))
new_code=$(cat /proc/sys/kernel/random/uuid | tr a-z A-Z)
msibuild "$upgrade" -q "UPDATE \`Property\` SET \`Value\` = '$newer' WHERE \`Property\` = 'ProductVersion'"
msibuild "$upgrade" -q "UPDATE \`Property\` SET \`Value\` = '{$new_code}' WHERE \`Property\` = 'ProductCode'"
msibuild "$upgrade" -q "UPDATE \`Property\` SET \`Value\` = 'Norbeck $newer' WHERE \`Property\` = 'ProductName'"
msibuild "$upgrade" -q "UPDATE \`Upgrade\` SET \`VersionMax\` = '$newer'"
wine msiexec /i "$upgrade" /qn >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log" >&2; fail "the upgrade failed"; }
wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s >"$work/uninstall-keys-upgrade.txt" 2>&1 || true
[ "$(grep -c 'DisplayName.*Norbeck [0-9]' "$work/uninstall-keys-upgrade.txt")" = 1 ] ||
  fail "not exactly one Uninstall entry after the upgrade: $(grep 'DisplayName' "$work/uninstall-keys-upgrade.txt")"
grep -q "DisplayName.*Norbeck $newer" "$work/uninstall-keys-upgrade.txt" || fail "the upgrade did not install $newer"
[ "$(path_value | grep -o 'C:\\Program Files\\Norbeck' | wc -l)" = 1 ] ||
  fail "Program Files\\Norbeck is not on the system PATH once after the upgrade: $(path_value)"
stop_server
msi=$upgrade

echo "--- msiexec /x /qn"
wine msiexec /x "$msi" /qn >"$work/uninstall.log" 2>&1 || { cat "$work/uninstall.log" >&2; fail "msiexec /x failed"; }
stop_server
left=$(product_files)
[ -z "$left" ] || fail "left after the uninstall: $left"
left=$(product_registry)
[ -z "$left" ] || fail "registry values left after the uninstall: $left"
[ "$(installer_cache)" = "$cache_before" ] || fail "the installer's cached package is left in C:\\windows\\Installer"
left=$(host_entries)
[ -z "$left" ] || fail "Norbeck files in this machine's menus or icons: $left"
echo "installed, used and removed without a trace"
