#!/usr/bin/env bash
# Another program holds UDP port 69: the real program must show the standard
# error box (the application title as caption), never show its window, and
# end with exit code 0 once Return dismissed the box. Runs in a network
# namespace of its own on a private X server.
#   bind_failure_test.sh PROGRAM TFTPD BUILD_DIR
# Exit code 77 (skipped) when no namespace can be made (not root) or Xvfb
# is missing.
set -euo pipefail

program=$(readlink -f "$1")
tftpd=$(readlink -f "$2")
build=$3

. "$(dirname "$(readlink -f "$0")")/x11_lib.sh"
x11_enter_netns "$0" "$@"
mkdir -p "$build"
out=$(cd "$build" && pwd)
work=$x11_work
x11_start_display
x11_start_wm

mkdir "$work/served" "$work/run"
x11_hold_port_69 "$tftpd" "$work/served"

main_window_shown() {
  x11_shown "^Orbeline Update Tool"
}

cd "$work/run"
x11_launch "$program"
pid=$x11_pid
box=""
for _ in $(seq 300); do
  main_window_shown && fail "the main window appeared although port 69 is taken"
  box=$(xdotool search --onlyvisible --name "^orbeline-update$" 2>/dev/null | head -n1) || true
  [ -n "$box" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended without an error box: $(cat "$work/program.log")"
  sleep 0.1
done
[ -n "$box" ] || fail "no error box with the caption orbeline-update within 30 s"
sleep 1  # let the box paint
import -window "$box" "$out/bind-failure-box.png"

# The box's text cannot be read from outside (Qt offers no copy of it on
# X11); the picture shows it.
main_window_shown && fail "the main window appeared behind the error box"

x11_activate "$box"
xdotool key Return
for _ in $(seq 200); do
  main_window_shown && fail "the main window appeared after the error box"
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the program did not end after the error box"
x11_expect_exit_0 "$pid"
kill -0 "$x11_tftpd_pid" 2>/dev/null || fail "the TFTP server holding the port ended: $(cat "$work/tftpd.log")"
echo "error box shown, no window, exit code 0; picture in $out/bind-failure-box.png"
