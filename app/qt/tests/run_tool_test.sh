#!/usr/bin/env bash
# The run command of the README (scripts/run-tool.sh) makes the right
# decisions: without a desktop it stops and says why; it starts the
# simulated device, names its port and ends it with the tool, also beside a
# serial port (which it names); --no-simulator starts the tool alone; a
# second call keeps the sample images; with UDP port 69 taken it stops
# before starting anything. Serial ports come from a made-up sysfs folder. Runs in a network
# namespace of its own (the tool binds UDP port 69) on a private X server.
#   run_tool_test.sh SOURCE_DIR BUILD_DIR
# Exit code 77 (skipped) when no namespace can be made (not root) or Xvfb
# is missing.
set -euo pipefail

source_dir=$(readlink -f "$1")
build=$(readlink -f "$2")
run_tool=$source_dir/scripts/run-tool.sh

. "$(dirname "$(readlink -f "$0")")/x11_lib.sh"
x11_enter_netns "$0" "$@"
work=$x11_work
export ORB_BUILD_DIR=$build ORB_DEMO_DIR=$work/demo

# Without a desktop session: a message, a failing exit code, nothing made.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$run_tool" >"$work/no-desktop.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "run-tool.sh went on without a desktop session"
grep -q "needs a desktop session" "$work/no-desktop.log" ||
  fail "no word about the desktop session: $(cat "$work/no-desktop.log")"
[ ! -e "$work/demo" ] || fail "run-tool.sh prepared demo/ without a desktop session"

x11_start_display
x11_start_wm

# Made-up serial ports: a tty without a device behind it, a UART slot where
# no UART answered, and (in the second call) a UART that did.
mkdir -p "$work/tty/tty0" "$work/tty/ttyS0"
ln -s /nonexistent "$work/tty/ttyS0/device"
echo 0 >"$work/tty/ttyS0/type"
export ORB_TTY_CLASS_DIR=$work/tty

# Starts run-tool.sh with options $3..., waits for the line matching $1 and
# the main window, then presses Exit and requires exit code 0. $2 names the
# log.
run_and_exit() {
  local pattern=$1 name=$2 log=$work/$2 started pid wid
  shift 2
  started=$EPOCHREALTIME
  "$run_tool" "$@" >"$log" 2>&1 &
  pid=$!
  x11_track "$pid"
  for _ in $(seq 3000); do
    grep -qE "$pattern" "$log" && break
    kill -0 "$pid" 2>/dev/null || fail "run-tool.sh ended early: $(cat "$log")"
    sleep 0.1
  done
  grep -qE "$pattern" "$log" || fail "run-tool.sh did not say '$pattern': $(cat "$log")"
  wid=$(x11_wait_window "^Orbeline Update Tool [0-9]{6}$" 30) || fail "no window appeared: $(cat "$log")"
  echo "$name: the window came $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s after the call"
  x11_activate "$wid"
  x11_click_exit "$wid"
  x11_wait_end "$pid" 20
  x11_expect_exit_0 "$pid" "$log"
}

# No serial port: the simulated device runs while the tool does.
run_and_exit "A simulated device is running on /dev/pts/[0-9]+ - type that into" first.log
grep -q "No serial port found\." "$work/first.log" || fail "no word that no port was found: $(cat "$work/first.log")"
port=$(grep -oE "running on /dev/pts/[0-9]+" "$work/first.log" | sed 's/running on //')
for image in 1.dat 2.dat; do
  [ -s "$work/demo/$image" ] || fail "no sample $image in demo/"
done
grep -q "^Port: $port$" "$work/demo/devsim.log" || fail "the device's log names another port: $(cat "$work/demo/devsim.log")"
# The pseudo-terminal goes away with the device that held it.
for _ in $(seq 100); do
  [ -e "$port" ] || break
  sleep 0.1
done
[ -e "$port" ] && fail "the simulated device on $port still runs after the tool ended"
sums=$(cd "$work/demo" && md5sum 1.dat 2.dat)

# A serial port (an on-board UART says nothing of a device behind it): the
# simulated device all the same, and the port named; the samples as they were.
mkdir "$work/tty/ttyS1"
ln -s /nonexistent "$work/tty/ttyS1/device"
echo 4 >"$work/tty/ttyS1/type"
run_and_exit "A simulated device is running on /dev/pts/[0-9]+ - type that into" second.log
grep -q "Serial ports found: /dev/ttyS1\. For a real device pick its port instead" "$work/second.log" ||
  fail "the serial port was not named: $(cat "$work/second.log")"
[ "$(cd "$work/demo" && md5sum 1.dat 2.dat)" = "$sums" ] || fail "the second call changed the sample images"

# --no-simulator: the tool alone.
run_and_exit "Serial ports found: /dev/ttyS1\. Pick" third.log --no-simulator
grep -q "simulated device is running" "$work/third.log" && fail "a simulated device was started with --no-simulator"
# Another TFTP server on port 69: a message before anything is started.
x11_hold_port_69 "$build/bin/orbeline-tftpd" "$work/tty"
status=0
"$run_tool" >"$work/taken.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "run-tool.sh went on although port 69 is taken"
grep -q "UDP port 69 is already in use" "$work/taken.log" || fail "no word about port 69: $(cat "$work/taken.log")"
grep -q "simulated device is running" "$work/taken.log" && fail "a simulated device was started although the tool cannot run"
echo "run-tool.sh: stops without a desktop, simulates a device with or without a serial port and not with --no-simulator, keeps the samples, stops when port 69 is taken"
