# shellcheck shell=bash
# Shell pieces for the tests that run the Windows window program under wine
# on a private X server, on top of app/qt/tests/x11_lib.sh (namespace, display,
# window manager, cleanup). Source it from bash with `set -euo pipefail`:
#   . "$(dirname "$0")/wine_lib.sh"
#   x11_enter_netns "$0" "$@"
#   x11_start_display; x11_start_wm
#   wine_start_prefix           # a fresh wine prefix in the work folder
#   wine_launch "$exe"          # wine_pid; its report in $wine_report
#   wine_wait_window            # wine_wid of the main window
# Exit code 77 means skipped: wine is missing, or what x11_lib.sh needs.

here_wine=$(dirname "${BASH_SOURCE[0]}")
. "$here_wine/../../qt/tests/x11_lib.sh"

wine_pid=""
wine_wid=""
wine_report=""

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
# folder; its test report goes to $wine_report. Sets wine_pid.
wine_launch() {
  wine_report="$x11_work/report.txt"
  : >"$wine_report"
  ORBELINE_UPDATE_REPORT="$(winepath_of "$wine_report")" wine "$@" >"$x11_work/program.log" 2>&1 &
  wine_pid=$!
  x11_track "$wine_pid"
}

# Waits at most 60 s for the main window to be shown: sets wine_wid.
wine_wait_window() {
  for _ in $(seq 600); do
    grep -q '^control Button2 ' "$wine_report" 2>/dev/null && break
    kill -0 "$wine_pid" 2>/dev/null || fail "the program ended: $(cat "$x11_work/program.log" "$wine_report")"
    sleep 0.1
  done
  wine_wid=$(x11_wait_window "^Orbeline Update Tool [0-9]{6}$" 30) ||
    fail "no window appeared: $(cat "$x11_work/program.log" "$wine_report")"
}

# Waits at most $2 seconds for a line of the report matching the extended
# regular expression $1; prints it.
wine_wait_report() {
  local line
  for _ in $(seq $(($2 * 10))); do
    line=$(grep -E -m1 "$1" "$wine_report" 2>/dev/null) && { echo "$line"; return 0; }
    sleep 0.1
  done
  fail "no report line /$1/ within $2 s: $(cat "$wine_report")"
}
