#!/usr/bin/env bash
# The Windows window under wine when UDP port 69 is taken: the standard
# error box (the application title as caption) names the failure and how to
# find the program holding the port; once it is dismissed the program ends
# with exit code 0, its window never shown.
#   bind_failure_test.sh PROGRAM.exe BUILD_DIR
set -euo pipefail

program=$(readlink -f "$1")

. "$(dirname "$(readlink -f "$0")")/wine_lib.sh"
x11_enter_netns "$0" "$@"
command -v socat >/dev/null || skip "socat is missing (install socat)"
x11_start_display
x11_start_wm
wine_start_prefix

cd "$x11_work"
socat -u UDP4-RECV:69 OPEN:/dev/null >"$x11_work/holder.log" 2>&1 &
x11_track $!
for _ in $(seq 50); do
  ss -Hlun 'sport = :69' | grep -q . && break
  sleep 0.1
done
ss -Hlun 'sport = :69' | grep -q . || fail "nothing holds UDP port 69: $(cat "$x11_work/holder.log")"

wine_launch "$program"
box_line=$(wine_wait_probe 60 . boxes)
expected='orbeline-update|Could not bind socket. Address and port are already in use.\nUDP port 69 is in use by another program. To see which program holds it, run in a command prompt opened as administrator: netstat -abno -p UDP (look for local address 0.0.0.0:69).'
[ "$box_line" = "$expected" ] || fail "error box: $box_line"
box=$(x11_wait_window '^orbeline-update$' 30) || fail "the error box is not shown"
# The window is gone before the box comes: it never appears.
window=$(wine_probe window)
[ -z "$window" ] || fail "the main window exists beside the error box: $window"
x11_shown '^Orbeline Update Tool' && fail "the main window is on the screen beside the error box"
x11_dismiss_box "$box" '^orbeline-update$'
x11_wait_end "$wine_pid" 30
x11_expect_exit_0 "$wine_pid"
echo "error box shown; program ended with exit code 0 without its window"
