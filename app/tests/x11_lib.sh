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

# A new Xvfb on a display number of its own. The X servers of tests in other
# namespaces share /tmp, where a server that ends removes the socket and lock
# files of its number whoever else uses it; so each test first takes a lock
# of ours on the number, held by this shell until it ends.
x11_start_display() {
  command -v Xvfb >/dev/null || skip "Xvfb is missing (install xvfb)"
  local n claim ready="" xvfb
  mkdir -p /tmp/.orb-x11
  for n in $(seq 90 190); do
    [ -e "/tmp/.X$n-lock" ] && continue
    exec {claim}>"/tmp/.orb-x11/display-$n.lock"
    if ! flock -n "$claim"; then
      exec {claim}>&-
      continue
    fi
    : >"$x11_work/display"
    # The number is written to descriptor 3 once clients may connect.
    # No reset when the last client leaves: a client connecting during the
    # reset would be turned away.
    Xvfb ":$n" -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp \
      3>"$x11_work/display" >"$x11_work/xvfb.log" 2>&1 {claim}>&- &
    xvfb=$!
    for _ in $(seq 100); do
      [ -s "$x11_work/display" ] && { ready=1; break; }
      kill -0 "$xvfb" 2>/dev/null || break
      sleep 0.1
    done
    if [ -n "$ready" ] && kill -0 "$xvfb" 2>/dev/null; then
      x11_track "$xvfb"
      export DISPLAY=":$n"
      export QT_QPA_PLATFORM=xcb
      xdotool getdisplaygeometry >/dev/null 2>&1 || fail "X server $DISPLAY does not answer"
      return 0
    fi
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    exec {claim}>&-
    ready=""
  done
  fail "no X server could be started: $(cat "$x11_work/xvfb.log")"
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
  fail "the window manager did not come up: $(cat "$x11_work/wm.log")
X server $DISPLAY: $(xdpyinfo 2>&1 | head -3)
$(cat "$x11_work/xvfb.log")"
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
