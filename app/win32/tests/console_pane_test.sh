#!/usr/bin/env bash
# The console pane's word breaking and append (console_pane_tests.exe) under
# wine on a private X server: an edit control measures and wraps its lines
# only on a display.
#   console_pane_test.sh console_pane_tests.exe
set -euo pipefail
tests=$(readlink -f "$1")
. "$(dirname "$(readlink -f "$0")")/wine_lib.sh"
x11_enter_netns "$0" "$@"
x11_start_display
wine_start_prefix
cd "$x11_work"
wine "$tests"
