#!/usr/bin/env bash
# A message box leaves the main window usable: with the error box of a run
# up (a run started without images ends at once with one), "Console
# Monitor" is ticked on the main window and the window unfolds its pane; the
# inputs come back only after the box has been dismissed, and then Exit
# ends the program. The real program on a private X server with a window
# manager, in a network namespace of its own (it binds UDP port 69).
#   box_leaves_window_usable_test.sh PROGRAM BUILD_DIR
# Exit code 77 (skipped) when no namespace can be made (not root) or Xvfb
# is missing.
set -euo pipefail

program=$(readlink -f "$1")
build=$2

. "$(dirname "$(readlink -f "$0")")/x11_lib.sh"
x11_enter_netns "$0" "$@"
mkdir -p "$build"
out=$(cd "$build" && pwd)
work=$x11_work
x11_start_display
x11_start_wm

mkdir "$work/run"  # no images: Start ends in an error box at once
cd "$work/run"
x11_start_program "$program"
pid=$x11_pid wid=$x11_wid
sleep 0.5
x11_activate "$wid"
height() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  echo "$HEIGHT"
}
before=$(height "$wid")

# Start, then wait for the box.
x11_click_start "$wid"
box=$(x11_wait_window "^orbeline-update$" 20) || fail "no error box after Start: $(cat "$work/program.log")"
sleep 0.5

# With the box up: tick "Console Monitor" on the main window.
x11_activate "$wid"
x11_click_console_monitor "$wid"
grown=""
for _ in $(seq 50); do
  [ "$(height "$wid")" -gt "$before" ] && { grown=1; break; }
  sleep 0.1
done
x11_shown "^orbeline-update$" || fail "the error box went away by itself"
import -window root "$out/box-leaves-window-usable.png" 2>/dev/null || true
[ -n "$grown" ] || fail "the main window took no click while the box was up (height stayed $before)"
echo "with the box up, Console Monitor unfolded the pane: height $before -> $(height "$wid")"

# The inputs stay disabled while the box is up: Exit does nothing yet.
x11_click_exit "$wid"
sleep 1
kill -0 "$pid" 2>/dev/null || fail "Exit worked while the box of the run was still up"

x11_dismiss_box "$box" "^orbeline-update$"
x11_exit_when_enabled "$wid" "$pid" "after the box was dismissed"
echo "the main window stayed usable beside the box; the inputs came back after it"
