# Shell pieces shared by the tests that run the real program as an X11
# window: a network namespace of its own (the program binds UDP port 69), a
# private X server with a window manager, a work folder, and cleanup of
# everything started. Source it from bash with `set -euo pipefail`:
#   . "$(dirname "$0")/x11_lib.sh"
#   x11_enter_netns "$0" "$@"   # re-runs the test in a namespace, lo up
#   x11_start_display           # DISPLAY of a fresh Xvfb, skips without one
#   x11_start_wm
# Exit code 77 means skipped: no namespace could be made, or no Xvfb.

x11_pids=()
x11_work=""

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "SKIP: $*"
  exit 77
}

# Killed in reverse order when the test ends, however it ends.
x11_track() {
  x11_pids+=("$1")
}

x11_cleanup() {
  local i
  for ((i = ${#x11_pids[@]} - 1; i >= 0; i--)); do
    kill "${x11_pids[i]}" 2>/dev/null || true
  done
  for ((i = ${#x11_pids[@]} - 1; i >= 0; i--)); do
    wait "${x11_pids[i]}" 2>/dev/null || true
  done
  [ -n "$x11_work" ] && rm -rf "$x11_work"
  return 0
}

# Runs the calling script again inside a new network namespace with only the
# loopback interface, up; returns at once when already inside. Makes the
# work folder $x11_work.
x11_enter_netns() {
  local script=$1
  shift
  if [ -z "${ORB_X11_IN_NETNS:-}" ]; then
    unshare -n true 2>/dev/null || skip "cannot make a network namespace (unshare -n; run as root)"
    exec env ORB_X11_IN_NETNS=1 unshare -n -- "$script" "$@"
  fi
  ip link set lo up
  x11_work=$(mktemp -d)
  trap x11_cleanup EXIT
}

# A new Xvfb on a display number it picks itself, so tests running side by
# side never meet on one display.
x11_start_display() {
  command -v Xvfb >/dev/null || skip "Xvfb is missing (install xvfb)"
  local number=""
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp \
    3>"$x11_work/display" >"$x11_work/xvfb.log" 2>&1 &
  x11_track $!
  for _ in $(seq 100); do
    number=$(tr -dc 0-9 <"$x11_work/display")
    [ -n "$number" ] && break
    sleep 0.1
  done
  [ -n "$number" ] || fail "no X server came up: $(cat "$x11_work/xvfb.log")"
  export DISPLAY=":$number"
  export QT_QPA_PLATFORM=xcb
  for _ in $(seq 100); do
    xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "X server $DISPLAY does not answer"
}

# Openbox keeps its title bar buttons whatever a window asks for; show the
# caption alone, as window managers that follow the window's hints do.
x11_start_wm() {
  cat >"$x11_work/openbox.xml" <<'XML'
<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><name>Clearlooks</name><titleLayout>L</titleLayout></theme>
</openbox_config>
XML
  openbox --config-file "$x11_work/openbox.xml" >"$x11_work/wm.log" 2>&1 &
  x11_track $!
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.1
  done
  fail "the window manager did not come up: $(cat "$x11_work/wm.log")"
}

# Prints the id of the first visible window whose whole name matches the
# regular expression $1, waiting at most $2 seconds; returns 1 without one.
x11_wait_window() {
  local wid
  wid=$(timeout "$2" xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -n1) || true
  [ -n "$wid" ] || return 1
  echo "$wid"
}

# Brings the window to the front with the input focus, as a click of the
# operator on its title bar would.
x11_activate() {
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
  sleep 0.3
}

# Waits at most $2 seconds for process $1 to end; fails if it does not.
x11_wait_end() {
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  fail "process $1 did not end within $2 s"
}
