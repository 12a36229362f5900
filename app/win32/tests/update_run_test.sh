#!/usr/bin/env bash
# A whole update through the Windows window under wine, with the real
# waits: the simulated device (a Linux program) on a pseudo-terminal that
# wine offers as COM5, the TFTP server on UDP port 69 in a network namespace
# of the test's own. Types the port and the user name, presses Start with
# xdotool, ticks "Console Monitor", waits for the outcome box (its text read
# from outside by the probe, winprobe.cpp), folds the console pane again
# while the box waits, dismisses the box with Return and leaves with Exit. Then compares every byte the device received with the script
# and the images it fetched with the served files; another host meanwhile
# gets the images and nothing else. The failure run then
# restarts the program: the port, the address and the user name of the run
# come back (never the password), and a port that has gone is not selected.
# stop and declined close the window (Alt+F4) in the long wait: the question
# whether to stop comes; Yes (stop) ends the run before its next line with
# "Stopped by the operator." in the box and the log, and the window closes
# after the box; No (declined, a failing device) lets the run go on to its
# end.
#   update_run_test.sh PROGRAM.exe DEVSIM EXPECTED_SCRIPT DOCS_DIR BUILD_DIR success|failure|stop|declined
# success: about 440 s; failure and declined: about 80 s; stop: seconds.
set -euo pipefail

program=$(readlink -f "$1")
devsim=$2
expected_script=$3
docs=$4
build=$5
outcome=$6

here=$(dirname "$(readlink -f "$0")")
. "$here/wine_lib.sh"
. "$here/../../../testsupport/device_rig.sh"
[ -x "$devsim" ] || fail "no simulated device at $devsim"
devsim=$(readlink -f "$devsim")
expected_script=$(readlink -f "$expected_script")
x11_enter_netns "$0" "$@"

user=technician
case $outcome in
  success)
    device_options=()
    box_caption=Infomation
    box_text='Operation complete!'
    script_seconds=439.3
    script_part=whole
    images=(1.dat 2.dat)
    ;;
  failure)
    device_options=(--fail)
    box_caption=ERROR
    box_text='Operation Failed!'
    script_seconds=80.3
    script_part=first-half
    images=(1.dat)
    ;;
  stop)
    device_options=()
    box_caption=orbeline-update
    box_text='Stopped by the operator.'
    script_seconds=0
    script_part=first-half
    images=()
    answer=y
    ;;
  declined)
    device_options=(--fail)
    box_caption=ERROR
    box_text='Operation Failed!'
    script_seconds=80.3
    script_part=first-half
    images=(1.dat)
    answer=n
    ;;
  *) fail "outcome must be success, failure, stop or declined, not '$outcome'" ;;
esac
out=$build
[ "${ORB_UPDATE_SCREENSHOT:-0}" = 1 ] && out=$docs
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$x11_work

x11_start_display
x11_start_wm
wine_start_prefix

mkdir "$work/run"
head -c 307200 /dev/urandom >"$work/run/1.dat"
head -c 204801 /dev/urandom >"$work/run/2.dat"
# The device fetches from an address of its own, as a real one does (and
# as the flasher's wine rig has it).
device_start "$work" "$work/run" "$devsim" --user "$user" --source-address 127.0.0.2 "${device_options[@]}"
x11_track "$device_pid"
pty=$device_port
# Wine maps its COM ports when its server starts.
wine_run reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$pty" /f
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

cd "$work/run"
wine_launch "$program"
wine_wait_window
wid=$wine_wid
sleep 0.5
x11_activate "$wid"

# The port box and the user name box: select what they hold, type over it.
xdotool mousemove --window "$wid" 140 26 click 1
xdotool key ctrl+a
xdotool type --delay 30 COM5
xdotool mousemove --window "$wid" 180 58 click 1
xdotool key ctrl+a
xdotool type --delay 30 "$user"
# What the operator sees in the inputs when pressing Start.
inputs=$(wine_probe places | sed -n '/^text width /d; /^text /p')
[ "$inputs" = "text ComboBox1 COM5
text ComboBox2 127.0.0.1
text Edit1 $user" ] || fail "the inputs before Start: $inputs"

x11_click_start "$wid"
started=$EPOCHREALTIME
# The window's processor time over the run, shown beside the outcome (not a
# bound: bench/win32/serial_wine_bench.sh has the figures of its parts).
cpu_started=$(awk '{print $14 + $15}' "/proc/$wine_pid/stat")
# What Start took, as the run's log has it (never the password).
for line in "port COM5" "user name $user" "local IP address 127.0.0.1"; do
  for _ in $(seq 200); do
    grep -qsF " input   $line" "$work/run/logs/"*.log && break
    sleep 0.1
  done
  grep -qsF " input   $line" "$work/run/logs/"*.log || fail "Start took not '$line': $(cat "$work/run/logs/"*.log)"
done
# A device on one of the machine's own serial ports cannot reach the
# loopback address: where wine lists COM5 as one, Start warns and the run
# goes on.
if wine reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>/dev/null | tr -d '\r' | grep -q 'REG_SZ *COM5$'; then
  wine_wait_probe 20 '^orbeline-update\|The device on COM5 cannot reach 127\.0\.0\.1' boxes >/dev/null
  warning=$(x11_wait_window '^orbeline-update$' 20) || fail "the loopback warning is not shown"
  x11_dismiss_box "$warning" '^orbeline-update$'
  echo "Start warned of 127.0.0.1 on COM5"
else
  boxes=$(wine_probe boxes)
  [ -z "$boxes" ] || fail "a box at Start: $boxes"
fi
sleep 1
x11_click_console_monitor "$wid"
if [ -n "${answer:-}" ]; then
  # Closed in the long wait, once the whole first half is out.
  for _ in $(seq 100); do
    grep -q "system firmware load" "$work/record" 2>/dev/null && break
    sleep 0.1
  done
  x11_activate "$wid"
  xdotool key alt+F4
  asked='Stop now\? The device is mid-update, and stopping may leave it unable to start\.'
  wine_wait_probe 20 "^orbeline-update\|$asked(\\\\n|\$)" boxes >/dev/null
  question=$(x11_wait_window '^orbeline-update$' 20) || fail "the question is not shown"
  x11_activate "$question"
  xdotool key "$answer"
  # The answer taken, the question goes; what follows it is checked below.
  for _ in $(seq 100); do
    x11_shown '^orbeline-update$' || break
    sleep 0.1
  done
  boxes=$(wine_probe boxes)
  grep -qE "\|$asked" <<<"$boxes" && fail "the question stays after '$answer': $boxes"
fi

# Mid-run, another host (tftp-hpa): both images exact, a private file and a
# put refused, each refusal told in the pane and the run's log.
echo "not for the network" >"$work/run/private.txt"
mkdir "$work/client"
echo 'export PATH=/tmp/evil:$PATH' >"$work/client/upload.txt"
(
  cd "$work/client"
  for command in "get 1.dat got1.dat" "get 2.dat got2.dat" "get private.txt private.txt" "put upload.txt .bashrc"; do
    timeout 30 tftp -m binary 127.0.0.1 69 -c $command || true
  done
) >"$work/client.out" 2>&1
cmp -s "$work/client/got1.dat" "$work/run/1.dat" && cmp -s "$work/client/got2.dat" "$work/run/2.dat" ||
  fail "another host did not get the images exact: $(cat "$work/client.out")"
grep -q "Error code 2: Access to private.txt denied" "$work/client.out" &&
  grep -q "Error code 2: Access to .bashrc denied" "$work/client.out" ||
  fail "a private file or a put was not refused: $(cat "$work/client.out")"
[ ! -e "$work/run/.bashrc" ] || fail "a put was taken"
for line in "127.0.0.1 asked to read private.txt: refused" "127.0.0.1 asked to write .bashrc: refused"; do
  wine_wait_probe 20 "^${line//./\\.}\$" text Memo1 >/dev/null
  for _ in $(seq 50); do grep -qF "note    TFTP: $line" "$work/run/logs/"*.log && break; sleep 0.1; done
  grep -qF "note    TFTP: $line" "$work/run/logs/"*.log || fail "not in the run's log: $line"
done

limit=$(awk -v s="$script_seconds" 'BEGIN { printf "%d", s + 120 }')
box_line=$(wine_wait_probe "$limit" '^[^|]*\|(Operation|Stopped)' boxes)
elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
echo "$box_line, after $elapsed s (the script's waits add up to $script_seconds s)"
awk -v a="$cpu_started" -v e="$elapsed" -v hz="$(getconf CLK_TCK)" '{
  printf "the window used %.1f %% of a core over the run\n", 100 * ($14 + $15 - a) / hz / e }' "/proc/$wine_pid/stat"
case "$box_line" in
  "$box_caption|$box_text"*) ;;
  *) fail "the box is not '$box_caption' with '$box_text': $box_line
device log: $(tail -n 20 "$work/devsim.log")" ;;
esac
awk -v e="$elapsed" -v s="$script_seconds" 'BEGIN { exit !(e >= s - 1) }' ||
  fail "the box came after $elapsed s, before the script's waits of $script_seconds s"
box=$(x11_wait_window "^$box_caption$" 20) || fail "the box '$box_caption' is not shown"
sleep 1
import -window root "$out/update-windows-$outcome.png"
# The box has no owner: the window stays usable while it waits.
x11_click_console_monitor "$wid"
wine_wait_probe 20 '^265$' outer-height >/dev/null
x11_shown "^$box_caption$" || fail "the box went away when the window was used"
x11_dismiss_box "$box" "^$box_caption$"
boxes=$(wine_probe boxes)
[ -z "$boxes" ] || fail "a box is left after the outcome's: $boxes"

device_expect_script "$expected_script" 127.0.0.1 "$user" "$script_part"
device_expect_images "${images[@]}"

log=$(ls "$work/run/logs/"*.log)
if [ "$outcome" = stop ]; then
  grep -qF 'Stopped by the operator.\nStopped before step 6 of 13; nothing more was sent.' <<<"$box_line" ||
    fail "the box does not say where the run stopped: $box_line"
  # The device goes on printing into the log while the box waits; nothing
  # is sent after the stop.
  grep -qF "stopped after step 5/13: Stopped by the operator." "$log" ||
    fail "the log does not say the run was stopped: $(tail -n 5 "$log")"
  awk '/stopped after step 5\/13/ { seen = 1 } seen && $2 == "sent" { bad = 1 } END { exit bad }' "$log" ||
    fail "a line was sent after the stop: $(cat "$log")"
  # The window closes by itself after the box, as the operator asked.
  x11_wait_end "$wine_pid" 20
  x11_expect_exit_0 "$wine_pid"
  echo "stopped by the operator through the Windows window; only the first half was sent; the window closed"
  exit 0
fi
grep -q "stopped" "$log" && fail "the log says stopped: $(tail -n 5 "$log")"
x11_exit_when_enabled "$wid" "$wine_pid" "after the run"

if [ "$outcome" = failure ]; then
  # The run's inputs come back after a restart; the password is not kept.
  remembered=$(wine reg query 'HKCU\Software\Orbeline\Update Tool' 2>/dev/null | tr -d '\r')
  grep -q 'Port *REG_SZ *COM5$' <<<"$remembered" &&
    grep -q 'Address *REG_SZ *127.0.0.1$' <<<"$remembered" &&
    grep -q "User name *REG_SZ *$user\$" <<<"$remembered" || fail "not remembered: $remembered"
  [ "$(grep -c 'REG_SZ' <<<"$remembered")" = 3 ] || fail "more than the three inputs kept: $remembered"
  wine_launch "$program"
  wine_wait_window
  places=$(wine_probe places)
  for row in "ComboBox1 COM5" "ComboBox2 127.0.0.1" "Edit1 $user"; do
    grep -qx "text $row" <<<"$places" || fail "after a restart: $(grep '^text ' <<<"$places")"
  done
  x11_exit_when_enabled "$wine_wid" "$wine_pid" "after a restart"
  # A remembered port that is gone is not selected: the first listed one is.
  wine_run reg add 'HKCU\Software\Orbeline\Update Tool' /v Port /d COM9 /f
  wine_launch "$program"
  wine_wait_window
  first=$(wine reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_SZ *//p' |
    sort -V | head -1)
  shown=$(wine_probe text ComboBox1)
  [ "$shown" = "$first" ] || fail "a gone port: '$shown', not the first listed, $first"
  x11_exit_when_enabled "$wine_wid" "$wine_pid" "after a restart"
  echo "the inputs came back after a restart, never the password; a port that has gone was not selected"
fi
echo "update $outcome through the Windows window after $elapsed s; the device's bytes and images exact"
