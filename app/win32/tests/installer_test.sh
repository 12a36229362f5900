#!/usr/bin/env bash
# The installer under wine: a silent install puts the window, the flasher,
# the TFTP server, the read-me and the uninstaller into Program Files, the
# folder onto the user's PATH after the entries already there (a command
# prompt then finds the flasher), a shortcut into the common Start menu and
# an entry into the list of installed programs; the shortcut starts the
# program, which works in the user's Documents\Orbeline (made by it) and
# says so; a silent uninstall leaves nothing of it in Program Files, the
# Start menu, the registry or the PATH, whose other entries stay as they
# were, and the user's folder as it was.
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

# The user's own PATH entries, which the install and the uninstall must keep.
user_path='C:\Tools;C:\Other Tools'
wine reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d "$user_path" /f >>"$x11_work/wine.log" 2>&1 ||
  fail "could not set the user's PATH"
# The user's PATH as the registry holds it (REG_SZ or REG_EXPAND_SZ), or
# nothing when there is none.
user_path_now() {
  wine reg query 'HKCU\Environment' /v Path 2>/dev/null | tr -d '\r' |
    sed -nE 's/^ +Path +REG_(EXPAND_)?SZ +//p'
}

timeout 120 wine "$setup" /S >>"$x11_work/wine.log" 2>&1 || fail "the installer failed: $(tail "$x11_work/wine.log")"
for file in orbeline-update.exe orbeline-flash.exe orbeline-tftpd.exe README.txt uninstall.exe; do
  [ -f "$installed/$file" ] || fail "not installed: $installed/$file ($(ls -R "$drive/Program Files"))"
done
[ "$(user_path_now)" = "$user_path;C:\Program Files\Orbeline Update Tool" ] ||
  fail "the user's PATH after the install: '$(user_path_now)'"
# A command prompt started now, in another folder, finds the flasher.
version=$(cd "$x11_work" && timeout 60 wine cmd /c "orbeline-flash --version" 2>>"$x11_work/wine.log" | tr -d '\r')
grep -qE '^orbeline-flash [0-9]+\.[0-9]+\.[0-9]+' <<<"$version" ||
  fail "a command prompt does not find orbeline-flash: '$version'"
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
# The pane's first lines say where the images are served from, the folder
# broken after a blank, a slash or a backslash where the pane is narrow.
pane=$(wine_probe text Memo1)
served=$(awk 'NF == 0 { exit }
  { text = NR == 1 ? $0 : text (text ~ /[\\\/]$/ ? "" : " ") $0 }
  END { print text }' <<<"$pane")
case "$served" in
  'The images "1.dat" and "2.dat" are served from '*) folder=${served#*served from } ;;
  *) fail "the pane does not say where the images are served from: $pane" ;;
esac
user_folder=$(ls -d "$drive"/users/*/Documents 2>/dev/null | grep -v /Public/ | head -1)
[ -n "$user_folder" ] && [ -d "$user_folder/Orbeline" ] || fail "no Documents\\Orbeline: $(ls -R "$drive/users" | head -30)"
case "$folder" in
  'C:\users\'*'\Documents\Orbeline') ;;
  *) fail "the program works in \"$folder\", not in Documents\\Orbeline" ;;
esac
touch "$user_folder/Orbeline/1.dat"
x11_click_exit "$wine_wid"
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
[ "$(user_path_now)" = "$user_path" ] || fail "the user's PATH after the uninstall: '$(user_path_now)'"
[ -f "$user_folder/Orbeline/1.dat" ] || fail "the uninstaller took the operator's images"
echo "installed three programs and put them on PATH, started from its shortcut in $folder, uninstalled without a trace"
