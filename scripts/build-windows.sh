#!/usr/bin/env bash
# Builds the Windows programs on Linux (mingw-w64, static, 64-bit) in
# build-win/ and packs them with their read-me:
#   scripts/build-windows.sh     -> build-win/orbeline-windows-x64.zip
# Installs the packages it needs first (scripts/setup.sh). The tests of the
# tree run under wine with scripts/run-tests.sh (ORB_TREES=build-win).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DORB_WITH_BENCH=OFF
ls -l build-win/orbeline-windows-x64.zip
