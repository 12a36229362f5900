#!/usr/bin/env bash
# Runs the real program as an X11 window on a private X server, inside a
# network namespace of its own (the program binds UDP port 69), takes a
# picture of the window closed and with the console pane open, and leaves
# with Exit, which must end the program with exit code 0.
#   screenshot_test.sh PROGRAM DOCS_DIR BUILD_DIR
# The pictures go to BUILD_DIR, or to DOCS_DIR when ORB_UPDATE_SCREENSHOT=1.
# Exit code 77 (skipped) when no namespace can be made (not root).
set -euo pipefail

program=$(readlink -f "$1")
docs=$2
build=$3

if [ -z "${ORB_SCREENSHOT_IN_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "SKIP: cannot make a network namespace (run as root)"
    exit 77
  fi
  exec env ORB_SCREENSHOT_IN_NETNS=1 unshare -n -- "$0" "$@"
fi

ip link set lo up
out=$build
[ "${ORB_UPDATE_SCREENSHOT:-0}" = 1 ] && out=$docs
mkdir -p "$out"
work=$(mktemp -d)
xvfb=""
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A display number nobody uses; another test may take the same one at the
# same moment, so a server that does not come up means: try the next.
for display in $(seq 90 140); do
  [ -e "/tmp/.X$display-lock" ] && continue
  Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do
    DISPLAY=":$display" xdotool getdisplaygeometry >/dev/null 2>&1 && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  if DISPLAY=":$display" xdotool getdisplaygeometry >/dev/null 2>&1; then
    break
  fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  xvfb=""
done
[ -n "$xvfb" ] || fail "no X server could be started"
export DISPLAY=":$display"
unset QT_QPA_PLATFORM
export QT_QPA_PLATFORM=xcb

# Until the window's height is $1, or give up after 20 s.
wait_for_height() {
  for _ in $(seq 200); do
    [ "$(xdotool getwindowgeometry --shell "$wid" | sed -n 's/^HEIGHT=//p')" = "$1" ] && return 0
    sleep 0.1
  done
  fail "window height is not $1: $(xdotool getwindowgeometry "$wid")"
}

cd "$work"
"$program" >"$work/program.log" 2>&1 &
pid=$!

wid=$(timeout 30 xdotool search --sync --onlyvisible --name "^Orbeline Update Tool [0-9]{6}$" | head -n1) ||
  fail "no window appeared: $(cat "$work/program.log")"
[ -n "$wid" ] || fail "no window appeared"
wait_for_height 236
sleep 1  # let the first paint land
import -window "$wid" "$out/window.png"

# Console Monitor on, picture, and off again.
xdotool mousemove --window "$wid" 215 24 click 1
wait_for_height 525
sleep 0.5
import -window "$wid" "$out/window-console.png"
xdotool mousemove --window "$wid" 215 24 click 1
wait_for_height 265

# Exit.
xdotool mousemove --window "$wid" 277 168 click 1
for _ in $(seq 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the program did not end after Exit"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit code $status: $(cat "$work/program.log")"
for picture in window.png window-console.png; do
  [ -s "$out/$picture" ] || fail "no picture $out/$picture"
done
echo "window pictures in $out; program ended with exit code 0"
