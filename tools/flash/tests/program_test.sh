#!/usr/bin/env bash
# orbeline-flash as a user runs it: on a terminal (a tmux pane) against two
# simulated devices, the live view redrawn in place and the summary table;
# Ctrl-C asked about, then confirmed; output to a pipe as timestamped lines;
# a usage error; what is refused before anything is sent (each error once, on
# standard error, and in the report); a report on standard output; SIGHUP. The waits are shortened with the program's hidden
# --time-scale switch: faketime would speed up the simulated devices' TFTP
# time-outs and every thread's clock as well, and test those instead.
#   program_test.sh BUILD_BIN_DIR
# Exit code 77 (skipped) when tmux is missing.
set -euo pipefail

bin=$(readlink -f "$1")
command -v tmux >/dev/null || { echo "SKIP: tmux is not installed"; exit 77; }
command -v jq >/dev/null || { echo "SKIP: jq is not installed"; exit 77; }

work=$(mktemp -d /tmp/orb-flash-program.XXXXXX)
# Addresses learned on a pseudo-terminal would outlive the device behind it:
# this run's are its own, not the user's.
export XDG_STATE_HOME=$work/state
# A tmux server of its own for each run (tmux_run): one just told to end may
# still hold its socket and turn the next run's client away.
session=""
runs=0
pids=()
cleanup() {
  [ -z "$session" ] || tmux -L "$session" kill-server 2>/dev/null || true
  # tmux leaves its sockets behind.
  rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/orb-flash-$$-"*
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- screen:"; cat "$work/screen" 2>/dev/null || true; exit 1; }

cd "$work"
head -c 70000 /dev/urandom >1.dat
head -c 33000 /dev/urandom >2.dat
tftp_port=$((20000 + $$ % 30000))

# Starts a simulated device fetching from 127.0.0.$1; its port goes into $port.
start_device() {
  "$bin/orbeline-devsim" --fast --tftp-port "$tftp_port" --source-address "127.0.0.$1" \
    --expect 1.dat=1.dat --expect 2.dat=2.dat >"device$1.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    port=$(grep -o '/dev/pts/[0-9]*' "device$1.out" || true)
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  fail "the simulated device did not start"
}

# Runs the flasher in a tmux pane of 100 x 30 and waits for its end. The
# pane's shell is the user's login shell: dash (a normal user's /bin/sh on
# Debian) would end at the Ctrl-C meant for the flasher, close the pane and
# never write the exit status, so the shell catches it and goes on.
tmux_run() {
  rm -f exit.txt
  runs=$((runs + 1))
  session=orb-flash-$$-$runs
  tmux -L "$session" -f /dev/null new-session -d -x 100 -y 30 \
    "trap : INT; cd $work && $bin/orbeline-flash $*; echo \$? >exit.txt; sleep 600"
}
screen() { tmux -L "$session" capture-pane -p >"$work/screen"; }
wait_for() {  # a pattern on the screen, bounded
  for _ in $(seq 300); do
    screen
    grep -q -- "$1" screen && return 0
    sleep 0.1
  done
  fail "never on the screen: $1"
}
wait_exit() {
  for _ in $(seq 300); do
    [ -s exit.txt ] && return 0
    sleep 0.1
  done
  fail "the program did not end"
}

# 1. Two devices on a terminal.
start_device 2; port_a=$port
start_device 3; port_b=$port
tmux_run --time-scale 100 --tftp-port "$tftp_port" --address 127.0.0.1 --json report.json "$port_a" "$port_b"
wait_for "step  5 of 13"
wait_exit
screen
[ "$(cat exit.txt)" = 0 ] || fail "exit status $(cat exit.txt), not 0"
# Redrawn in place: each port twice on the screen, in its live line and in
# the table, however many times it was drawn.
for p in "$port_a" "$port_b"; do
  [ "$(grep -c -- "^$p " screen)" = 2 ] || fail "$p is not on exactly two lines"
  grep -q -- "^$p  *succeeded *- *logs/" screen || fail "no summary row for $p"
done
grep -q "^PORT  *OUTCOME  *REASON  *LOG" screen || fail "no summary table"
grep -q '"outcome": "succeeded"' report.json || fail "the report says otherwise"
tmux -L "$session" kill-server

# 2. Ctrl-C: the question names both devices; the second stops them.
tmux_run --time-scale 10 --tftp-port "$tftp_port" --address 127.0.0.1 "$port_a" "$port_b"
# Both in the long wait: one of them may be held back before its load line
# until the other's request has come.
wait_for "^$port_a  *step  5 of 13"
wait_for "^$port_b  *step  5 of 13"
tmux -L "$session" send-keys C-c
wait_for "Stop now?"
grep -q -- "  $port_a at step 5 of 13" screen || fail "the question does not name $port_a"
grep -q -- "  $port_b at step 5 of 13" screen || fail "the question does not name $port_b"
tmux -L "$session" send-keys C-c
wait_exit
screen
[ "$(cat exit.txt)" = 1 ] || fail "exit status $(cat exit.txt) after a stop, not 1"
for p in "$port_a" "$port_b"; do
  grep -q -- "^$p  *stopped  *stopped at step 5 of 13" screen || fail "no stop row for $p"
done
tmux -L "$session" kill-server

# 2b. Ports that are not the device: the flasher's own terminal (the login
# would land on the operator's screen, left raw) and /dev/null. Each fails
# alone with its reason; the terminal keeps its settings.
tmux_run --tftp-port "$tftp_port" --address 127.0.0.1 '$(tty)' /dev/null
wait_exit
screen
[ "$(cat exit.txt)" = 1 ] || fail "own terminal and /dev/null: exit status $(cat exit.txt), not 1"
grep -q "Cannot open /dev/pts/[0-9]*: it is the terminal this program runs in" screen ||
  fail "the own terminal was not refused"
grep -q "Cannot open /dev/null: it is not a serial port." screen || fail "/dev/null is not named"
if grep -q "^tovel" screen; then fail "the login reached the terminal"; fi
tmux -L "$session" kill-server

# 3. Not a terminal: a timestamped line per step per device.
status=0
"$bin/orbeline-flash" --time-scale 100 --tftp-port "$tftp_port" --address 127.0.0.1 "$port_a" | cat >piped.txt ||
  status=$?
[ "$status" = 0 ] || fail "piped run ended with $status"
grep -Eq "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z $port_a step 13 of 13: load and flash 2.dat$" piped.txt ||
  fail "no timestamped step line: $(cat piped.txt)"
if grep -q $'\e' piped.txt; then fail "terminal controls in piped output"; fi

# 4. A usage error sends nothing and ends with 2.
status=0
"$bin/orbeline-flash" --tftp-port "$tftp_port" >usage.txt 2>&1 || status=$?
[ "$status" = 2 ] || fail "no PORT: exit status $status, not 2"
grep -q "no PORT and no --fleet given" usage.txt || fail "no word about the missing PORT"

# 5. Refused before anything is sent: exit 2, every error once on standard
# error and nothing on standard output, the report saying why. The device
# of case 3 is still there and must get nothing.
refused() {  # expected-text, then the flasher's arguments
  local says=$1; shift
  local before status=0
  before=$(stat -c %s "device2.out")
  echo '{"exit_status": 0}' >stale.json
  "$bin/orbeline-flash" --tftp-port "$tftp_port" --json stale.json "$@" >out.txt 2>err.txt || status=$?
  [ "$status" = 2 ] || fail "$says: exit status $status, not 2"
  [ ! -s out.txt ] || fail "$says: standard output holds $(cat out.txt)"
  [ "$(grep -cF -- "$says" err.txt)" = 1 ] || fail "$says: not once on standard error: $(cat err.txt)"
  [ "$(grep -c "Nothing was sent" err.txt)" = 1 ] || fail "$says: \"Nothing was sent\" not once: $(cat err.txt)"
  [ "$(jq .exit_status stale.json)" = 2 ] || fail "$says: the report is not this run's: $(cat stale.json)"
  jq -r '.errors[]' stale.json | grep -qF -- "$says" || fail "$says: not in the report"
  if grep -q "s3cret" err.txt stale.json; then fail "$says: the password was written"; fi
  [ "$(stat -c %s "device2.out")" = "$before" ] || fail "$says: the device was written to"
}
refused "holds a control character (0x0D" --address 127.0.0.1 --password $'s3cret\rreset' "$port_a"
refused "No local IP address is given" --address "" "$port_a"
refused "names no single machine" --address 0.0.0.0 "$port_a"
refused "Give --any-address" --address 192.0.2.1 "$port_a"
many=()
for n in $(seq 20); do many+=("/dev/orb-missing-$n"); done
# Hard and soft limit: the program may not raise it past this.
status=0
(ulimit -n 64; "$bin/orbeline-flash" --tftp-port "$tftp_port" --address 127.0.0.1 "${many[@]}") \
  >out.txt 2>err.txt || status=$?
[ "$status" = 2 ] || fail "20 ports in 64 files: exit status $status"
grep -q "20 ports need about 132 open files, and this process may hold 64" err.txt ||
  fail "no word about the open files: $(cat err.txt)"

# 6. The report on standard output, the progress on standard error; a
# folder named beyond ASCII stays itself in the report and names the log.
mkdir -p "$work/Über"
cp 1.dat 2.dat "$work/Über/"
status=0
ORBELINE_PASSWORD=tovel "$bin/orbeline-flash" --time-scale 100 --tftp-port "$tftp_port" --address 127.0.0.1 \
  --images "$work/Über" --json - "$port_a" >report-out.json 2>progress.txt || status=$?
[ "$status" = 0 ] || fail "report on standard output: exit status $status: $(cat progress.txt)"
[ "$(jq .exit_status report-out.json)" = 0 ] || fail "standard output is not the report: $(cat report-out.json)"
grep -q "step 13 of 13" progress.txt || fail "no progress on standard error"
log=$(jq -r '.devices[0].log' report-out.json)
[ -f "$log" ] || fail "the report's log path names no file: $log"
case "$log" in "$work/Über/logs/"*) ;; *) fail "the log path is not in the folder named Über: $log" ;; esac

# 7. SIGHUP (the terminal closed) mid-run stops the run before its next line,
# with the outcome in the log and the report, and exit status 1.
"$bin/orbeline-flash" --time-scale 10 --tftp-port "$tftp_port" --address 127.0.0.1 --json hup.json \
  "$port_a" >hup.txt 2>&1 &
flasher=$!
pids+=("$flasher")
for _ in $(seq 300); do
  grep -q "step 5 of 13" hup.txt && break
  sleep 0.1
done
grep -q "step 5 of 13" hup.txt || fail "the run never reached step 5: $(cat hup.txt)"
# Mid-run, another host (tftp-hpa): both images exact, nothing else served,
# nothing taken, each refusal told and logged.
echo "not for the network" >private.txt
echo "export PATH=/tmp/evil:\$PATH" >upload.txt
mkdir -p client
(
  cd client
  timeout 30 tftp -m binary 127.0.0.1 "$tftp_port" -c get 1.dat got1.dat >get.out 2>&1 || true
  timeout 30 tftp -m binary 127.0.0.1 "$tftp_port" -c get 2.dat got2.dat >>get.out 2>&1 || true
  timeout 30 tftp -m binary 127.0.0.1 "$tftp_port" -c get private.txt private.txt >private.out 2>&1 || true
  timeout 30 tftp -m binary 127.0.0.1 "$tftp_port" -c put ../upload.txt .bashrc >put.out 2>&1 || true
)
cmp -s client/got1.dat 1.dat && cmp -s client/got2.dat 2.dat || fail "the images were not served exact: $(cat client/get.out)"
grep -q "Error code 2: Access to private.txt denied" client/private.out || fail "private file: $(cat client/private.out)"
grep -q "Error code 2: Access to .bashrc denied" client/put.out || fail "put: $(cat client/put.out)"
[ ! -e .bashrc ] || fail "a put was taken"
for line in "127.0.0.1 asked to read private.txt: refused" "127.0.0.1 asked to write .bashrc: refused"; do
  for _ in $(seq 50); do grep -qF "$line" hup.txt && break; sleep 0.1; done
  grep -qF "$line" hup.txt || fail "not told: $line: $(cat hup.txt)"
done
kill -HUP "$flasher"
status=0
wait "$flasher" || status=$?
[ "$status" = 1 ] || fail "SIGHUP: exit status $status, not 1: $(cat hup.txt)"
[ "$(jq -r '.devices[0].outcome' hup.json)" = stopped ] || fail "SIGHUP: the report says $(cat hup.json)"
grep -q "outcome stopped after step 5/13" "$(jq -r '.devices[0].log' hup.json)" || fail "SIGHUP: no outcome in the log"
grep -q "note    TFTP: 127.0.0.1 asked to write .bashrc: refused" "$(jq -r '.devices[0].log' hup.json)" ||
  fail "the refusal is not in the log"

echo "PASS"
