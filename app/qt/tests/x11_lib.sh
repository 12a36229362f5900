# shellcheck shell=bash
# Shell pieces shared by the tests that run the real program as an X11
# window: a network namespace of its own (the program binds UDP port 69), a
# private X server with a window manager, a work folder, and cleanup of
# everything started. Source it from bash with `set -euo pipefail`:
#   . "$(dirname "$0")/x11_lib.sh"
#   x11_enter_netns "$0" "$@"   # re-runs the test in a namespace, lo up
#   x11_start_display           # DISPLAY of a fresh Xvfb, skips without one
#   x11_start_wm
#   x11_start_program "$program"  # x11_pid, x11_wid of its main window
# Exit code 77 means skipped: no namespace could be made, or no Xvfb.

x11_pids=()
x11_work=""
x11_pid=""
x11_wid=""
x11_tftpd_pid=""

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
  <keyboard><keybind key="A-F4"><action name="Close"/></keybind></keyboard>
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

# Starts program $1 in the current folder, its output in
# $x11_work/program.log: sets x11_pid.
x11_launch() {
  "$1" >"$x11_work/program.log" 2>&1 &
  x11_pid=$!
  x11_track "$x11_pid"
}

# x11_launch, then waits at most 30 s for the main window: sets x11_wid.
x11_start_program() {
  x11_launch "$1"
  x11_wid=$(x11_wait_window "^Orbeline Update Tool [0-9]{6}$" 30) ||
    fail "no window appeared: $(cat "$x11_work/program.log")"
}

# The main window's controls, at their places in the window ($1).
x11_click_start() { xdotool mousemove --window "$1" 132 168 click 1; }
x11_click_exit() { xdotool mousemove --window "$1" 277 168 click 1; }
x11_click_console_monitor() { xdotool mousemove --window "$1" 215 24 click 1; }

# True while a visible window's whole name matches the regular expression $1.
x11_shown() {
  xdotool search --onlyvisible --name "$1" >/dev/null 2>&1
}

# Dismisses the box $1, whose name matches $2, with Return as the operator
# would; fails unless it is gone within 10 s.
x11_dismiss_box() {
  x11_activate "$1"
  xdotool key Return
  for _ in $(seq 100); do
    x11_shown "$2" || return 0
    sleep 0.1
  done
  fail "Return did not dismiss the box"
}

# Requires exit code 0 of the program $1 (ended, or ending); $2 is the log
# shown otherwise (the program's by default).
x11_expect_exit_0() {
  local status=0
  wait "$1" || status=$?
  [ "$status" -eq 0 ] || fail "exit code $status: $(cat "${2:-$x11_work/program.log}")"
}

# Presses Exit on the main window $1 until program $2 ends, then requires
# exit code 0; $3 says after what, when it does not end. A click that comes
# before the inputs are enabled again is ignored by the still disabled
# button, so it clicks again for a while (20 s).
x11_exit_when_enabled() {
  x11_activate "$1"
  for _ in $(seq 20); do
    x11_click_exit "$1" 2>/dev/null || true
    for _ in $(seq 10); do
      kill -0 "$2" 2>/dev/null || break 2
      sleep 0.1
    done
  done
  kill -0 "$2" 2>/dev/null && fail "Exit did not end the program $3"
  x11_expect_exit_0 "$2"
}

# Starts orbeline-tftpd ($1) serving folder $2 on UDP port 69 and waits
# until it holds the port (sets x11_tftpd_pid).
x11_hold_port_69() {
  "$1" --port 69 "$2" >"$x11_work/tftpd.log" 2>&1 &
  x11_tftpd_pid=$!
  x11_track "$x11_tftpd_pid"
  for _ in $(seq 100); do
    grep -q "port 69" "$x11_work/tftpd.log" && return 0
    sleep 0.1
  done
  fail "the TFTP server did not take port 69: $(cat "$x11_work/tftpd.log")"
}
