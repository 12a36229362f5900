#!/bin/bash
# Runs console_pane_bench.exe under wine on an Xvfb of its own, in a fresh
# wine prefix: the window's way (held), the hand-overs alone (none) and each
# line at once (line); BENCH_MODES chooses.
#
#   console_pane_bench.sh BENCH.exe [SECONDS [RATE [TFTP_PROBE]]]
#
# SECONDS default 60; RATE default 11520 bytes/s (the 115200 bit/s line).
# With TFTP_PROBE (the Linux tree's bench/tftp_probe), the program also
# serves TFTP the window's way on a free loopback port, and the probe asks
# it for a file every 10 ms, idle for 3 s before the flood and then during
# it: the time from each request to its first DATA (goal p99 < 50 ms).
set -euo pipefail
# shellcheck source=wine_lib.sh
. "$(dirname "$(readlink -f "$0")")/wine_lib.sh"
exe=$(readlink -f "$1")
seconds=${2:-60}
rate=${3:-11520}
probe=${4:+$(readlink -f "$4")}
bench_begin console-pane-bench
for mode in ${BENCH_MODES:-held none line}; do
  if [ -z "$probe" ]; then
    wine "$exe" "$seconds" "$rate" "$mode"
    continue
  fi
  port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  : >"$work/out"
  wine "$exe" "$seconds" "$rate" "$mode" "$port" >"$work/out" 2>&1 &
  pid=$!
  for _ in $(seq 600); do grep -q serving "$work/out" && break; sleep 0.05; done
  grep -q serving "$work/out" || { cat "$work/out"; exit 1; }
  idle=$("$probe" spread "$port" 1.dat 3 || true)
  for _ in $(seq 100); do grep -q flooding "$work/out" && break; sleep 0.05; done
  flood=$("$probe" spread "$port" 1.dat "$((seconds - 2))" || true)
  wait "$pid" || true
  tr -d '\r' <"$work/out" | grep -v -x -e serving -e flooding
  echo "  TFTP idle:             $idle"
  echo "  TFTP during the flood: $flood"
done
