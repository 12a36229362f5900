#!/usr/bin/env bash
# orbeline-flash.exe under wine updates the Linux simulated device, in a
# network namespace of its own (the flasher's TFTP server on port 69):
#   update   - the device on a pseudo-terminal, mapped to COM5 through the
#              registry value under HKLM\Software\Wine\Ports: its record of
#              the console input is exactly the script, both images arrive
#              byte-identical, exit status 0
#   failing  - a device whose flashing never succeeds: its reason, status 1
#   unasked  - a device whose requests never reach the flasher (it asks
#              another port): the reason names the firewall, status 1
#   stop     - Ctrl-C mid-update reaches the flasher through the console's
#              control handler; with the output not on a console it stops at
#              once, as on Linux (nobody to ask): status 1. Before it, another
#              host (tftp-hpa) gets both images exact and nothing else
#   confirm  - the same on a console (wine on a tmux pane): the first Ctrl-C
#              asks "Stop now?" and the run goes on, the second stops it:
#              status 1
#   missing  - a port that does not exist (COM7): its reason, status 1
#   taken    - UDP port 69 held by another program: named, with the
#              command that finds the holder; status 2
# Usage: flash_wine_test.sh CASE orbeline-flash.exe orbeline-devsim EXPECTED_SCRIPT WINE-RUN-SCRIPT
set -euo pipefail
case_name=$1
flash=$(readlink -f "$2")
devsim=$(readlink -f "$3")
expected_script=$(readlink -f "$4")
wine_run=$(readlink -f "$5")

repo=$(dirname "$(readlink -f "$0")")/../../..
. "$repo/scripts/netns-lib.sh"
. "$repo/testsupport/device_rig.sh"
netns_enter "$0" "$@"
work=$(mktemp -d)
run_prefix=${WINEPREFIX:-}
export WINEPREFIX="$work/prefix"
session=""
cleanup() {
  [ -z "$session" ] || tmux -L "$session" kill-server 2>/dev/null || true
  # Wine ended first, then the pseudo-terminal closed: wine must not be
  # left with a port whose other side is gone.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  [ -z "$device_pid" ] || kill "$device_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$work/flash.out" "$work/flash.txt" 2>/dev/null; cat "$work/logs/"* 2>/dev/null; exit 1; }

# A prefix of its own (copied from the run's when there is one): its
# wineserver, which makes the sockets, must run inside the namespace.
if [ -n "$run_prefix" ] && [ -f "$run_prefix/system.reg" ]; then
  cp -a "$run_prefix" "$WINEPREFIX"
fi
cd "$work"
head -c 70000 /dev/urandom >1.dat
head -c 33000 /dev/urandom >2.dat

# Starts the simulated device with its extra switches and maps COM5 to it.
start_device() {
  device_start "$work" "$work" "$devsim" --fast --tftp-port "${device_tftp_port:-69}" --source-address 127.0.0.2 "$@"
  "$wine_run" "$WINEPREFIX" reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$device_port" /f >/dev/null 2>&1
  # The mapping is made when wine starts: a new wineserver, kept running
  # for the run, its own output kept out of the program's.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  wineserver -p >/dev/null 2>&1
  echo "COM5 is $device_port"
}

# Runs the flasher on PORT; its status goes into $status.
run_flash() {
  status=0
  timeout 120 "$wine_run" "$WINEPREFIX" "$flash" --time-scale 100 --address 127.0.0.1 "$1" \
    >flash.out 2>&1 || status=$?
  tr -d '\r' <flash.out >flash.txt
  cat flash.txt
}

case "$case_name" in
update)
  start_device
  run_flash COM5
  [ "$status" = 0 ] || fail "exit status $status, not 0"
  grep -q '^COM5  *succeeded' flash.txt || fail "no succeeded row"
  device_expect_script "$expected_script" 127.0.0.1 tovel whole
  device_expect_images 1.dat 2.dat
  grep -q 'The port cannot report its modem lines' logs/* || fail "the run log does not say the mask was narrowed"
  echo "the device's record and both images byte-exact; status 0"
  ;;
failing)
  start_device --fail
  run_flash COM5
  [ "$status" = 1 ] || fail "exit status $status, not 1"
  grep -Eq '^COM5  *failed  *.*Flash update succeeded' flash.txt || fail "no reason naming the missing success text"
  echo "failing device: status 1"
  ;;
unasked)
  device_tftp_port=6969 start_device
  run_flash COM5
  [ "$status" = 1 ] || fail "exit status $status, not 1"
  grep -q 'never asked for "1.dat". Windows Defender Firewall may be blocking inbound UDP' flash.txt ||
    fail "no word about the firewall"
  echo "unasked: status 1, the firewall named"
  ;;
taken)
  socat -u UDP4-RECV:69 /dev/null &
  holder=$!
  sleep 0.3
  wineserver -p >/dev/null 2>&1 || true
  run_flash COM5
  kill "$holder"
  [ "$status" = 2 ] || fail "exit status $status, not 2"
  grep -q 'UDP port 69 is in use' flash.txt || fail "port 69 not named"
  grep -q 'netstat -abno -p UDP' flash.txt || fail "no way to find the holder"
  echo "port 69 taken: status 2, the holder's search named"
  ;;
stop)
  start_device
  timeout 120 "$wine_run" "$WINEPREFIX" "$flash" --time-scale 10 --address 127.0.0.1 COM5 \
    >flash.out 2>&1 &
  flasher=$!
  for _ in $(seq 300); do grep -q 'step 5 of 13' flash.out && break; sleep 0.1; done
  grep -q 'step 5 of 13' flash.out || fail "the run did not reach step 5"
  # Meanwhile another host (tftp-hpa): both images exact, a private file
  # and a put refused, each refusal told.
  echo "not for the network" >private.txt
  mkdir client
  echo 'export PATH=/tmp/evil:$PATH' >client/upload.txt
  (
    cd client
    for command in "get 1.dat got1.dat" "get 2.dat got2.dat" "get private.txt private.txt" "put upload.txt .bashrc"; do
      timeout 30 tftp -m binary 127.0.0.1 69 -c $command || true
    done
  ) >client.out 2>&1
  cmp -s client/got1.dat 1.dat && cmp -s client/got2.dat 2.dat || fail "another host: $(cat client.out)"
  grep -q "Error code 2: Access to private.txt denied" client.out &&
    grep -q "Error code 2: Access to .bashrc denied" client.out || fail "not refused: $(cat client.out)"
  [ ! -e .bashrc ] || fail "a put was taken"
  for line in "127.0.0.1 asked to read private.txt: refused" "127.0.0.1 asked to write .bashrc: refused"; do
    for _ in $(seq 50); do grep -qF "$line" flash.out && break; sleep 0.1; done
    grep -qF "$line" flash.out || fail "not told: $line"
  done
  kill -INT "$flasher"
  status=0
  wait "$flasher" || status=$?
  tr -d '\r' <flash.out >flash.txt
  cat flash.txt
  [ "$status" = 1 ] || fail "exit status $status after Ctrl-C, not 1"
  grep -Eq '^COM5  *stopped  *stopped at step 5 of 13' flash.txt || fail "no stopped row"
  echo "Ctrl-C: stopped at step 5, status 1"
  ;;
confirm)
  command -v tmux >/dev/null || { echo "SKIP: tmux is not installed"; exit 77; }
  start_device
  # The pane's shell outlives the Ctrl-Cs meant for the flasher (see
  # program_test.sh) and keeps the status.
  session=orb-flash-wine-$$
  tmux -L "$session" -f /dev/null new-session -d -x 100 -y 30 \
    "trap : INT; cd $work && WINEPREFIX=$WINEPREFIX $wine_run $WINEPREFIX $flash --time-scale 2 --address 127.0.0.1 COM5; echo \$? >exit.txt; sleep 600"
  # The whole history: wine redraws no line in place (its console loses a
  # cursor movement at the start of a write), so every frame scrolls.
  screen() { tmux -L "$session" capture-pane -p -S - >flash.txt; }
  wait_for() {  # a pattern on the screen, bounded
    for _ in $(seq 300); do
      screen
      grep -q -- "$1" flash.txt && return 0
      sleep 0.1
    done
    fail "never on the screen: $1"
  }
  wait_for 'step  5 of 13'
  tmux -L "$session" send-keys C-c
  wait_for 'Stop now?'
  grep -q '  COM5 at step 5 of 13' flash.txt || fail "the question does not name COM5"
  # Past the confirmation time (10 s) the run goes on, and a new Ctrl-C asks
  # again.
  wait_for 'Not stopped: the update goes on.'
  [ ! -s exit.txt ] || fail "the run ended after one Ctrl-C"
  tmux -L "$session" send-keys C-c
  for _ in $(seq 100); do [ "$(grep -c 'Stop now?' flash.txt)" = 2 ] && break; screen; sleep 0.1; done
  [ "$(grep -c 'Stop now?' flash.txt)" = 2 ] || fail "the second question did not come"
  tmux -L "$session" send-keys C-c
  for _ in $(seq 300); do [ -s exit.txt ] && break; sleep 0.1; done
  screen
  cat flash.txt
  [ -s exit.txt ] || fail "the flasher did not end after the second Ctrl-C"
  [ "$(cat exit.txt)" = 1 ] || fail "exit status $(cat exit.txt) after a stop, not 1"
  grep -q 'Stopping at the second Ctrl-C' flash.txt || fail "not stopped by the second Ctrl-C"
  grep -Eq '^COM5  *stopped  *stopped at step 5 of 13' flash.txt || fail "no stopped row"
  echo "Ctrl-C on a console: asked, went on, asked again, stopped at the second; status 1"
  ;;
missing)
  wineserver -p >/dev/null 2>&1 || true
  run_flash COM7
  [ "$status" = 1 ] || fail "exit status $status, not 1"
  grep -q 'COM7.*no such port' flash.txt || fail "no reason naming the missing port"
  echo "missing port: status 1"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo PASS
