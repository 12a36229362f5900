#!/usr/bin/env bash
# Installs what building and testing need (Debian 12), then configures and
# builds one build tree. Quick when everything is already there.
#   scripts/setup.sh                 the normal tree in build/
#   scripts/setup.sh DIR [CMAKE_ARG...]   another tree
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
  fonts-dejavu-core fonts-urw-base35
  xvfb xauth xdotool xclip x11-apps x11-utils imagemagick openbox
  tftp-hpa atftp busybox curl tmux
  iproute2 util-linux procps libcap2-bin nftables
  clang libclang-rt-14-dev
  qemu-system-x86 socat cpio
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" </dev/null
fi

dir="${1:-build}"
shift || true
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
elif [ $# -gt 0 ]; then
  # The tree's own settings win over what an earlier configure left.
  cmake -S . -B "$dir" "$@" >/dev/null
fi
cmake --build "$dir"
