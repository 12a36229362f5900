#!/usr/bin/env bash
# The installer under wine: a silent install puts the program and its
# uninstaller into Program Files, a shortcut into the common Start menu and
# an entry into the list of installed programs; the shortcut starts the
# program, which works in the user's Documents\Orbeline (made by it) and
# says so; a silent uninstall leaves nothing of it in Program Files, the
# Start menu or the registry, and the user's folder as it was.
#   installer_test.sh SETUP.exe BUILD_DIR
set -euo pipefail

setup=$(readlink -f "$1")

. "$(dirname "$(readlink -f "$0")")/wine_lib.sh"
x11_enter_netns "$0" "$@"
x11_start_display
x11_start_wm
wine_start_prefix

cd "$x11_work"
drive="$WINEPREFIX/drive_c"
installed="$drive/Program Files/Orbeline Update Tool"
shortcut="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Orbeline Update Tool.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrbelineUpdateTool'

timeout 120 wine "$setup" /S >>"$x11_work/wine.log" 2>&1 || fail "the installer failed: $(tail "$x11_work/wine.log")"
for file in orbeline-update.exe uninstall.exe; do
  [ -f "$installed/$file" ] || fail "not installed: $installed/$file ($(ls -R "$drive/Program Files"))"
done
[ -f "$shortcut" ] || fail "no Start-menu shortcut: $(ls "$(dirname "$shortcut")")"
wine reg query "$key" /v QuietUninstallString 2>/dev/null | grep -q 'uninstall.exe" /S' ||
  fail "not in the list of installed programs"

# The shortcut starts the program in its own folder, as the operator will
# (strings -el reads the link's UTF-16 texts); so does the test.
link=$(strings -el "$shortcut")
grep -q 'C:\\Program Files\\Orbeline Update Tool\\orbeline-update.exe$' <<<"$link" &&
  grep -q 'C:\\Program Files\\Orbeline Update Tool$' <<<"$link" ||
  fail "the shortcut does not start the program in its folder: $link"
cd "$installed"
wine_launch orbeline-update.exe
cd "$x11_work"
wine_wait_window
folder=$(sed -n 's/^folder //p' "$wine_report")
user_folder=$(ls -d "$drive"/users/*/Documents 2>/dev/null | grep -v /Public/ | head -1)
[ -n "$user_folder" ] && [ -d "$user_folder/Orbeline" ] || fail "no Documents\\Orbeline: $(ls -R "$drive/users" | head -30)"
case "$folder" in
  'C:\users\'*'\Documents\Orbeline') ;;
  *) fail "the program works in \"$folder\", not in Documents\\Orbeline" ;;
esac
touch "$user_folder/Orbeline/1.dat"
x11_click_exit "$wine_wid"
wine_wait_report '^exit$' 20 >/dev/null
x11_wait_end "$wine_pid" 30
x11_expect_exit_0 "$wine_pid"

# The uninstaller runs a copy of itself and returns at once: wait for its end.
wine "$installed/uninstall.exe" /S >>"$x11_work/wine.log" 2>&1 || fail "the uninstaller failed"
for _ in $(seq 600); do
  [ -e "$installed" ] || break
  sleep 0.1
done
[ -e "$installed" ] && fail "left behind in Program Files: $(ls -la "$installed")"
[ -e "$shortcut" ] && fail "the shortcut is left behind"
wine reg query "$key" >/dev/null 2>&1 && fail "still in the list of installed programs"
[ -f "$user_folder/Orbeline/1.dat" ] || fail "the uninstaller took the operator's images"
echo "installed, started from its shortcut in $folder, uninstalled without a trace"
