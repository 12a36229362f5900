#!/usr/bin/env bash
# Builds the Debian package a technician installs, and prints its path:
#   scripts/build-deb.sh          in the normal tree, build/ (the package lands in build/deb/)
#   scripts/build-deb.sh DIR      in another tree
# Installs what is missing and builds first (scripts/setup.sh).
# Then: sudo apt install ./build/deb/orbeline-update_VERSION_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."

dir="${1:-build}"
scripts/setup.sh "$dir"
mkdir -p "$dir/deb"
rm -f "$dir"/deb/orbeline-update_*.deb
cpack --config "$dir/CPackConfig.cmake" >"$dir/deb/cpack.log" 2>&1 || {
  cat "$dir/deb/cpack.log" >&2
  exit 1
}
echo "$dir"/deb/orbeline-update_*.deb
