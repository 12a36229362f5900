#!/usr/bin/env bash
# wine-run-console.sh DEFAULT-PREFIX PROGRAM.exe [ARG...]
# scripts/wine-run.sh with the program's input on a pseudo-terminal of its
# own (util-linux script), its output and errors still the caller's: wine
# gives a program a console, and so Ctrl-C through GenerateConsoleCtrlEvent,
# only when its input is a terminal. The program's status is this script's.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
command=$(printf '%q ' "$here/wine-run.sh" "$@")
exec 3>&1 4>&2
exec script -qefc "$command >&3 2>&4 3>&- 4>&-" /dev/null </dev/null >/dev/null 2>&1
