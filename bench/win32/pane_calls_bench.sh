#!/bin/bash
# Runs pane_calls_bench.exe under wine on an Xvfb of its own, in a fresh
# wine prefix: the pane shown with its own word breaking and with the
# control's, then hidden, then shown without its scroll bar.
#
#   pane_calls_bench.sh BENCH.exe [KILOBYTES]
#
# KILOBYTES default 690 (60 s of the 115200 bit/s line).
set -euo pipefail
# shellcheck source=wine_lib.sh
. "$(dirname "$(readlink -f "$0")")/wine_lib.sh"
exe=$(readlink -f "$1")
kilobytes=${2:-690}
bench_begin pane-calls-bench
for way in "own shown" "system shown" "own hidden" "own bare" "own edit"; do
  # shellcheck disable=SC2086
  wine "$exe" "$kilobytes" $way | tr -d '\r'
done
