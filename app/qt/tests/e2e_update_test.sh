#!/usr/bin/env bash
# A whole update as a person does it, with the real waits: the real program
# as an X11 window, the simulated device on a pseudo-terminal, the TFTP
# server on its real UDP port 69 in a network namespace of the test's own
# where loopback is the only interface. Types the device's port name, checks
# the address box, presses Start, ticks "Console Monitor", waits for the
# outcome box, takes pictures, dismisses it with Return and leaves with Exit.
# Then compares every byte the device received with the script, and the
# images it fetched with the served files.
#   e2e_update_test.sh PROGRAM DEVSIM EXPECTED_SCRIPT DOCS_DIR BUILD_DIR success|failure
# success: about 440 s; failure (the device never flashes): about 80 s.
# The pictures go to BUILD_DIR, or to DOCS_DIR when ORB_UPDATE_SCREENSHOT=1.
# Exit code 77 (skipped) when no namespace can be made (not root) or Xvfb
# is missing.
set -euo pipefail

program=$(readlink -f "$1")
devsim=$(readlink -f "$2")
expected_script=$(readlink -f "$3")
docs=$4
build=$5
outcome=$6

here=$(dirname "$(readlink -f "$0")")
. "$here/x11_lib.sh"
. "$here/../../../testsupport/device_rig.sh"
x11_enter_netns "$0" "$@"
case $outcome in
  success)
    device_options=()
    box_name=Infomation
    script_seconds=439.3
    script_part=whole
    images=(1.dat 2.dat)
    ;;
  failure)
    device_options=(--fail)
    box_name=ERROR
    script_seconds=80.3
    script_part=first-half
    images=(1.dat)
    ;;
  *) fail "outcome must be success or failure, not '$outcome'" ;;
esac

out=$build
[ "${ORB_UPDATE_SCREENSHOT:-0}" = 1 ] && out=$docs
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$x11_work
x11_start_display
x11_start_wm

mkdir "$work/run"
head -c 307200 /dev/urandom >"$work/run/1.dat"
head -c 204801 /dev/urandom >"$work/run/2.dat"

device_start "$work" "$work/run" "$devsim" "${device_options[@]}"
x11_track "$device_pid"
port=$device_port

cd "$work/run"
x11_start_program "$program"
pid=$x11_pid wid=$x11_wid
sleep 0.5
x11_activate "$wid"

# The text of the edit box under the point ($1, $2), through the clipboard.
box_text() {
  xdotool mousemove --window "$wid" "$1" "$2" click 1
  xdotool key ctrl+a ctrl+c
  sleep 0.2
  timeout 5 xclip -o -selection clipboard 2>/dev/null || true
}

# Port box: select what it holds, type the device's port over it.
xdotool mousemove --window "$wid" 140 26 click 1
xdotool key ctrl+a
xdotool type --delay 30 "$port"
[ "$(box_text 140 26)" = "$port" ] || fail "port box holds '$(box_text 140 26)', not '$port'"
# Loopback is the only interface here, so it is the only address listed.
address=$(box_text 170 122)
[ "$address" = 127.0.0.1 ] || fail "address box holds '$address', not 127.0.0.1"

x11_click_start "$wid"
started=$EPOCHREALTIME
# The console pane during the run, for the picture.
sleep 1
x11_click_console_monitor "$wid"

# The outcome box, or an error box, whichever comes; bounded by the script's
# waits plus a generous margin for a loaded machine.
limit=$(awk -v s="$script_seconds" 'BEGIN { printf "%d", s + 120 }')
box=""
for _ in $(seq "$limit"); do
  box=$(xdotool search --onlyvisible --name "^(Infomation|ERROR|orbeline-update)$" 2>/dev/null | head -n1) || true
  [ -n "$box" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended during the run: $(cat "$work/program.log")"
  sleep 1
done
[ -n "$box" ] || fail "no outcome box within $limit s"
elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
name=$(xdotool getwindowname "$box")
echo "'$name' box after $elapsed s (the script's waits add up to $script_seconds s)"
sleep 1  # let the box paint
import -window "$box" "$out/update-$outcome-box.png"
# The window with its console pane and the box beside it, as one picture.
eval "$(xdotool getwindowgeometry --shell "$wid")"
main_x=$X main_y=$Y main_w=$WIDTH main_h=$HEIGHT
xdotool windowmove --sync "$box" $((main_x + main_w + 20)) $((main_y + 120)) 2>/dev/null || true
sleep 0.5
eval "$(xdotool getwindowgeometry --shell "$box")"
left=$((main_x - 10)) top=$((main_y - 40))
right=$((X + WIDTH + 10)) bottom=$((main_y + main_h + 10))
import -window root -crop "$((right - left))x$((bottom - top))+$left+$top" +repage "$out/update-$outcome.png"
[ "$name" = "$box_name" ] || fail "the box is '$name', not '$box_name'"
# The waits are real: the box cannot come earlier than they add up to.
awk -v e="$elapsed" -v s="$script_seconds" 'BEGIN { exit !(e >= s - 1) }' ||
  fail "the box came after $elapsed s, before the script's waits of $script_seconds s"

x11_dismiss_box "$box" "^$box_name$"

device_expect_script "$expected_script" 127.0.0.1 tovel "$script_part"
device_expect_images "${images[@]}"

# The inputs are enabled again once the box is gone: Exit works and ends
# the program cleanly.
x11_exit_when_enabled "$wid" "$pid" "after the run"
echo "update $outcome as expected after $elapsed s; pictures in $out; program ended with exit code 0"
