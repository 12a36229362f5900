#!/bin/bash
# Runs serial_wine_bench.exe under wine with its COM port on a pseudo-terminal
# that a feeder writes console lines to, and reports the processor time of
# the program's process and of wineserver over the measured seconds (from
# /proc/PID/stat) and the threads the program created meanwhile (perf's
# count of clone calls; without perf, none is shown).
#
#   serial_wine_bench.sh BENCH.exe [SECONDS [RATE [MODES]]]
#
# SECONDS default 20; RATE the feeder's bytes per second, default 11520 (the
# 115200 bit/s line); MODES default "idle monitor raw" (serial_wine_bench.cpp
# lists them; "pane" runs on an Xvfb of the script's own).
set -euo pipefail
# shellcheck source=wine_lib.sh
. "$(dirname "$(readlink -f "$0")")/wine_lib.sh"
exe=$(readlink -f "$1")
seconds=${2:-20}
rate=${3:-11520}
modes=${4:-idle monitor raw}

work=$(mktemp -d /tmp/serial-wine-bench.XXXXXX)
feeder=""
xvfb=""
cleanup() {
  [ -n "$feeder" ] && kill "$feeder" 2>/dev/null || true
  WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if [[ " $modes " == *" pane "* ]]; then
  bench_start_display
fi
bench_start_wine

# The feeder: CR LF ended lines of 78 characters at RATE bytes a second, in
# 20 ms portions; silent while $work/silent exists.
cat >"$work/feeder.py" <<'PY'
import os, pty, sys, time, tty
rate, silent = int(sys.argv[1]), sys.argv[2]
master, slave = pty.openpty()
tty.setraw(slave)
print(os.ttyname(slave), flush=True)
line = b"[    1.234567] orbeline: flash block written, continuing with the next\r\n"
pending = b""
start, sent = time.monotonic(), 0
while True:
    time.sleep(0.02)
    due = int((time.monotonic() - start) * rate)
    if os.path.exists(silent):
        sent = due
        continue
    while len(pending) < due - sent:
        pending += line
    n = os.write(master, pending[:due - sent])
    pending, sent = pending[n:], sent + n
PY

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

for mode in $modes; do
  [ "$mode" = idle ] && touch "$work/silent" || rm -f "$work/silent"
  python3 "$work/feeder.py" "$rate" "$work/silent" >"$work/pty" &
  feeder=$!
  for _ in $(seq 50); do [ -s "$work/pty" ] && break; sleep 0.1; done
  # A port mapped while wineserver runs is seen only after it restarts.
  wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true
  wine reg add 'HKLM\Software\Wine\Ports' /v COM7 /d "$(cat "$work/pty")" /f >/dev/null 2>&1
  wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true
  # In the foreground, so that its process is known.
  wineserver -p -f >/dev/null 2>&1 &
  server=$!
  : >"$work/out"
  wine "$exe" COM7 "$seconds" "$mode" >"$work/out" 2>&1 &
  pid=$!
  for _ in $(seq 300); do grep -q measuring "$work/out" && break; sleep 0.05; done
  grep -q measuring "$work/out" || { cat "$work/out"; exit 1; }
  t0=$(date +%s.%N); p0=$(cpu_ticks "$pid"); s0=$(cpu_ticks "$server")
  clones=""
  if command -v perf >/dev/null; then
    perf stat -x, -e syscalls:sys_enter_clone,syscalls:sys_enter_clone3 -p "$pid" -o "$work/perf" \
      -- sleep "$((seconds - 1))" 2>/dev/null || true
    clones=$(awk -F, '/sys_enter_clone/ {n += $1} END {print n}' "$work/perf")
  else
    sleep "$((seconds - 1))"
  fi
  t1=$(date +%s.%N); p1=$(cpu_ticks "$pid"); s1=$(cpu_ticks "$server")
  wait "$pid" || true
  kill "$feeder" 2>/dev/null || true; wait "$feeder" 2>/dev/null || true; feeder=""
  awk -v m="$mode" -v t="$(echo "$t1 - $t0" | bc)" -v p=$((p1 - p0)) -v s=$((s1 - s0)) -v hz="$hz" \
      -v c="$clones" 'BEGIN {
    printf "%-8s program %5.1f %% of a core, wineserver %5.1f %%", m, 100 * p / hz / t, 100 * s / hz / t
    if (c != "") printf ", threads created %.0f/s", c / t
    printf "\n" }'
  sed 's/^/         /' "$work/out" | grep -v measuring
done
