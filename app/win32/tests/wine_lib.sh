# shellcheck shell=bash
# Shell pieces for the tests that run the Windows window program under wine
# on a private X server, on top of app/qt/tests/x11_lib.sh (namespace, display,
# window manager, cleanup). Source it from bash with `set -euo pipefail`:
#   . "$(dirname "$0")/wine_lib.sh"
#   x11_enter_netns "$0" "$@"
#   x11_start_display; x11_start_wm
#   wine_start_prefix           # a fresh wine prefix in the work folder
#   wine_launch "$exe"          # wine_pid
#   wine_wait_window            # wine_wid of the main window
#   wine_probe places           # what the window shows, read from outside
# What the window shows is read by the probe, orbeline-winprobe.exe
# (winprobe.cpp beside this file: its queries and their answers), named by
# ORB_WINPROBE; ctest sets it.
# Exit code 77 means skipped: wine is missing, or what x11_lib.sh needs.

here_wine=$(dirname "${BASH_SOURCE[0]}")
. "$here_wine/../../qt/tests/x11_lib.sh"

wine_pid=""
wine_wid=""
wine_probe_exe=$(readlink -f "${ORB_WINPROBE:-}" 2>/dev/null) || true
[ -f "$wine_probe_exe" ] || fail "ORB_WINPROBE does not name orbeline-winprobe.exe: '${ORB_WINPROBE:-}'"

# Runs wine in the test's prefix with its output in the work folder.
wine_run() {
  wine "$@" >>"$x11_work/wine.log" 2>&1
}

# A prefix of the test's own: its wineserver lives in the test's network
# namespace (wine's sockets are made by the server) and ends with the test.
# Times New Roman, which wine lacks, is drawn with its metric twin.
wine_start_prefix() {
  command -v wine >/dev/null || skip "wine is missing (install wine wine64)"
  # A home of the test's own: wine links the user's folders into it.
  export HOME="$x11_work/home"
  mkdir -p "$HOME"
  export WINEPREFIX="$x11_work/prefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  wine_run wineboot -i || fail "wineboot failed: $(tail -5 "$x11_work/wine.log")"
  cat >"$x11_work/fonts.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Times New Roman"="Liberation Serif"
REG
  wine_run regedit /S "$(winepath_of "$x11_work/fonts.reg")"
  trap 'wine_stop; x11_cleanup' EXIT
}

# The Windows name of a Linux path inside the prefix's drive Z:.
winepath_of() {
  echo "Z:${1//\//\\}"
}

# Ends the prefix's wineserver and every wine process in it.
wine_stop() {
  [ -n "${WINEPREFIX:-}" ] && wineserver -k 2>/dev/null || true
  [ -n "${WINEPREFIX:-}" ] && wineserver -w 2>/dev/null || true
}

# Starts Windows program $1 (more arguments follow it) in the current
# folder. Sets wine_pid.
wine_launch() {
  wine "$@" >"$x11_work/program.log" 2>&1 &
  wine_pid=$!
  x11_track "$wine_pid"
}

# Waits at most 60 s for the main window to be shown: sets wine_wid.
wine_wait_window() {
  for _ in $(seq 60); do
    wine "$wine_probe_exe" --within 1 --until '^shown ' window >/dev/null 2>&1 && break
    kill -0 "$wine_pid" 2>/dev/null || fail "the program ended: $(cat "$x11_work/program.log")"
  done
  wine_wid=$(x11_wait_window "^Orbeline Update Tool [0-9]{6}$" 30) ||
    fail "no window appeared: $(cat "$x11_work/program.log")"
}

# Prints the probe's answer to query $@ (winprobe.cpp), once; fails when
# it has none (no main window, for one).
wine_probe() {
  wine "$wine_probe_exe" "$@" 2>"$x11_work/probe.err" ||
    fail "the probe's $*: $(cat "$x11_work/probe.err")"
}

# Waits at most $1 seconds for a line of the probe's answer to query $3...
# that matches the extended regular expression $2; prints that line.
wine_wait_probe() {
  local within=$1 pattern=$2
  shift 2
  wine "$wine_probe_exe" --within "$within" --until "$pattern" "$@" 2>"$x11_work/probe.err" ||
    fail "the window's $* showed no /$pattern/ within $within s: $(cat "$x11_work/probe.err")"
}
