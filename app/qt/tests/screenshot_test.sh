#!/usr/bin/env bash
# Runs the real program as an X11 window on a private X server with a window
# manager, inside a network namespace of its own (the program binds UDP port
# 69). Checks the window's hints, size and place, the outer height (frame
# included) with the console pane closed and open, takes a picture of each,
# and leaves with Exit, which must end the program with exit code 0.
#   screenshot_test.sh PROGRAM DOCS_DIR BUILD_DIR
# The pictures go to BUILD_DIR, or to DOCS_DIR when ORB_UPDATE_SCREENSHOT=1.
# Exit code 77 (skipped) when no namespace can be made (not root) or Xvfb
# is missing.
set -euo pipefail

program=$(readlink -f "$1")
docs=$2
build=$3

. "$(dirname "$(readlink -f "$0")")/x11_lib.sh"
x11_enter_netns "$0" "$@"
out=$build
[ "${ORB_UPDATE_SCREENSHOT:-0}" = 1 ] && out=$docs
mkdir -p "$out"
work=$x11_work
x11_start_display
x11_start_wm

# Height of the window with its frame and title bar.
outer_height() {
  local client top bottom
  client=$(xdotool getwindowgeometry --shell "$wid" | sed -n 's/^HEIGHT=//p')
  read -r _ _ top bottom < <(xprop -id "$wid" _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ',') || true
  echo $((client + ${top:-0} + ${bottom:-0}))
}

# Until the outer height is $1, or give up after 20 s.
wait_for_height() {
  for _ in $(seq 200); do
    [ "$(outer_height)" = "$1" ] && return 0
    sleep 0.1
  done
  fail "outer height is $(outer_height), not $1: $(xprop -id "$wid" _NET_FRAME_EXTENTS)"
}

cd "$work"
x11_start_program "$program"
pid=$x11_pid wid=$x11_wid
for _ in $(seq 100); do
  xprop -id "$wid" _NET_FRAME_EXTENTS 2>/dev/null | grep -q '=' && break
  sleep 0.1
done

# No close, minimise or maximise: the window allows moving alone (its fixed
# size leaves resizing without effect).
read -r mwm_flags mwm_functions _ < <(xprop -id "$wid" _MOTIF_WM_HINTS | sed -n 's/.*= *//p' | tr -d ',')
(( (mwm_flags & 1) && !(mwm_functions & (1 | 8 | 16 | 32)) )) ||
  fail "window manager hints allow more than moving: $(xprop -id "$wid" _MOTIF_WM_HINTS)"

# The client area is 361 by 236 at start, and the window sits in the middle.
eval "$(xdotool getwindowgeometry --shell "$wid")"
[ "$WIDTH" = 361 ] && [ "$HEIGHT" = 236 ] || fail "client area is ${WIDTH}x$HEIGHT"
read -r screen_width screen_height < <(xdotool getdisplaygeometry)
dx=$((X + WIDTH / 2 - screen_width / 2))
dy=$((Y + HEIGHT / 2 - screen_height / 2))
# The frame is added around the centred window, so allow for its size.
[ "${dx#-}" -le 40 ] && [ "${dy#-}" -le 40 ] ||
  fail "window not centred: client at $X,$Y on a ${screen_width}x$screen_height screen"

# A click on empty space gives the window the focus, as the operator would.
# The window manager may still be settling the new window: ask for it to
# be the active one, as a click of the operator would.
sleep 0.5
x11_activate "$wid"
sleep 1  # let the frame and the window repaint
import -frame -window "$wid" "$out/window.png"

# Console Monitor on, picture, and off again.
x11_click_console_monitor "$wid"
wait_for_height 525
sleep 0.5
import -frame -window "$wid" "$out/window-console.png"
x11_click_console_monitor "$wid"
wait_for_height 265

# Exit.
x11_click_exit "$wid"
x11_wait_end "$pid" 20
x11_expect_exit_0 "$pid"
for picture in window.png window-console.png; do
  [ -s "$out/$picture" ] || fail "no picture $out/$picture"
done
echo "window pictures in $out; program ended with exit code 0"
