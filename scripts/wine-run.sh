#!/usr/bin/env bash
# wine-run.sh DEFAULT-PREFIX PROGRAM.exe [ARG...]
# Runs a Windows program under wine the way the tests need it: no Mono or
# Gecko installer prompts, no debug output, and the wine prefix of
# $WINEPREFIX (scripts/run-tests.sh makes a fresh one per run), else
# DEFAULT-PREFIX, made on first use. The Windows tree's ctest runs every
# test program through this (CMAKE_CROSSCOMPILING_EMULATOR).
set -euo pipefail
default=$1
shift
export WINEPREFIX=${WINEPREFIX:-$default}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
fi
exec wine "$@"
