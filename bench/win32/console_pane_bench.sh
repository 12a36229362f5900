#!/bin/bash
# Runs console_pane_bench.exe under wine on an Xvfb of its own, in a fresh
# wine prefix: the window's way (held), the hand-overs alone (none) and each
# line at once (line); BENCH_MODES chooses.
#
#   console_pane_bench.sh BENCH.exe [SECONDS [RATE]]
#
# SECONDS default 60; RATE default 11520 bytes/s (the 115200 bit/s line).
set -euo pipefail
# shellcheck source=wine_lib.sh
. "$(dirname "$(readlink -f "$0")")/wine_lib.sh"
exe=$(readlink -f "$1")
seconds=${2:-60}
rate=${3:-11520}
work=$(mktemp -d /tmp/console-pane-bench.XXXXXX)
xvfb=""
cleanup() {
  WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
bench_start_display
bench_start_wine
for mode in ${BENCH_MODES:-held none line}; do
  wine "$exe" "$seconds" "$rate" "$mode"
done
